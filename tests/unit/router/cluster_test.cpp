// Two router hosts joined into one cluster over one redis-server and one
// nats-server: their peers find each other by name and tev id, bind and call
// across, and a router that stops leaves nothing of its peers behind.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cluster_peers.hpp"
#include "router/interceptor.hpp"
#include "router/router.hpp"
#include "router/router_id.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/nats_server.hpp"
#include "support/process_stats.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_router.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::router {
namespace {

using namespace cluster_test;
using support::eventually;

config::Config cluster_config(const support::RedisServer& redis, const support::NatsServer& nats, std::uint16_t port) {
  auto c = support::server_config();
  c.mode = config::StartupMode::Cloud;
  c.kiv_router.listener_url = "tcp://127.0.0.1:" + std::to_string(port);
  c.kiv_router.redis_host = redis.host();
  c.kiv_router.nats_host = "localhost:" + std::to_string(nats.port());
  c.kiv_router.nats_username = kUser;
  c.kiv_router.nats_password = kPassword;
  return c;
}

bool in_router_ids(const support::RedisServer& redis, std::uint16_t id) {
  return redis.command({"SISMEMBER", std::string(kRouterIdSet), std::to_string(id)}) == ":1";
}

TEST(RouterCluster, PeersOfTwoRoutersMeetAndAStoppedRouterLeavesNothingBehind) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  support::TestRuntime rt1({.threads = 2});
  support::TestRuntime rt2({.threads = 2});
  const support::PortReservation reserved1, reserved2;  // held until the routers are gone
  const auto port1 = reserved1.port();
  const auto port2 = reserved2.port();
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
  rt2.stop();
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

// A router of the cluster is killed without a stop (the test router program,
// which reserves its id as a host does): within 30 s the live host has given
// back its router id, its peer's tev id and name, and a router started
// afterwards can take the freed id. The live host's own id stays reserved.
TEST(RouterCluster, ALiveHostCleansUpAfterAKilledRouter) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  support::TestRuntime rt({.threads = 2});
  const support::PortReservation reserved;  // held until the router is gone
  const auto port = reserved.port();
  auto r = Router::create(cluster_config(redis, nats, port), rt.executor(), rt.pool());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->run());
  std::optional<support::TestRouter> dying(std::in_place, "tcp", std::vector<std::string>{},
                                           std::vector<std::string>{redis.host()});
  ASSERT_TRUE(dying->ready());
  support::BlockingRawPeer left(dying->port());
  ASSERT_NE(left.join(), 0u);
  const auto dead = static_cast<std::uint16_t>(left.id >> 16);
  ASSERT_NE(dead, r->router_id());
  M::Identity name;
  name.msg = {tevrpc::TevRpcIdentityType::Upn, 0, "left-behind"};
  left.send(name);
  ASSERT_EQ(left.recv()->hdr().flags, 0x4000);
  support::BlockingRawPeer stays(port);
  ASSERT_NE(stays.join(), 0u);

  ::kill(dying->pid(), SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  dying.reset();
  const std::string left_id = std::to_string(left.id);
  auto cleaned = [&] {
    return !in_router_ids(redis, dead) && redis.command({"SISMEMBER", "allocated_tev_id", left_id}) == ":0" &&
           redis.command({"HEXISTS", "identities_records", "left-behind"}) == ":0" &&
           redis.command({"HEXISTS", "tev_address_records", left_id}) == ":0";
  };
  ASSERT_TRUE(eventually(cleaned, 30s)) << "not cleaned up 30 s after the kill";
  std::cout << "cleaned up "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms after the kill\n";
  EXPECT_TRUE(in_router_ids(redis, r->router_id()));
  EXPECT_EQ(redis.command({"SISMEMBER", "allocated_tev_id", std::to_string(stays.id)}), ":1");
  auto cache = redis_cache::RedisCache::new_redis(redis.host(), std::nullopt, std::nullopt);
  ASSERT_TRUE(cache);
  EXPECT_FALSE(*reserve_router_id(*cache, kRouterIdSet, r->router_id(), "another-start"));

  support::TestRouter again("tcp", {"--router-id", std::to_string(dead)}, {redis.host()});
  ASSERT_TRUE(again.ready());
  support::BlockingRawPeer newcomer(again.port());
  EXPECT_EQ(newcomer.join() >> 16, dead);
  Router::stop(std::move(*r));
}

