// The test router program: routers sharing one redis-server give their peers
// distinct tev ids and distinct router ids; a memory-mode router serves ws.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "router_test_peer.hpp"
#include "support/child_process.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace std::chrono_literals;

// One tevrpc-test-router process, logging at warning level.
class RouterProcess {
 public:
  // `prefix` runs before the program (for example prlimit with its options).
  // `env`: environment entries of its own.
  explicit RouterProcess(std::vector<std::string> args, std::vector<std::string> prefix = {},
                         std::vector<std::string> env = {})
      : process_(argv(std::move(args), std::move(prefix)), with_log_level(std::move(env))) {}
  // Its "ready ..." line, or why none came: it ended first, or stood still
  // for `limit` (ChildProcess::wait_ready: a start that makes its way on a
  // busy machine is waited for).
  std::string ready_line(std::chrono::milliseconds limit = 10000ms) {
    try {
      return process_.wait_ready(limit);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

 private:
  static std::vector<std::string> with_log_level(std::vector<std::string> env) {
    env.push_back("TEVRPC_LOG_LEVEL=warn");
    return env;
  }
  static std::vector<std::string> argv(std::vector<std::string> args, std::vector<std::string> prefix) {
    args.insert(args.begin(), support::support_program("tevrpc-test-router"));
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return args;
  }
  support::ChildProcess process_;
};

TEST(RouterProgram, RoutersSharingRedisGiveDistinctIds) {
  support::RedisServer redis;
  const support::PortReservation reserved[2];  // held until the routers are gone
  const std::uint16_t ports[] = {reserved[0].port(), reserved[1].port()};
  std::vector<std::unique_ptr<RouterProcess>> routers;
  std::set<std::uint32_t> bases;
  for (auto port : ports) {
    routers.push_back(std::make_unique<RouterProcess>(
        std::vector<std::string>{"tcp://127.0.0.1:" + std::to_string(port), redis.host()}));
    auto line = routers.back()->ready_line();
    ASSERT_EQ(line.rfind("ready router_id=", 0), 0u) << line;
    bases.insert(static_cast<std::uint32_t>(std::stoul(line.substr(line.find("tev_id_base=") + 12))));
  }
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_EQ(redis.command({"SCARD", "tevrpc_router_id"}), ":2");

  std::vector<std::unique_ptr<router_test::RawPeer>> peers;
  std::set<tevrpc::TevId> ids;
  for (int i = 0; i < 40; ++i) {
    auto p = std::make_unique<router_test::RawPeer>(ports[i % 2]);
    auto id = p->join();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(bases.count(id & 0xFFFF0000u), 1u);
    ids.insert(id);
    peers.push_back(std::move(p));
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(redis.command({"SCARD", "allocated_tev_id"}), ":40");
  for (auto id : ids) EXPECT_EQ(redis.command({"SISMEMBER", "allocated_tev_id", std::to_string(id)}), ":1");

  // A peer of one router reaches a peer of the other only through a bridge,
  // which these routers lack: the call is answered unreachable.
  auto& a = *peers[0];
  auto& b = *peers[1];
  tevrpc::TevRpcMessage::Call c;
  c.hdr.src_id = a.id;
  c.hdr.dst_id = b.id;
  c.msg = {1, 2, 3};
  a.send(c);
  auto r = a.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr().flags, 0xC007);
}

TEST(RouterProgram, KeepsAcceptingAfterRunningOutOfDescriptors) {
  const support::PortReservation reserved;  // held until the router is gone
  const auto port = reserved.port();
  RouterProcess router({"tcp://127.0.0.1:" + std::to_string(port)}, {"prlimit", "--nofile=40:40"});
  ASSERT_EQ(router.ready_line().rfind("ready", 0), 0u);
  {
    // More connections than the router has descriptors: some accepts fail.
    std::vector<std::unique_ptr<router_test::RawPeer>> crowd;
    for (int i = 0; i < 45; ++i) {
      crowd.push_back(std::make_unique<router_test::RawPeer>(port));
      crowd.back()->send(tevrpc::TevRpcMessage::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}});
    }
    int answered = 0;
    for (auto& p : crowd) answered += p->recv(150ms) ? 1 : 0;
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, 45);
  }
  // Once descriptors are free again, new peers are admitted.
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    router_test::RawPeer late(port);
    admitted = late.join() != 0;
  }
  EXPECT_TRUE(admitted);
}

TEST(RouterProgram, RefusesToStartWithoutRedis) {
  const support::PortReservation dead, reserved;  // nothing listens on `dead`; both held until the router is gone
  RouterProcess router({"tcp://127.0.0.1:" + std::to_string(reserved.port()), "127.0.0.1:" + std::to_string(dead.port())});
  EXPECT_THAT(router.ready_line(), testing::EndsWith("ended before its ready line (exit code 1)"));
}

}  // namespace
