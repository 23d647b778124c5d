// Two router hosts joined into one cluster over one redis-server and one
// nats-server: their peers find each other by name and tev id, bind and call
// across, and a router that stops leaves nothing of its peers behind.

#include <string>

#include <gtest/gtest.h>

#include "router/router.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"
#include "unit/router/router_test_support.hpp"
#include "unit/server_context_fixture.hpp"

namespace kiv_server::router {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::TestRuntime;
using M = tevrpc::TevRpcMessage;

constexpr const char* kUser = "kiv@router";
constexpr const char* kPassword = "p@ss:w/rd%?";

config::Config cluster_config(const support::RedisServer& redis, const support::NatsServer& nats, std::uint16_t port) {
  auto c = fixture::base_config();
  c.mode = config::StartupMode::Cloud;
  c.kiv_router.listener_url = "tcp://127.0.0.1:" + std::to_string(port);
  c.kiv_router.redis_host = redis.host();
  c.kiv_router.nats_host = "localhost:" + std::to_string(nats.port());
  c.kiv_router.nats_username = kUser;
  c.kiv_router.nats_password = kPassword;
  return c;
}

template <class Msg>
Msg iface_msg(tevrpc::TevId src, tevrpc::TevId dst, std::uint16_t flags, std::uint16_t iface) {
  Msg m;
  m.hdr.flags = flags;
  m.hdr.src_id = src;
  m.hdr.dst_id = dst;
  m.msg.ifaces.push_back({iface, tevrpc::kDefFlagNoProcs, "", {}});
  return m;
}

// The next message of kind Msg, skipping others; none within the limit.
template <class Msg>
std::optional<M> next_of(support::BlockingRawPeer& p, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = p.recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    if (m->get_if<Msg>() != nullptr) return m;
  }
  return std::nullopt;
}

bool in_router_ids(const support::RedisServer& redis, std::uint16_t id) {
  return redis.command({"SISMEMBER", std::string(Router::kRouterIdSet), std::to_string(id)}) == ":1";
}

TEST(RouterCluster, PeersOfTwoRoutersMeetAndAStoppedRouterLeavesNothingBehind) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  TestRuntime rt1;
  TestRuntime rt2;
  const auto port1 = support::free_loopback_port();
  const auto port2 = support::free_loopback_port();
  auto r1 = Router::create(cluster_config(redis, nats, port1), rt1.executor(), rt1.pool());
  ASSERT_TRUE(r1) << r1.error();
  auto r2 = Router::create(cluster_config(redis, nats, port2), rt2.executor(), rt2.pool());
  ASSERT_TRUE(r2) << r2.error();
  const auto id1 = r1->router_id();
  const auto id2 = r2->router_id();
  ASSERT_NE(id1, id2);
  EXPECT_TRUE(in_router_ids(redis, id1));
  EXPECT_TRUE(in_router_ids(redis, id2));
  ASSERT_TRUE(r1->run());
  ASSERT_TRUE(r2->run());

  support::BlockingRawPeer a(port1);
  support::BlockingRawPeer b(port2);
  ASSERT_EQ(a.join() >> 16, id1);
  ASSERT_EQ(b.join() >> 16, id2);
  M::Identity name;
  name.msg = {tevrpc::TevRpcIdentityType::Upn, 0, "machine-b"};
  b.send(name);
  ASSERT_EQ(b.recv()->hdr().flags, 0x4000);

  // a finds b by name and by tev id.
  M::Resolve by_name;
  by_name.msg.identity = tevrpc::TevRpcIdentityMsg{tevrpc::TevRpcIdentityType::Upn, 0, "machine-b"};
  a.send(by_name);
  auto found = a.recv();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->hdr().flags, 0x4000);
  EXPECT_EQ(found->get_if<M::Resolve>()->msg.node_id, b.id);
  M::Resolve by_id;
  by_id.hdr.flags = tevrpc::kFlagReverse;
  by_id.msg.node_id = b.id;
  a.send(by_id);
  auto reversed = a.recv();
  ASSERT_TRUE(reversed);
  ASSERT_TRUE(reversed->get_if<M::Resolve>()->msg.identity);
  EXPECT_EQ(reversed->get_if<M::Resolve>()->msg.identity->identity, "machine-b");

  // a binds b's interface 7 and calls it across the bridge.
  a.send(iface_msg<M::Bind>(a.id, b.id, 0, 7));
  auto bind = next_of<M::Bind>(b);
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->hdr().src_id, a.id);
  b.send(iface_msg<M::Bind>(b.id, a.id, 0x4000, 7));
  auto bound = next_of<M::Bind>(a);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->hdr().flags, 0x4000);
  M::Call call;
  call.hdr.src_id = a.id;
  call.hdr.dst_id = b.id;
  call.msg = {42, 7, 1};
  call.raw = "\x91\x01";
  a.send(call);
  auto got = next_of<M::Call>(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_if<M::Call>()->msg.call_id, 42u);
  EXPECT_EQ(got->get_if<M::Call>()->raw, "\x91\x01");
  M::Result result;
  result.hdr.flags = tevrpc::kFlagResponse;
  result.hdr.src_id = b.id;
  result.hdr.dst_id = a.id;
  result.msg = {42, 7, 1};
  result.raw = "\xa2ok";
  b.send(result);
  auto answer = next_of<M::Result>(a);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_if<M::Result>()->msg.call_id, 42u);
  EXPECT_EQ(answer->get_if<M::Result>()->raw, "\xa2ok");

  // Router 2 stops: a is told that its binding is gone, b's name no longer
  // resolves, and router 2's id is free again.
  Router::stop(std::move(*r2));
  rt2.shutdown();
  auto unbind = next_of<M::Unbind>(a);
  ASSERT_TRUE(unbind);
  EXPECT_EQ(unbind->hdr().src_id, b.id);
  EXPECT_EQ(unbind->hdr().dst_id, a.id);
  EXPECT_FALSE(in_router_ids(redis, id2));
  a.send(by_name);
  auto gone = a.recv();
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->hdr().flags, 0x4000);

  Router::stop(std::move(*r1));
  EXPECT_FALSE(in_router_ids(redis, id1));
}

// "--use-redis HOST ''": an empty password is none, so a Redis without a
// password can be used; a refused password is logged in Redis's own words
// before the start-up text.
TEST(RouterCluster, AnEmptyRedisPasswordMeansNone) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  TestRuntime rt;
  auto c = cluster_config(redis, nats, support::free_loopback_port());
  c.kiv_router.redis_password = "";
  auto r = Router::create(c, rt.executor(), rt.pool());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(in_router_ids(redis, r->router_id()));
  Router::stop(std::move(*r));

  support::LogCapture logs;
  c.kiv_router.redis_password = "not-set-there";
  auto refused = Router::create(c, rt.executor(), rt.pool());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Router::kNoRedis);
  auto lines = logs.lines_with("Unable to open the Redis cache at " + redis.host());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERR AUTH <password> called without any password configured"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("not-set-there"), std::string::npos);
}

}  // namespace
}  // namespace kiv_server::router