// "--use-redis HOST ''": an empty password is none, so a Redis without a
// password can be used; a refused password is logged in Redis's own words
// before the start-up text.
TEST(RouterCluster, AnEmptyRedisPasswordMeansNone) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  support::TestRuntime rt({.threads = 2});
  const support::PortReservation reserved;  // held until the routers are gone
  auto c = cluster_config(redis, nats, reserved.port());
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

// ---- Outages of the cluster's Redis and NATS ----

enum class Outage { Redis, Nats };

// The length of each outage: KIV_OUTAGE_SECONDS (the figures in the notes
// come from 30), else 6 s.
std::chrono::milliseconds outage_length() {
  const char* text = std::getenv("KIV_OUTAGE_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 6);
}

// `client` binds interface `iface` of `server`; true once bound.
bool bind(support::BlockingRawPeer& client, support::BlockingRawPeer& server, std::uint16_t iface) {
  client.send(iface_msg<M::Bind>(client.id, server.id, 0, iface));
  if (!next_of<M::Bind>(server)) return false;
  server.send(iface_msg<M::Bind>(server.id, client.id, 0x4000, iface));
  auto bound = next_of<M::Bind>(client);
  return bound && bound->hdr().flags == 0x4000;
}

// The answer to a Handshake, waited for up to 30 s.
std::optional<M> handshake_answer(support::BlockingRawPeer& p) {
  M::Handshake h;
  h.msg = tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0};
  p.send(h);
  return p.recv(30000ms);
}

class RouterOutage : public ::testing::TestWithParam<Outage> {};

