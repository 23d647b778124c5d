// Router hosts of a cluster (the cluster-router program over Redis and NATS,
// each in a process of its own) against peers that pile up state in them:
// bind contexts, and what the router's cache work then takes. Redis answers
// through a proxy that delays each answer (KIV_REDIS_DELAY_MS, 2 ms by
// default), as a Redis across a network does, so that the cache work takes a
// time that the machine's speed changes little.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cluster_peers.hpp"
#include "support/delaying_proxy.hpp"

namespace kiv_server::router {
namespace {

using namespace cluster_test;
using support::BlockingRawPeer;

std::chrono::milliseconds redis_delay() {
  const char* text = std::getenv("KIV_REDIS_DELAY_MS");
  return std::chrono::milliseconds(text != nullptr ? std::atoi(text) : 2);
}

// The bind contexts one client may hold (RouterOptions): in all, and with one server.
constexpr std::size_t kPerClient = 4096;
constexpr std::size_t kPerPair = 256;

// A Bind of interfaces first .. first + count - 1 from `client` to `server`.
M bind_request(const BlockingRawPeer& client, const BlockingRawPeer& server, std::uint16_t first, std::size_t count) {
  M::Bind b;
  b.hdr.src_id = client.id;
  b.hdr.dst_id = server.id;
  for (std::size_t i = 0; i < count; ++i) {
    b.msg.ifaces.push_back({static_cast<std::uint16_t>(first + i), tevrpc::kDefFlagNoProcs, "", {}});
  }
  return M(std::move(b));
}

// `client` binds `count` interfaces of `server`, which accepts them all; the
// flags of the answer (0xFFFF: none).
std::uint16_t bind_many(BlockingRawPeer& client, BlockingRawPeer& server, std::uint16_t first, std::size_t count) {
  client.send(bind_request(client, server, first, count));
  auto asked = next_of<M::Bind>(server);
  if (!asked) return 0xFFFF;
  M answer = *asked;
  auto& h = answer.hdr();
  std::swap(h.src_id, h.dst_id);
  h.flags = tevrpc::kFlagResponse;
  server.send(std::move(answer));
  auto bound = next_of<M::Bind>(client);
  return bound ? bound->hdr().flags : 0xFFFF;
}

std::string scard(support::RedisServer& redis, const std::string& key) { return redis.command({"SCARD", key}); }

// Four clients build all the bind contexts a client may hold (4096 each, 256
// with each of 16 servers), and a Bind past either bound is refused. Then
// they leave at once: while the router takes their 16,384 contexts out of
// Redis, a new peer is admitted and a connected peer's Resolve is answered
// within 1 s every time, and each server is told of every context it served.
TEST(RouterFlood, ClientsLeavingWithAllTheirBindContextsHoldUpNoAdmissionNorResolve) {
  support::RedisServer redis;
  support::DelayingProxy proxy(redis.port(), redis_delay());
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  RouterProcess router(proxy.host(), nats, {});
  ASSERT_TRUE(router.ready());
  constexpr std::size_t kClients = 4;
  constexpr std::size_t kServers = kPerClient / kPerPair;
  std::vector<std::unique_ptr<BlockingRawPeer>> clients, servers;
  for (std::size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<BlockingRawPeer>(router.port()));
  for (std::size_t i = 0; i < kServers; ++i) servers.push_back(std::make_unique<BlockingRawPeer>(router.port()));
  for (auto* group : {&clients, &servers}) {
    for (auto& p : *group) ASSERT_NE(p->join(), 0u);
  }
  BlockingRawPeer established(router.port());
  ASSERT_NE(established.join(), 0u);
  ASSERT_TRUE(identify(established, "established"));

  const auto built = Clock::now();
  for (auto& c : clients) {
    for (auto& s : servers) ASSERT_EQ(bind_many(*c, *s, 1, kPerPair), 0x4000);
  }
  const auto build_took = Clock::now() - built;
  // One more with a server: past the pair's bound; with another server: past the client's.
  for (auto* server : {servers[0].get(), &established}) {
    SCOPED_TRACE(server->id);
    clients[0]->send(bind_request(*clients[0], *server, kPerPair + 1, 1));
    auto refused = next_of<M::Bind>(*clients[0], 2000ms);
    EXPECT_EQ(refused ? refused->hdr().flags : 0xFFFF, 0xC021);
    EXPECT_EQ(refused ? refused->hdr().src_id : 0, server->id);
  }
  for (auto& c : clients) EXPECT_EQ(scard(redis, "rpc_bind_context" + std::to_string(c->id)), ":4096");

  // The servers count their notices on a thread of their own.
  const auto left = Clock::now();
  for (auto& c : clients) c->close();
  std::vector<std::size_t> told(kServers, 0);
  std::atomic<bool> all_told{false};
  std::atomic<long long> told_after_ms{-1};
  std::thread reader([&] {
    const auto deadline = left + 300s;
    while (Clock::now() < deadline) {
      bool all = true;
      for (std::size_t i = 0; i < kServers; ++i) {
        while (told[i] < kClients * kPerPair) {
          auto m = servers[i]->recv(20ms);
          if (!m) break;
          if (m->get_if<M::Unbind>()) ++told[i];
        }
        all = all && told[i] == kClients * kPerPair;
      }
      if (all) {
        told_after_ms = ms(Clock::now() - left);
        break;
      }
    }
    all_told = true;
  });
  // Meanwhile a newcomer joins and the established peer resolves, every 100 ms.
  Clock::duration slowest_join{}, slowest_resolve{};
  int probes = 0, failed = 0;
  do {
    const auto t0 = Clock::now();
    BlockingRawPeer newcomer(router.port());
    const bool joined = newcomer.join() != 0;
    const auto t1 = Clock::now();
    const auto found = resolve_by_name(established, "established", 5000ms);
    const auto t2 = Clock::now();
    slowest_join = std::max(slowest_join, t1 - t0);
    slowest_resolve = std::max(slowest_resolve, t2 - t1);
    ++probes;
    if (!joined || !found || found->hdr().flags != 0x4000) ++failed;
    std::this_thread::sleep_until(t0 + 100ms);
  } while (!all_told.load());
  reader.join();

  std::cout << fmt::format(
      "{} clients built {} bind contexts each in {} ms (Redis {} ms away); after they left, every server was told "
      "after {} ms; meanwhile {} probes ({} failed): the slowest admission {} ms, the slowest Resolve {} ms\n",
      kClients, kPerClient, ms(build_took), redis_delay().count(), told_after_ms.load(), probes, failed,
      ms(slowest_join), ms(slowest_resolve));
  for (std::size_t i = 0; i < kServers; ++i) EXPECT_EQ(told[i], kClients * kPerPair) << "server " << i;
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest_join, 1s);
  EXPECT_LT(slowest_resolve, 1s);
  for (auto* group : {&clients, &servers}) {
    for (auto& p : *group) EXPECT_EQ(scard(redis, "rpc_bind_context" + std::to_string(p->id)), ":0");
  }
  EXPECT_TRUE(router.running());
}

// The interface definitions of a Register of `defs` that the answer gives ids.
std::vector<tevrpc::TevRpcIfaceDef> registered(BlockingRawPeer& p, std::vector<tevrpc::TevRpcIfaceDef> defs) {
  M::Register m;
  m.msg.ifaces = std::move(defs);
  p.send(m);
  std::vector<tevrpc::TevRpcIfaceDef> out;
  if (auto a = next_of<M::Register>(p)) {
    for (auto& d : a->get_if<M::Register>()->msg.ifaces) {
      if ((d.flags & tevrpc::kFlagFailure) == 0) out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<tevrpc::TevRpcIfaceDef> new_names(const std::string& prefix, int n) {
  std::vector<tevrpc::TevRpcIfaceDef> out;
  for (int i = 0; i < n; ++i) out.push_back({0, tevrpc::kDefFlagName, prefix + std::to_string(i), {}});
  return out;
}

// One peer sends 20 Registers of 64 new interface names, and another peer
// of its address one more: the registry (1,024 names) takes them freely
// until it is near full (its last sixteenth free), and none past that, where
// their source holds more than its fair share. A peer of another address,
// and one of the cluster's other router, each register a new name and get
// its id.
TEST(RouterFlood, ARegistryFloodFromOneSourceLeavesRoomForTheOthers) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  RouterProcess a(redis.host(), nats, {}), b(redis.host(), nats, {});
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());
  const auto flooding = boost::asio::ip::make_address("127.0.0.1");
  BlockingRawPeer flooder(a.port(), flooding), second(a.port(), flooding);
  BlockingRawPeer other(a.port(), boost::asio::ip::make_address("127.0.0.2"));
  BlockingRawPeer afar(b.port(), boost::asio::ip::make_address("127.0.0.3"));
  for (auto* p : {&flooder, &second, &other, &afar}) ASSERT_NE(p->join(), 0u);

  std::size_t taken = 0;
  const auto t0 = Clock::now();
  for (int round = 0; round < 20; ++round) {
    taken += registered(flooder, new_names("flood-" + std::to_string(round) + "-", 64)).size();
  }
  const auto flood_took = Clock::now() - t0;
  taken += registered(second, new_names("second-", 1)).size();
  const auto in_registry = redis.command({"SCARD", "tev_ifaces"});
  const auto mine = registered(other, new_names("wanted-", 1));
  const auto theirs = registered(afar, new_names("wanted-afar-", 1));
  std::cout << fmt::format(
      "the flood of 1,281 new names took {} ms: {} registered, the registry holds {}; another source's new name {}, "
      "one on the other router {}\n",
      ms(flood_took), taken, in_registry, mine.empty() ? "refused" : "given id " + std::to_string(mine[0].id),
      theirs.empty() ? "refused" : "given id " + std::to_string(theirs[0].id));
  // 1,024 less its last sixteenth: 960.
  EXPECT_EQ(taken, 960u);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_NE(mine[0].id, 0);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_NE(theirs[0].id, 0);
  EXPECT_NE(theirs[0].id, mine[0].id);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Router A of a cluster is busy with cache work for longer than its liveness
// lasts: 20 peers each send it an Unbind answer that takes 128 cache calls,
// to a Redis 20 ms away (some 25 s of work for its cache pool: each call
// also checks its connection first), as 4 pairs
// with all the bind contexts a pair may hold leave it. Router B never takes
// A for dead, and A's named peer resolves from B all along.
TEST(RouterFlood, ARouterBusyWithCacheWorkIsNeverTakenForDead) {
  support::RedisServer redis;
  support::DelayingProxy far(redis.port(), 20ms);
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  RouterProcess a(far.host(), nats, {});
  const std::string b_log = ::testing::TempDir() + "router-b-" + std::to_string(::getpid()) + ".log";
  RouterProcess b(redis.host(), nats, {.log_file = b_log});
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());
  BlockingRawPeer named(a.port()), sink(a.port()), asker(b.port());
  for (auto* p : {&named, &sink, &asker}) ASSERT_NE(p->join(), 0u);
  ASSERT_TRUE(identify(named, "named-a"));
  std::vector<std::unique_ptr<BlockingRawPeer>> pairs, flooders;
  for (int i = 0; i < 8; ++i) pairs.push_back(std::make_unique<BlockingRawPeer>(a.port()));
  for (int i = 0; i < 20; ++i) flooders.push_back(std::make_unique<BlockingRawPeer>(a.port()));
  for (auto* group : {&pairs, &flooders}) {
    for (auto& p : *group) ASSERT_NE(p->join(), 0u);
  }
  for (int i = 0; i < 8; i += 2) ASSERT_EQ(bind_many(*pairs[i], *pairs[i + 1], 1, kPerPair), 0x4000);

  // Each flooder's Unbind answer, then a Resolve, answered once it is done.
  M::Unbind answer;
  answer.hdr.flags = tevrpc::kFlagResponse;
  answer.hdr.dst_id = sink.id;
  for (std::uint16_t i = 1; i <= 32; ++i) answer.msg.ifaces.push_back({i, tevrpc::kDefFlagNoProcs, "", {}});
  M::Resolve resolve;
  resolve.msg.identity = tevrpc::TevRpcIdentityMsg{tevrpc::TevRpcIdentityType::Upn, 0, "named-a"};
  const auto flood = Clock::now();
  for (auto& f : flooders) {
    answer.hdr.src_id = f->id;
    f->send(answer);
    f->send(resolve);
  }
  for (auto& p : pairs) p->close();
  std::atomic<bool> flood_done{false};
  std::atomic<long long> flood_took_ms{-1};
  std::thread waiter([&] {
    for (auto& f : flooders) (void)next_of<M::Resolve>(*f, 180000ms);
    flood_took_ms = ms(Clock::now() - flood);
    flood_done = true;
  });
  // B resolves A's named peer every 500 ms, through the flood and one
  // liveness period of B after it.
  int asked = 0, found = 0;
  std::optional<Clock::time_point> done_at;
  while (!done_at || Clock::now() < *done_at + 6s) {
    const auto t0 = Clock::now();
    auto r = resolve_by_name(asker, "named-a", 5000ms);
    ++asked;
    if (r && r->hdr().flags == 0x4000 && r->get_if<M::Resolve>()->msg.node_id == named.id) ++found;
    if (!done_at && flood_done.load()) done_at = Clock::now();
    std::this_thread::sleep_until(t0 + 500ms);
  }
  waiter.join();
  const std::string b_said = read_file(b_log);
  std::remove(b_log.c_str());
  std::cout << fmt::format("router A's cache work took {} ms; router B resolved A's named peer {} times of {}\n",
                           flood_took_ms.load(), found, asked);
  EXPECT_EQ(found, asked);
  EXPECT_EQ(b_said.find("is gone: giving back what its peers held"), std::string::npos) << b_said;
  EXPECT_EQ(redis.command({"SISMEMBER", "tevrpc_router_id", std::to_string(a.router_id())}), ":1");
  EXPECT_EQ(redis.command({"EXISTS", "tevrpc_router_alive:" + std::to_string(a.router_id())}), ":1");
  EXPECT_TRUE(a.running());
}

// The peak resident memory of process `pid` (VmHWM).
std::size_t peak_resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Begins a message that declares `declared` bytes (a Call to itself) and
// sends `sent` bytes of it, one 64 KiB frame at a time; then stays until the
// router closes the connection (counted in `cut`). `settled` counts those
// that have sent what they send.
boost::asio::awaitable<void> hold_unfinished(std::shared_ptr<support::RawPeer> joined, tevrpc::TevId id,
                                             std::uint32_t declared, std::size_t sent, std::atomic<int>& settled,
                                             std::atomic<int>& cut) {
  bool counted = false;
  try {
    auto& peer = *joined;
    std::string frame = support::encode_call(id, id, "");
    support::store_le32(frame.data() + support::kSizeAt, declared);
    frame.resize(64 * 1024, 'x');
    for (std::size_t at = 0; at < sent; at += frame.size()) {
      co_await peer.link().write_part(frame, false);
      if (at == 0) frame.assign(frame.size(), 'x');
    }
    ++settled;
    counted = true;
    for (;;) co_await peer.fill();
  } catch (const std::exception&) {
    ++cut;
    if (!counted) ++settled;
  }
}

// `n` WebSocket peers join, one after the other (as many as the router
// admits from one address at once would be refused), then each holds an
// unfinished message (hold_unfinished). `admitted` counts those that joined.
boost::asio::awaitable<void> flood_unfinished(std::uint16_t port, int n, std::uint32_t declared, std::size_t sent,
                                              std::atomic<int>& admitted, std::atomic<int>& settled,
                                              std::atomic<int>& cut) {
  namespace net = boost::asio;
  std::vector<std::pair<std::shared_ptr<support::RawPeer>, tevrpc::TevId>> peers;
  for (int i = 0; i < n; ++i) {
    try {
      auto peer = std::make_shared<support::RawPeer>(
          co_await support::connect_link(support::Wire::Ws, {net::ip::address_v4::loopback(), port}));
      const auto id = co_await peer->handshake();
      peers.emplace_back(std::move(peer), id);
      ++admitted;
    } catch (const std::exception&) {
      ++settled;
    }
  }
  const auto ex = co_await net::this_coro::executor;
  for (auto& [peer, id] : peers)
    net::co_spawn(ex, hold_unfinished(peer, id, declared, sent, settled, cut), net::detached);
}

// 100 WebSocket peers join, then each begins a message of 15 MiB and sends 12.5 MiB of it
// in 64 KiB frames, and stay. The router holds no more for them than its
// inbound budget (128 MiB) over what it held idle: the connections holding
// the most are closed. Two other peers keep calling each other meanwhile,
// and afterwards a 15 MiB message of a peer that sends it whole arrives.
TEST(RouterFlood, UnfinishedMessagesOfAllPeersShareOneBudget) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kBudget = 128 * kMiB;
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  RouterProcess router(redis.host(), nats, {.scheme = "ws"});
  ASSERT_TRUE(router.ready());
  BlockingRawPeer a(router.port(), std::nullopt, support::Wire::Ws), b(router.port(), std::nullopt, support::Wire::Ws);
  ASSERT_NE(a.join(), 0u);
  ASSERT_NE(b.join(), 0u);
  std::uint32_t call_id = 0;
  ASSERT_TRUE(call_round_trip(a, b, ++call_id, 7));
  const std::size_t idle = router.resident();

  boost::asio::io_context flooding;
  std::atomic<int> admitted{0}, settled{0}, cut{0};
  constexpr int kFlooders = 100;
  // One strand for the flooders: a link and the tasks that use it run one at a time.
  boost::asio::co_spawn(boost::asio::make_strand(flooding),
                        flood_unfinished(router.port(), kFlooders, 15 * kMiB, 25 * kMiB / 2, admitted, settled, cut),
                        boost::asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { flooding.run(); });
  // Calls between a and b while the flood goes on.
  const auto t0 = Clock::now();
  int calls = 0, answered = 0, during = 0;
  std::size_t peak = idle;
  while (settled.load() < kFlooders && Clock::now() - t0 < 300s) {
    ++calls;
    if (call_round_trip(a, b, ++call_id, 7)) {
      ++answered;
      if (settled.load() < kFlooders) ++during;
    }
    peak = std::max(peak, router.resident());
  }
  const auto flood_took = Clock::now() - t0;
  const std::size_t held = router.resident();

  M::Call large;
  large.hdr.src_id = a.id;
  large.hdr.dst_id = b.id;
  large.msg = {++call_id, 7, 1};
  large.raw.assign(15 * kMiB - tevrpc::TevRpcHdr::kLen - tevrpc::TevRpcCallMsg::kLen, 'L');
  a.send(large);
  auto got = next_call<M::Call>(b, call_id, 60000ms);
  peak = std::max({peak, router.resident(), peak_resident(router.pid())});
  flooding.stop();
  for (auto& t : threads) t.join();

  std::cout << fmt::format(
      "router resident: {} MiB idle, {} MiB at the peak, {} MiB once the flood had settled; {} flooders admitted, "
      "{} of them cut, the flood settled after {} ms; {} of {} calls answered, {} of them during the flood\n",
      idle / kMiB, peak / kMiB, held / kMiB, admitted.load(), cut.load(), ms(flood_took), answered, calls, during);
  EXPECT_EQ(admitted.load(), kFlooders);
  EXPECT_EQ(settled.load(), kFlooders);
  EXPECT_GT(cut.load(), 0);
  EXPECT_EQ(answered, calls);
  EXPECT_GT(during, 0);
  // The budget, with a margin for the memory a sanitizer build keeps for
  // each byte it hands out (its shadow, an eighth, and its redzones): the
  // budget counts the bytes that arrived, and the messages it keeps hold
  // that many in full. The peak is also that of the 15 MiB message once
  // whole, out of the budget: its read buffer, its decoded copy and its
  // copy queued for b.
  EXPECT_LT(peak, idle + kBudget + kBudget * 3 / 8 + 3 * large.raw.size());
  ASSERT_TRUE(got) << "the 15 MiB message did not arrive";
  EXPECT_EQ(got->get_if<M::Call>()->raw.size(), large.raw.size());
  EXPECT_TRUE(got->get_if<M::Call>()->raw == large.raw);
  EXPECT_TRUE(router.running());
}

}  // namespace
}  // namespace kiv_server::router
