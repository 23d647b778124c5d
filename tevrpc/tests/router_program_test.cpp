// The test router program: routers sharing one redis-server give their peers
// distinct tev ids and distinct router ids; a memory-mode router serves ws.
#include <set>

#include <gtest/gtest.h>

#include "router_test_peer.hpp"
#include "support/child_process.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace std::chrono_literals;

// One tevrpc-test-router process, logging at warning level.
class RouterProcess {
 public:
  explicit RouterProcess(std::vector<std::string> args) : process_(argv(std::move(args)), {"TEVRPC_LOG_LEVEL=warn"}) {}
  // Its "ready ..." line, or "" when none came in time.
  std::string ready_line(std::chrono::milliseconds limit = 10000ms) { return process_.read_line(limit); }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), support::support_program("tevrpc-test-router"));
    return args;
  }
  support::ChildProcess process_;
};

TEST(RouterProgram, RoutersSharingRedisGiveDistinctIds) {
  support::RedisServer redis;
  const std::uint16_t ports[] = {support::free_loopback_port(), support::free_loopback_port()};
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

TEST(RouterProgram, RefusesToStartWithoutRedis) {
  const auto dead = support::free_loopback_port();
  RouterProcess router({"tcp://127.0.0.1:" + std::to_string(support::free_loopback_port()),
                        "127.0.0.1:" + std::to_string(dead)});
  EXPECT_EQ(router.ready_line(15000ms), "");
}

}  // namespace