// Redis (restarted empty, as without persistence) or NATS goes away and
// comes back. Throughout, two peers of one router keep calling each other;
// what new peers and Resolves get meanwhile comes within a bound; afterwards,
// without a restart of the routers, names identified before resolve on both
// routers, new peers join and a call crosses between the routers again.
TEST_P(RouterOutage, LocalCallsGoOnAndTheClusterIsWholeAgainAfterwards) {
  const auto length = outage_length();
  support::RedisServer redis;
  const std::vector<std::string> nats_args{"--user", kUser, "--pass", kPassword};
  std::optional<support::NatsServer> nats(std::in_place, nats_args);
  const auto nats_port = nats->port();
  support::TestRuntime rt1({.threads = 2});
  support::TestRuntime rt2({.threads = 2});
  const support::PortReservation reserved1, reserved2;  // held until the routers are gone
  const auto port1 = reserved1.port();
  const auto port2 = reserved2.port();
  auto r1 = Router::create(cluster_config(redis, *nats, port1), rt1.executor(), rt1.pool());
  ASSERT_TRUE(r1) << r1.error();
  auto r2 = Router::create(cluster_config(redis, *nats, port2), rt2.executor(), rt2.pool());
  ASSERT_TRUE(r2) << r2.error();
  ASSERT_TRUE(r1->run());
  ASSERT_TRUE(r2->run());

  support::BlockingRawPeer a(port1), b(port1), c(port2), d(port1);
  for (auto* p : {&a, &b, &c, &d}) ASSERT_NE(p->join(), 0u);
  ASSERT_TRUE(identify(b, "machine-b"));
  ASSERT_TRUE(identify(c, "machine-c"));
  ASSERT_TRUE(bind(a, b, 7));
  ASSERT_TRUE(bind(a, c, 8));
  ASSERT_TRUE(call_round_trip(a, c, 1, 8));

  if (GetParam() == Outage::Redis) {
    redis.stop();
  } else {
    nats.reset();
  }
  const auto down = Clock::now();
  // a calls b (same router) all along, on a thread of its own.
  std::atomic<bool> outage_over{false};
  int calls = 0;
  int answered = 0;
  Clock::duration slowest_call{};
  std::thread caller([&] {
    std::uint32_t id = 100;
    while (!outage_over.load()) {
      ++calls;
      if (auto took = call_round_trip(a, b, ++id, 7)) {
        ++answered;
        slowest_call = std::max(slowest_call, *took);
      }
    }
  });
  // Meanwhile, what a newcomer, a Resolve (from d) and a call from d to c
  // (across the routers) get, every 2 s.
  std::vector<std::string> probes;
  std::uint32_t probe_id = 500000;
  while (Clock::now() - down < length) {
    const auto t0 = Clock::now();
    support::BlockingRawPeer newcomer(port1);
    const auto got = handshake_answer(newcomer);
    const auto joined = Clock::now() - t0;
    const auto t1 = Clock::now();
    const auto found = resolve_by_name(d, "machine-c");
    const auto resolved = Clock::now() - t1;
    const auto across = call_round_trip(d, c, ++probe_id, 8, 1000ms);
    probes.push_back(fmt::format("at {} ms: join {} in {} ms, Resolve {} in {} ms, a call across {}", ms(t0 - down),
                                 got ? fmt::format("flags {:#x} id {:#x}", got->hdr().flags, got->hdr().dst_id)
                                     : std::string("closed"),
                                 ms(joined), found ? fmt::format("flags {:#x}", found->hdr().flags) : "none",
                                 ms(resolved),
                                 across ? fmt::format("answered in {} ms", ms(*across)) : "not answered within 1 s"));
    EXPECT_TRUE(got) << "a newcomer had no answer within 30 s";
    EXPECT_TRUE(found) << "a Resolve was not answered within 20 s";
    std::this_thread::sleep_until(t0 + 2s);
  }
  outage_over = true;
  caller.join();

  if (GetParam() == Outage::Redis) {
    redis.restart();
  } else {
    nats.emplace(std::vector<std::string>{"-p", std::to_string(nats_port), "--user", kUser, "--pass", kPassword});
  }
  const auto up = Clock::now();
  // Whole again: a newcomer joins and finds both names where they were.
  std::optional<Clock::duration> whole;
  while (Clock::now() - up < 30s) {
    support::BlockingRawPeer newcomer(port1);
    auto b_found = newcomer.join() != 0 ? resolve_by_name(newcomer, "machine-b") : std::nullopt;
    auto c_found = b_found ? resolve_by_name(newcomer, "machine-c") : std::nullopt;
    if (b_found && c_found && b_found->hdr().flags == 0x4000 && c_found->hdr().flags == 0x4000) {
      EXPECT_EQ(b_found->get_if<M::Resolve>()->msg.node_id, b.id);
      EXPECT_EQ(c_found->get_if<M::Resolve>()->msg.node_id, c.id);
      whole = Clock::now() - up;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  // And a call crosses between the routers again (one that was lost while
  // the routers joined NATS again is given up after 1 s).
  std::optional<Clock::duration> across;
  std::uint32_t call_id = 1000000;
  while (whole && Clock::now() - up < 30s) {
    const auto t0 = Clock::now();
    if (call_round_trip(a, c, ++call_id, 8, 1000ms)) {
      across = Clock::now() - up;
      break;
    }
    std::this_thread::sleep_until(t0 + 1s);
  }
  std::cout << (GetParam() == Outage::Redis ? "Redis" : "NATS") << " away " << ms(length) << " ms: " << answered
            << " of " << calls << " local calls answered, the slowest in " << ms(slowest_call) << " ms\n";
  for (const auto& p : probes) std::cout << "  " << p << "\n";
  std::cout << "  back: names resolve after " << (whole ? std::to_string(ms(*whole)) : "never")
            << " ms, a call crosses after " << (across ? std::to_string(ms(*across)) : "never") << " ms\n";
  EXPECT_EQ(answered, calls);
  // A call that waited on the service that is away would wait for its time-out (5 s).
  EXPECT_LT(slowest_call, 2500ms);
  ASSERT_TRUE(whole) << "names identified before the outage do not resolve 30 s after it";
  EXPECT_TRUE(across) << "no call crosses between the routers 30 s after the outage";

  Router::stop(std::move(*r1));
  Router::stop(std::move(*r2));
}

Clock::duration median(std::vector<Clock::duration> v) {
  if (v.empty()) return {};
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// How long the flood of the test below lasts: KIV_FLOOD_SECONDS (the figures
// in the notes come from 15, 13 rounds), else 4 s in 6 rounds.
std::pair<int, int> flood_seconds_and_rounds() {
  const char* text = std::getenv("KIV_FLOOD_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? std::pair{seconds, std::max(1, seconds * 13 / 15)} : std::pair{4, 6};
}

// A faulty member of the cluster floods router 2's subject with heavy Unbinds,
// small Calls and Calls of the largest size. A pair of peers of the two
// routers keeps calling across meanwhile; afterwards, both routers run, the
// pair's calls are answered, and a Call of the largest size crosses whole.
// Prints router 2's resident size before, at its peak and after the flood,
// and the pair's latency during and after it.
TEST(RouterCluster, APairKeepsCallingAcrossThroughAFloodAndTheLargestCallStillCrosses) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword}, 10s, 20 * 1024 * 1024);
  RouterProcess r1(redis, nats), r2(redis, nats);
  ASSERT_TRUE(r1.ready());
  ASSERT_TRUE(r2.ready());
  support::BlockingRawPeer a(r1.port()), c(r2.port());
  ASSERT_NE(a.join(), 0u);
  ASSERT_NE(c.join(), 0u);
  ASSERT_TRUE(bind(a, c, 8));
  std::uint32_t call_id = 1;
  ASSERT_TRUE(call_round_trip(a, c, ++call_id, 8));

  const std::size_t before = r2.resident();
  std::atomic<std::size_t> peak{before};
  std::atomic<bool> flooding{true};
  const auto [flood_seconds, flood_rounds] = flood_seconds_and_rounds();
  const int seconds = flood_seconds;
  const int rounds = flood_rounds;
  std::thread flood([&] {
    const auto done =
        support::run_command({support::support_program("nats-flood"), nats.url(), RouterInterceptor::subject_of(c.id),
                              "--rounds", std::to_string(rounds), "--seconds", std::to_string(seconds), "--calls",
                              "100", "--user", kUser, "--pass", kPassword},
                             std::chrono::seconds(seconds + 120));
    EXPECT_EQ(done.exit_code, 0) << done.output;
    std::cout << "flood: " << done.output;
    flooding = false;
  });
  std::vector<Clock::duration> during;
  int calls = 0;
  while (flooding.load()) {
    ++calls;
    if (auto took = call_round_trip(a, c, ++call_id, 8, 1000ms)) during.push_back(*took);
    peak = std::max(peak.load(), r2.resident());
  }
  flood.join();
  std::vector<Clock::duration> after;
  for (int i = 0; i < 20; ++i) {
    if (auto took = call_round_trip(a, c, ++call_id, 8, 5000ms)) after.push_back(*took);
    peak = std::max(peak.load(), r2.resident());
  }
  std::this_thread::sleep_for(1s);  // a measurement point, not an ordering
  const std::size_t settled = r2.resident();
  const std::size_t kMiB = 1024 * 1024;
  std::cout << "router 2 resident: " << before / kMiB << " MiB before, " << peak / kMiB << " MiB at the peak, "
            << settled / kMiB << " MiB 1 s after\n"
            << "the pair across: during the flood " << during.size() << " of " << calls << " calls answered, p50 "
            << ms(median(during)) << " ms; after it " << after.size() << " of 20, p50 " << ms(median(after)) << " ms\n";
  EXPECT_FALSE(during.empty()) << "no call crossed during the flood";
  EXPECT_EQ(after.size(), 20u);

  M::Call large;
  large.hdr.src_id = a.id;
  large.hdr.dst_id = c.id;
  large.msg = {++call_id, 8, 1};
  large.raw.assign(tevrpc::kMaxMessageSize - tevrpc::TevRpcHdr::kLen - tevrpc::TevRpcCallMsg::kLen, 'L');
  a.send(large);
  auto got = next_call<M::Call>(c, call_id, 30000ms);
  ASSERT_TRUE(got) << "the largest Call did not cross";
  EXPECT_EQ(got->get_if<M::Call>()->raw.size(), large.raw.size());
  EXPECT_TRUE(got->get_if<M::Call>()->raw == large.raw);
  EXPECT_TRUE(r1.running());
  EXPECT_TRUE(r2.running());
}

INSTANTIATE_TEST_SUITE_P(Services, RouterOutage, ::testing::Values(Outage::Redis, Outage::Nats),
                         [](const auto& info) { return info.param == Outage::Redis ? "Redis" : "Nats"; });

}  // namespace
}  // namespace kiv_server::router
