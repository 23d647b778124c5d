// What callers share at the running program's router and at its own peer
// ("kiv") is shared out by source: what a caller holds is charged to its
// source by what it really used, and when a resource is full the source over
// its share gives way, never an honest caller beside it. Each test is an
// attack that an attacker who knows every published bound would try, with
// an honest caller beside it.
//
// The ports are fixed: these tests run in a network namespace of their own
// (ctest entry kiv_server_program_shares), where every address of
// 127.0.0.0/8 is a source of its own. KIV_FULL_SIZES=1 runs the attacks at
// the sizes the figures come from where CI runs smaller ones.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "router/cluster_peers.hpp"
#include "running_program.hpp"
#include "support/delaying_proxy.hpp"
#include "support/ice_stubs.hpp"
#include "support/test_runtime.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/msgpack_codec.hpp"
#include "ws_wire.hpp"

namespace kiv_server {
namespace {

using namespace program_test;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// `op`'s value, or nullopt when `limit` passed first (`op` is cancelled).
template <class T>
net::awaitable<std::optional<T>> within(net::awaitable<T> op, Clock::duration limit) {
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto first = co_await (std::move(op) || timer.async_wait(net::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Runs `command` in a shell and waits for it; true when it succeeded.
bool shell(const std::string& command) {
  support::ChildProcess p({"/bin/sh", "-c", command}, support::ChildProcess::Options{.merge_stderr = true});
  const auto said = p.read_all(60s);
  const auto status = p.wait(60s);
  EXPECT_EQ(status, std::optional<int>(0)) << command << ": " << said;
  return status == std::optional<int>(0);
}

// The number the router's metrics give for the peers connected to it.
long connected_peers() {
  const std::string body = rest_body(rest_get(kRestPort, "/metrics"));
  const std::string name = "\nKivRouter_CurrentConnections ";
  const auto at = body.find(name);
  return at == std::string::npos ? -1 : std::atol(body.c_str() + at + name.size());
}

// The `i`th address of a block of loopback addresses apart from 127.0.0.1
// (the honest callers' own): 127.<block>.<i / 250>.<i % 250 + 1>.
std::string loopback(int block, int i) { return fmt::format("127.{}.{}.{}", block, i / 250, i % 250 + 1); }

// Joins `n` WebSocket peers, the `i`th from `address(i)`, `at_once` at a time
// (one address's handshakes under way stay few); null for each that failed
// to join.
template <class Address>
std::vector<std::shared_ptr<WsWire>> join_many(support::TestRuntime& rt, int n, Address address, int at_once = 32) {
  std::vector<std::shared_ptr<WsWire>> out;
  for (int first = 0; first < n; first += at_once) {
    std::vector<std::future<bool>> joins;
    for (int i = first; i < std::min(n, first + at_once); ++i) {
      out.push_back(std::make_shared<WsWire>(rt.executor()));
      joins.push_back(
          net::co_spawn(rt.executor(), out.back()->join(address(i), "127.0.0.1", kRouterPort), net::use_future));
    }
    for (std::size_t k = 0; k < joins.size(); ++k) {
      if (joins[k].wait_for(30s) != std::future_status::ready || !joins[k].get()) {
        out[static_cast<std::size_t>(first) + k] = nullptr;
      }
    }
  }
  return out;
}
// From the addresses of `block` (loopback), one each.
std::vector<std::shared_ptr<WsWire>> join_many(support::TestRuntime& rt, int n, int block) {
  return join_many(rt, n, [block](int i) { return loopback(block, i); });
}

// An honest peer from 127.0.0.1 sends itself a message of `size` bytes at
// full speed, three times, each time from a fresh connection: how many came
// back whole, and how long each took.
int honest_whole_three_times(support::TestRuntime& rt, std::uint32_t size, Latencies& took) {
  int whole = 0;
  for (int round = 0; round < 3; ++round) {
    auto honest = std::make_shared<WsWire>(rt.executor());
    if (!rt.run(honest->join("127.0.0.1", "127.0.0.1", kRouterPort))) continue;
    const std::string message = call_of_size(honest->tev_id(), honest->tev_id(), size, static_cast<char>('a' + round));
    const auto t0 = Clock::now();
    auto echo = [](std::shared_ptr<WsWire> w, const std::string& m) -> net::awaitable<bool> {
      auto sending = w->send(m);
      const bool sent = co_await std::move(sending);
      if (!sent) co_return false;
      auto reading = w->next_message();
      auto back = co_await std::move(reading);
      co_return back.has_value() && *back == m;
    };
    // (A fault closes the honest connection at once; the bound only keeps a hang from stalling the run.)
    if (rt.run(echo(honest, message), 120s)) ++whole;
    took.add(Clock::now() - t0);
    honest->close();
  }
  return whole;
}

// Squatters: admitted WebSocket peers that each send the 16-byte header of a
// message declaring `declared` bytes and nothing after it, ever. Then an
// honest peer from another address sends itself a message of `honest` bytes
// at full speed, three times, each time from a fresh connection. Declared,
// the squatters' messages leave the inbound budget (128 MiB) less room than
// the honest message takes, and each is smaller than it.
struct Squat {
  const char* name;
  int squatters;
  std::uint32_t declared;
  std::uint32_t honest;
};
const Squat kSquats[] = {
    {"16 squatters of 16 MiB less 64 KiB, a 16 MiB message", 16, (16u << 20) - (64u << 10), 16u << 20},
    {"256 squatters of 1 MiB, a 2 MiB message", 256, 1u << 20, 2u << 20},
    {"4,090 squatters of 65,600 bytes, a 256 KiB message", 4090, 65600, 256u << 10},
};

// The honest message arrives whole each time: bytes that a squatter's
// header only announces hold nothing of the budget.
TEST_F(RunningProgram, SharesHeadersThatOnlyAnnounceAMessageHoldNothing) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  support::TestRuntime rt({.threads = 2});
  int block = 1;
  for (const auto& c : kSquats) {
    SCOPED_TRACE(c.name);
    auto squatters = join_many(rt, c.squatters, block++);
    int joined = 0;
    for (const auto& s : squatters) {
      if (!s) continue;
      ++joined;
      const std::string header = call_of_size(s->tev_id(), s->tev_id(), c.declared).substr(0, tevrpc::TevRpcHdr::kLen);
      ASSERT_TRUE(rt.run(s->send(header)));
    }
    ASSERT_EQ(joined, c.squatters);
    Latencies took;
    const int whole = honest_whole_three_times(rt, c.honest, took);
    std::printf("%s: the honest message arrived whole %d of 3 times (%s)\n", c.name, whole, took.summary().c_str());
    EXPECT_EQ(whole, 3);
    for (auto& s : squatters) s->close();
  }
}

// Half-senders: admitted WebSocket peers, `from` addresses `each` connections
// per address, that each send the first `sent` bytes of a message declaring
// `declared` bytes, then nothing more, ever, and keep their connections
// open. Every byte that arrived of an unfinished message counts in the
// inbound budget, whatever the message's size, and a message that stops
// arriving ends after the router's bound (10 s): the half-senders are
// closed, the server's memory stays bounded meanwhile, and an honest peer
// of another address then sends itself a 16 MiB message whole, three times.
struct HalfSend {
  const char* name;
  int from;
  int each;
  std::size_t sent;
  std::uint32_t declared;
};
const HalfSend kHalfSends[] = {
    {"one address, small messages: 65,000 bytes of 65,536", 1, full_sizes() ? 10'000 : 500, 65'000, 65'536},
    {"64 addresses, one large message each: 4 MiB of 16 MiB", 64, 1, 4u << 20, 16u << 20},
};

TEST_F(RunningProgram, SharesUnfinishedMessagesHoldTheBudgetAndEndOnceTheyStop) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  const int pid = program_->pid();
  support::TestRuntime rt({.threads = 2});
  int block = 10;
  for (const auto& c : kHalfSends) {
    ++block;
    SCOPED_TRACE(c.name);
    const long rss_before = resident_mib(pid).first;
    std::vector<std::shared_ptr<WsWire>> senders;
    for (int a = 0; a < c.from; ++a) {
      auto joined = join_many(rt, c.each, [&](int) { return loopback(block, a); });
      for (auto& w : joined) {
        ASSERT_NE(w, nullptr);
        senders.push_back(std::move(w));
      }
    }
    const long rss_joined = resident_mib(pid).first;
    // The same head for all (its source never matters: the message never ends).
    const std::string part =
        call_of_size(senders.front()->tev_id(), senders.front()->tev_id(), c.declared).substr(0, c.sent);
    const auto t0 = Clock::now();
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<void>> watched;
    for (auto& w : senders) {
      // (Once the budget is full the router closes some of them: a send may fail.)
      (void)rt.run(w->send(part), 60s);
      auto wait_end = [](std::shared_ptr<WsWire> w, std::shared_ptr<std::atomic<int>> ended) -> net::awaitable<void> {
        auto ending = w->ends();
        if (co_await std::move(ending)) ++*ended;
      };
      watched.push_back(net::co_spawn(rt.executor(), wait_end(w, ended), net::use_future));
    }
    const auto sent_took = Clock::now() - t0;
    const long rss_sent = resident_mib(pid).first;
    const int ended_sent = ended->load();
    long rss_peak = rss_sent;
    while (ended->load() < static_cast<int>(senders.size()) && Clock::now() - t0 < 60s) {
      rss_peak = std::max(rss_peak, resident_mib(pid).first);
      std::this_thread::sleep_for(100ms);
    }
    const auto all_ended = Clock::now() - t0;
    Latencies took;
    const int whole = honest_whole_three_times(rt, 16u << 20, took);
    std::printf(
        "%s: the server's memory %ld MiB before, %ld MiB with %zu connections joined; they sent theirs in %.1f s "
        "(%ld MiB then, %d of them closed by then); all closed %.1f s after the first began, the memory %ld MiB at "
        "most meanwhile; then the honest 16 MiB message arrived whole %d of 3 times (%s)\n",
        c.name, rss_before, rss_joined, senders.size(), std::chrono::duration<double>(sent_took).count(), rss_sent,
        ended_sent, std::chrono::duration<double>(all_ended).count(), rss_peak, whole, took.summary().c_str());
    EXPECT_EQ(ended->load(), static_cast<int>(senders.size()));
    EXPECT_EQ(whole, 3);
    if (full_sizes()) {
      // 300 MB.
      EXPECT_LE(rss_peak - rss_before, 286) << "MiB";
    }
    for (auto& w : senders) w->close();
    for (auto& f : watched) f.wait();
  }
}

// The p99 bounds of another peer's answers under an attack: where the full
// sizes run (a Release build, by hand), 1 s for a call to "kiv" and 200 ms
// for a Resolve (the router's own answer). In CI, under sanitizers on cores
// shared with other tests, how fast is the machine's: there the bound is the
// 5 s time-out that a fault makes them wait for (the p99 is printed).
struct Bounds {
  std::chrono::milliseconds call = full_sizes() ? 1000ms : 5000ms;
  std::chrono::milliseconds resolve = full_sizes() ? 200ms : 5000ms;
};

// A WebSocket peer from `source`, joined; null when it could not join.
std::shared_ptr<WsWire> joined(support::TestRuntime& rt, const std::string& source, int receive_buffer = 0) {
  auto w = std::make_shared<WsWire>(rt.executor());
  w->receive_buffer(receive_buffer);
  return rt.run(w->join(source, "127.0.0.1", kRouterPort)) ? w : nullptr;
}

// Peer A sends 200,000 Calls of 24 bytes (20,000 in the brief form) to peer
// B at once, while B does not read for 3 s; then B reads. What waits for B is charged to A, which sent
// it: B is not closed and gets every Call once it reads, also with a
// receive buffer of 8 KiB (the router then keeps more of the burst), and A
// is served all along.
TEST_F(RunningProgram, SharesABurstForAReceiverIsChargedToItsSender) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  support::TestRuntime rt({.threads = 2});
  static const int kBurst = full_sizes() ? 200'000 : 20'000;
  constexpr int kPerFrame = 1'000;
  for (int receive_buffer : {0, 8192}) {
    SCOPED_TRACE(receive_buffer);
    auto a = joined(rt, "127.1.0.1");
    auto b = joined(rt, "127.1.0.2", receive_buffer);
    ASSERT_TRUE(a && b);
    const auto t0 = Clock::now();
    auto burst = [](std::shared_ptr<WsWire> a, std::uint32_t to) -> net::awaitable<bool> {
      for (int sent = 0; sent < kBurst; sent += kPerFrame) {
        std::string frame;
        for (int i = 0; i < kPerFrame; ++i) frame += call_of_size(a->tev_id(), to, 24);
        auto sending = a->send(frame);
        const bool ok = co_await std::move(sending);
        if (!ok) co_return false;
      }
      co_return true;
    };
    const bool burst_sent = rt.run(burst(a, b->tev_id()), 60s);
    const auto burst_took = Clock::now() - t0;
    // A is served: a Call to itself comes back, once the router has taken
    // the whole burst (it takes one connection's messages in order).
    const std::string mark = call_of_size(a->tev_id(), a->tev_id(), 64, 'm');
    auto echo = [](std::shared_ptr<WsWire> a, std::string m) -> net::awaitable<bool> {
      auto sending = a->send(m);
      if (!co_await std::move(sending)) co_return false;
      for (;;) {
        auto reading = a->next_message();
        auto back = co_await std::move(reading);
        if (!back) co_return false;
        if (*back == m) co_return true;
      }
    };
    const bool a_served = rt.run(echo(a, mark), 60s);
    // B's pause, as the attack has it, and at least until the router took the burst.
    std::this_thread::sleep_until(t0 + 3s);
    // B reads as fast as its socket gives.
    auto read_all = [](std::shared_ptr<WsWire> b) -> net::awaitable<int> {
      auto counting = b->count_messages(kBurst);
      co_return co_await std::move(counting);
    };
    const int got = rt.run(read_all(b), 120s);
    std::printf(
        "a burst of %d Calls of 24 bytes (sent in %.0f ms) for a peer with receive buffer %d: it read %d of them; "
        "the sender %s\n",
        kBurst, std::chrono::duration<double, std::milli>(burst_took).count(), receive_buffer, got,
        a_served ? "is served" : "is not served");
    EXPECT_TRUE(burst_sent);
    EXPECT_EQ(got, kBurst);
    EXPECT_TRUE(a_served);
    a->close();
    b->close();
  }
}

// Squatters of the handshake slots: 16 sources (IPv4 addresses, or IPv6 /64s)
// each keep 64 connections that finish the WebSocket upgrade and send
// nothing, the 1,024 slots in all, each opened again as soon as the server
// closed it. An honest peer from a 17th source joins again and again
// (200 times; 40 in CI): it is admitted at least 95% of the times.
struct SlotSquat {
  const char* name;
  std::string (*squatter)(int source);
  const char* honest;
  const char* to;
};
const SlotSquat kSlotSquats[] = {
    {"16 IPv4 addresses", [](int k) { return fmt::format("127.20.{}.1", k); }, "127.0.0.1", "127.0.0.1"},
    {"16 IPv6 /64s", [](int k) { return fmt::format("fd00:70:{}::1", k); }, "fd00:90::1", "::1"},
};

TEST_F(RunningProgram, SharesHandshakeSlotsAreSharedOutBySource) {
  // "replace": the addresses of an earlier run in this namespace (a repeat) stay.
  ASSERT_TRUE(
      shell("for k in $(seq 0 15); do ip -6 addr replace fd00:70:$k::1/64 dev lo nodad || exit 1; done; "
            "ip -6 addr replace fd00:90::1/64 dev lo nodad"));
  router_listener_ = "ws://[::]:" + std::to_string(kRouterPort);
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  const int tries = full_sizes() ? 200 : 40;
  for (const auto& c : kSlotSquats) {
    SCOPED_TRACE(c.name);
    support::TestRuntime rt({.threads = 2});
    struct Squat {
      std::atomic<bool> stop{false};
      std::atomic<int> open{0};
      std::atomic<int> closed{0};
    };
    auto squat = std::make_shared<Squat>();
    // One squatter's connection, opened again once the server closed it
    // (after a pause when it was refused at once).
    auto keep_one = [](std::string source, std::string to, std::shared_ptr<Squat> s) -> net::awaitable<void> {
      auto ex = co_await net::this_coro::executor;
      while (!s->stop) {
        auto w = std::make_shared<WsWire>(ex);
        auto opening = w->open(source, to, kRouterPort);
        if (!co_await std::move(opening)) {
          net::steady_timer pause(ex, 100ms);
          co_await pause.async_wait(net::use_awaitable);
          continue;
        }
        ++s->open;
        auto ending = w->ends();
        co_await std::move(ending);
        --s->open;
        ++s->closed;
      }
    };
    for (int k = 0; k < 16; ++k) {
      for (int i = 0; i < 64; ++i) {
        net::co_spawn(rt.executor(), keep_one(c.squatter(k), c.to, squat), net::detached);
      }
    }
    const auto settle = Clock::now() + 60s;
    int squatting = 0;
    while ((squatting = squat->open.load()) < 1024 && Clock::now() < settle) std::this_thread::sleep_for(50ms);
    int admitted = 0;
    Latencies took;
    for (int i = 0; i < tries; ++i) {
      auto w = std::make_shared<WsWire>(rt.executor());
      const auto t0 = Clock::now();
      if (rt.run(within(w->join(c.honest, c.to, kRouterPort), 10s)).value_or(false)) ++admitted;
      took.add(Clock::now() - t0);
      w->close();
    }
    squat->stop = true;
    std::printf(
        "%s: %d squatters' connections open, %d closed by the server meanwhile; the honest peer was admitted %d of %d "
        "times (%s)\n",
        c.name, squatting, squat->closed.load(), admitted, tries, took.summary().c_str());
    EXPECT_EQ(squatting, 1024);
    EXPECT_GE(admitted * 100, tries * 95);
  }
}

// The program as a cluster's router on Redis, each of its Redis round trips
// 50 ms slower; 256 connections of one address each keep one Resolve
// outstanding. Another address's peers join (admission: a tev id in Redis)
// and resolve, one after the other (200 times; 40 in CI): the router's cache
// work is served in turns by source, so that each waits a turn, not behind
// the other address's backlog. Admission and Resolve: p99 within 2 s.
TEST_F(RunningProgram, SharesTheRoutersRedisWorkIsServedInTurnsBySource) {
  support::RedisServer redis;
  support::DelayingProxy slow(redis.port(), 50ms);
  support::NatsServer nats({"--user", router::cluster_test::kUser, "--pass", router::cluster_test::kPassword});
  ASSERT_TRUE(start_clustered(slow.host(), nats.port(), router::cluster_test::kUser, router::cluster_test::kPassword))
      << log_;
  program_->collect_output(1 << 20);
  support::TestRuntime rt({.threads = 2});
  auto flooders = join_many(rt, 256, [](int) { return std::string("127.6.0.1"); });
  for (const auto& f : flooders) ASSERT_NE(f, nullptr);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto resolved = std::make_shared<std::atomic<long>>(0);
  // Sends a Resolve of a name nobody holds and waits for its answer: true when it came.
  auto resolve_once = [](std::shared_ptr<WsWire> w) -> net::awaitable<bool> {
    tevrpc::TevRpcMessage r(tevrpc::TevRpcMessage::Resolve{
        {.src_id = w->tev_id(), .dst_id = w->router_id()},
        tevrpc::TevRpcResolveMsg{0, tevrpc::TevRpcIdentityMsg{tevrpc::TevRpcIdentityType::Upn, 0, "nobody"}}});
    r.set_header_lengths();
    auto sending = w->send_message(r);
    if (!co_await std::move(sending)) co_return false;
    for (;;) {
      auto reading = w->next_decoded();
      auto m = co_await std::move(reading);
      if (!m) co_return false;
      if (m->get_if<tevrpc::TevRpcMessage::Resolve>()) co_return true;
    }
  };
  auto keep_resolving = [resolve_once](std::shared_ptr<WsWire> w, std::shared_ptr<std::atomic<bool>> stop,
                                       std::shared_ptr<std::atomic<long>> resolved) -> net::awaitable<void> {
    while (!*stop) {
      auto once = resolve_once(w);
      if (!co_await std::move(once)) co_return;
      ++*resolved;
    }
  };
  for (auto& f : flooders) net::co_spawn(rt.executor(), keep_resolving(f, stop, resolved), net::detached);
  // Until the flood has filled the router's queue for Redis.
  std::this_thread::sleep_for(2s);
  const int tries = full_sizes() ? 200 : 40;
  Latencies admission, resolve;
  int failed = 0;
  for (int i = 0; i < tries; ++i) {
    auto w = std::make_shared<WsWire>(rt.executor());
    auto t0 = Clock::now();
    if (!rt.run(within(w->join("127.0.0.1", "127.0.0.1", kRouterPort), 20s)).value_or(false)) {
      ++failed;
      continue;
    }
    admission.add(Clock::now() - t0);
    t0 = Clock::now();
    if (!rt.run(within(resolve_once(w), 20s)).value_or(false)) ++failed;
    resolve.add(Clock::now() - t0);
    w->close();
  }
  *stop = true;
  std::printf(
      "256 connections of one address each with a Resolve outstanding (%ld answered), Redis 50 ms slower: another "
      "address's admission %s, its Resolve %s, %d failed\n",
      resolved->load(), admission.summary().c_str(), resolve.summary().c_str(), failed);
  EXPECT_EQ(failed, 0);
  EXPECT_LE(admission.p99(), 2s);
  EXPECT_LE(resolve.p99(), 2s);
}

// Peer A sends Results of 1 MiB nobody asked for, as fast as the router takes
// them, to peers B and C of other addresses: 100 to each (70 in CI), more
// than the outgoing queues' 128 MiB in all. B does not read for 6 s (3 s in
// CI), then reads at full speed; C reads steadily at 2 MiB/s (8 MiB/s in
// CI). What waits for them is charged to A, which sent it: neither is
// closed, each gets its Results in order, and each is served afterwards.
TEST_F(RunningProgram, SharesAnswersNobodyAskedForAreChargedToTheirSender) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  support::TestRuntime rt({.threads = 4});
  const int results = full_sizes() ? 100 : 70;
  const auto pause = full_sizes() ? 6s : 3s;
  const double steady_mib_per_second = full_sizes() ? 2 : 8;
  constexpr std::size_t kResult = 1u << 20;
  auto a = joined(rt, "127.2.0.1");
  auto b = joined(rt, "127.2.0.2");
  auto c = joined(rt, "127.2.0.3");
  ASSERT_TRUE(a && b && c);
  // The Results of A for each of `to`, in turn, call ids 0, 1, ...: how many went to each.
  auto send_results = [](std::shared_ptr<WsWire> a, std::vector<std::uint32_t> to, int n) -> net::awaitable<int> {
    int sent = 0;
    for (; sent < n; ++sent) {
      for (std::uint32_t dst : to) {
        std::string m;
        tevrpc::write_call_head(m, tevrpc::TevRpcMsgType::Result, tevrpc::kFlagResponse, a->tev_id(), dst,
                                tevrpc::TevRpcCallMsg{static_cast<std::uint32_t>(sent), 0, 0},
                                kResult - tevrpc::TevRpcHdr::kLen - tevrpc::TevRpcCallMsg::kLen);
        m.resize(kResult, 'r');
        auto sending = a->send(std::move(m));
        if (!co_await std::move(sending)) co_return sent;
      }
    }
    co_return sent;
  };
  // Reads until nothing came for 2 s, at most `rate` bytes a second (0: as
  // fast as it comes): how many Results came, in order, and whether the
  // connection stayed open.
  struct Read {
    int results = 0;
    bool in_order = true;
    bool open = true;
  };
  auto read_results = [](std::shared_ptr<WsWire> w, double rate) -> net::awaitable<Read> {
    Read r;
    const auto t0 = Clock::now();
    auto ex = co_await net::this_coro::executor;
    std::int64_t last = -1;
    for (;;) {
      auto reading = within(w->next_decoded(), 2s);
      auto m = co_await std::move(reading);
      if (!m) co_return r;  // nothing more came
      auto& got = *m;
      if (!got) {
        r.open = false;
        co_return r;
      }
      const auto* res = got->get_if<tevrpc::TevRpcMessage::Result>();
      if (res == nullptr) continue;
      if (static_cast<std::int64_t>(res->msg.call_id) <= last) r.in_order = false;
      last = res->msg.call_id;
      ++r.results;
      if (rate > 0) {
        net::steady_timer until(ex, t0 + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(r.results * kResult / rate)));
        co_await until.async_wait(net::use_awaitable);
      }
    }
  };
  auto to_both = net::co_spawn(rt.executor(), send_results(a, {b->tev_id(), c->tev_id()}, results), net::use_future);
  auto c_read = net::co_spawn(rt.executor(), read_results(c, steady_mib_per_second * (1 << 20)), net::use_future);
  std::this_thread::sleep_for(pause);
  auto b_read = net::co_spawn(rt.executor(), read_results(b, 0), net::use_future);
  ASSERT_EQ(to_both.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(b_read.wait_for(180s), std::future_status::ready);
  ASSERT_EQ(c_read.wait_for(180s), std::future_status::ready);
  const int sent = to_both.get();
  const Read got_b = b_read.get(), got_c = c_read.get();
  // Each is served: a Call to itself comes back.
  auto echo = [](std::shared_ptr<WsWire> w) -> net::awaitable<bool> {
    const std::string m = call_of_size(w->tev_id(), w->tev_id(), 64, 'e');
    auto sending = w->send(m);
    if (!co_await std::move(sending)) co_return false;
    auto reading = w->next_message();
    auto back = co_await std::move(reading);
    co_return back.has_value() && *back == m;
  };
  const bool b_served = got_b.open && rt.run(echo(b), 20s);
  const bool c_served = got_c.open && rt.run(echo(c), 20s);
  std::printf(
      "A sent %d Results of 1 MiB to each; B (paused %lld s) read %d, %s; C (steady) read %d, %s; A's connection %s\n",
      sent, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()), got_b.results,
      b_served ? "served after" : "closed", got_c.results, c_served ? "served after" : "closed",
      rt.run(within(a->ends(), 2s)).value_or(false) ? "was closed" : "stayed");
  EXPECT_TRUE(got_b.open && got_c.open);
  EXPECT_TRUE(got_b.in_order && got_c.in_order);
  EXPECT_GT(got_b.results, 0);
  EXPECT_GT(got_c.results, 0);
  EXPECT_TRUE(b_served && c_served);
  if (HasFailure()) std::printf("The program's output:\n%s\n", program_->read_all(0ms).c_str());
}

// What the attackers of "kiv" need: its tev id, the KivServer definition
// that a Bind lists, and a Handshake call of `src` to it.
struct KivTarget {
  explicit KivTarget(const KivPeer& other) : id(other.bind->remote_id), iface(other.bind->iface->to_iface_def(false)) {
    fields = tevrpc::TevRpcCallMsg{0, other.bind->iface->wire_id, 0};
    for (const auto& p : other.bind->iface->procs) {
      if (p.local_id == tev::kiv_server_iface::kHandshake) fields.proc_id = p.wire_id;
      if (p.local_id == tev::kiv_server_iface::kGetId) get_id_proc = p.wire_id;
      if (p.local_id == tev::kiv_server_iface::kSessionGetIceServers) ice_servers_proc = p.wire_id;
    }
  }
  // A GetId call from `src` asking for a new identity, call id `call_id`.
  std::string new_identity(std::uint32_t src, std::uint32_t call_id) const {
    const std::string args = tev::msgpack::Writer().array(2).str("").bin("").bytes();
    std::string out;
    tevrpc::write_call_head(out, tevrpc::TevRpcMsgType::Call, 0, src, id,
                            tevrpc::TevRpcCallMsg{call_id, fields.iface_id, get_id_proc}, args.size());
    out += args;
    return out;
  }
  // A SessionGetIceServers call from `src`, call id `call_id`.
  std::string ice_servers(std::uint32_t src, std::uint32_t call_id) const {
    const std::string args = tev::msgpack::Writer().array(1).u32(0).bytes();
    std::string out;
    tevrpc::write_call_head(out, tevrpc::TevRpcMsgType::Call, 0, src, id,
                            tevrpc::TevRpcCallMsg{call_id, fields.iface_id, ice_servers_proc}, args.size());
    out += args;
    return out;
  }
  // `n` Handshake calls from `src`, encoded back to back, call ids from `first_id`.
  std::string handshakes(std::uint32_t src, int n, std::uint32_t first_id = 0) const {
    const std::string hello = tev::msgpack::Writer().array(2).u32(1).u32(0).bytes();
    std::string out;
    auto f = fields;
    for (int i = 0; i < n; ++i) {
      f.call_id = first_id + static_cast<std::uint32_t>(i);
      tevrpc::write_call_head(out, tevrpc::TevRpcMsgType::Call, 0, src, id, f, hello.size());
      out += hello;
    }
    return out;
  }
  std::uint32_t id;
  tevrpc::TevRpcIfaceDef iface;
  tevrpc::TevRpcCallMsg fields;
  std::uint16_t get_id_proc = 0;
  std::uint16_t ice_servers_proc = 0;
};

// Binds KivServer of "kiv" for `w`: the Bind, then its answer.
net::awaitable<bool> bind_kiv(std::shared_ptr<WsWire> w, const KivTarget& kiv) {
  tevrpc::TevRpcMessage bind(
      tevrpc::TevRpcMessage::Bind{{.src_id = w->tev_id(), .dst_id = kiv.id}, tevrpc::TevRpcBindMsg{{kiv.iface}}});
  bind.set_header_lengths();
  auto sending = w->send_message(bind);
  if (!co_await std::move(sending)) co_return false;
  for (;;) {
    auto reading = w->next_decoded();
    auto m = co_await std::move(reading);
    if (!m) co_return false;
    if (const auto* b = m->get_if<tevrpc::TevRpcMessage::Bind>(); b && b->hdr.is_response()) {
      co_return (b->hdr.flags & tevrpc::kFlagFailure) == 0;
    }
  }
}

// Another peer on "kiv": bound to KivServer, with an identity of its own.
struct OtherOnKiv {
  support::TestRuntime peers{support::TestRuntime::Options{.threads = 2}};
  KivPeer other;
  GetIdAnswer identity;
  bool join() {
    if (!peers.run(join_and_bind(peers.executor(), kRouter, other))) return false;
    identity = peers.run(get_id(other, "", ""));
    return identity.code == 0;
  }
};

// The other peer's Handshake, GetId and Resolve of "kiv", one after the
// other, until `until`.
struct Served {
  Watch calls;
  Latencies resolve;
};
void serve_other_until(support::TestRuntime& rt, KivPeer& other, const GetIdAnswer& identity, Clock::time_point until,
                       int pid, Served& s) {
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    auto found = rt.run(other.handle->resolve_async("kiv", 5s), 20s);
    s.resolve.add(Clock::now() - t0);
    if (!found) ++s.calls.failed;
    auto hello_started = Clock::now();
    auto hello = rt.run(handshake(other), 20s);
    s.calls.handshake.add(Clock::now() - hello_started);
    if (!hello) ++s.calls.failed;
    const auto id_started = Clock::now();
    auto again = rt.run(get_id(other, identity.identity, identity.token), 20s);
    s.calls.get_id.add(Clock::now() - id_started);
    if (again.code != 0) ++s.calls.failed;
    s.calls.rss_peak = std::max(s.calls.rss_peak, resident_mib(pid).first);
    std::this_thread::sleep_for(10ms);
  }
}

// Callers from one address each bind KivServer and write 100 Handshake calls
// at once (2,000 and 5,000 of them; 200 in CI), then never read; later
// they all leave. The callers share one turn at "kiv" with every other
// source: another peer's Handshake and GetId are answered within 1 s and
// its Resolve (the router's own answer) within 200 ms (p99) while they wait
// and after they left (in CI: Bounds), the router sees them leave at once
// (within 2 s), and the server's memory comes back within 50 MB of its
// start (in CI of what it held with the callers connected: a sanitizer
// build keeps the memory the connections themselves took).
TEST_F(RunningProgram, SharesCallersOfOneAddressShareOneTurnAtKiv) {
  ASSERT_TRUE(start_on_own_services(support::measured_memory_env())) << log_;
  program_->collect_output(1 << 20);
  const int pid = program_->pid();
  OtherOnKiv on_kiv;
  ASSERT_TRUE(on_kiv.join()) << on_kiv.identity.error;
  auto& [peers, other, identity] = on_kiv;
  const KivTarget kiv(other);
  const std::vector<int> sizes = full_sizes() ? std::vector<int>{2'000, 5'000} : std::vector<int>{200};
  const auto flood = full_sizes() ? 20s : flood_seconds();
  const auto after_flood = full_sizes() ? 10s : 2s;
  const Bounds bounds;
  for (const int n : sizes) {
    SCOPED_TRACE(n);
    support::TestRuntime attackers({.threads = 2});
    const long rss_start = resident_mib(pid).first;
    const long peers_before = connected_peers();
    const ServerUse use(pid);
    // The callers join from one address and bind, 32 at a time (its
    // handshakes under way stay few); then each writes its calls at once.
    std::vector<std::shared_ptr<WsWire>> callers;
    for (int first = 0; first < n; first += 32) {
      std::vector<std::future<bool>> joins;
      for (int i = first; i < std::min(n, first + 32); ++i) {
        auto w = std::make_shared<WsWire>(attackers.executor());
        callers.push_back(w);
        auto bound = [](std::shared_ptr<WsWire> w, const KivTarget& kiv) -> net::awaitable<bool> {
          auto joining = w->join("127.2.0.1", "127.0.0.1", kRouterPort);
          if (!co_await std::move(joining)) co_return false;
          auto binding = bind_kiv(w, kiv);
          co_return co_await std::move(binding);
        };
        joins.push_back(net::co_spawn(attackers.executor(), bound(w, kiv), net::use_future));
      }
      for (auto& j : joins) ASSERT_EQ(j.wait_for(60s), std::future_status::ready);
      for (auto& j : joins) ASSERT_TRUE(j.get());
    }
    const long rss_joined = resident_mib(pid).first;
    const auto joined_after = use.text();
    for (auto& w : callers) ASSERT_TRUE(attackers.run(w->send(kiv.handshakes(w->tev_id(), 100))));
    Served during;
    serve_other_until(peers, other, identity, Clock::now() + flood, pid, during);
    // They all leave.
    for (auto& c : callers) c->close();
    const auto left = Clock::now();
    Clock::duration seen_gone = 60s;
    while (Clock::now() - left < 60s) {
      if (connected_peers() <= peers_before) {
        seen_gone = Clock::now() - left;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    Served after;
    serve_other_until(peers, other, identity, Clock::now() + after_flood, pid, after);
    // The server's memory comes back (10 s at the most).
    const long rss_base = full_sizes() ? rss_start : rss_joined;
    const long rss_after = resident_once_settled(pid, rss_base);
    std::printf(
        "%d callers of one address with 100 Handshake calls each (joined in %s): other peer's Handshake %s, GetId %s, "
        "Resolve %s while they wait; after they left: Handshake %s, GetId %s, Resolve %s; %d failed; the router saw "
        "them gone after %.0f ms; server %s; RSS at the start %ld MiB, with the callers joined %ld MiB, peak %ld "
        "MiB, after %ld MiB\n",
        n, joined_after.c_str(), during.calls.handshake.summary().c_str(), during.calls.get_id.summary().c_str(),
        during.resolve.summary().c_str(), after.calls.handshake.summary().c_str(), after.calls.get_id.summary().c_str(),
        after.resolve.summary().c_str(), during.calls.failed + after.calls.failed,
        std::chrono::duration<double, std::milli>(seen_gone).count(), use.text().c_str(), rss_start, rss_joined,
        std::max(during.calls.rss_peak, after.calls.rss_peak), rss_after);
    EXPECT_EQ(during.calls.failed + after.calls.failed, 0);
    for (const Served* s : {&during, &after}) {
      EXPECT_LE(s->calls.handshake.p99(), bounds.call);
      EXPECT_LE(s->calls.get_id.p99(), bounds.call);
      EXPECT_LE(s->resolve.p99(), bounds.resolve);
    }
    // Each leaving peer is seen gone once its connection's end is read; one
    // the router missed would stay until a time-out of its own (the least of
    // them, a stalled message's, is 10 s) or for good.
    EXPECT_LT(seen_gone, 10s);
    EXPECT_LT(rss_after - rss_base, 50) << "MiB";
  }
}

// Connections of one address bound to "kiv" each keep 16 calls in flight
// that are database work at "kiv": GetId asking for a new identity (past the
// address's quota they are answered Unavailable, but each is database work),
// 256 of them (4,096 calls, what "kiv" serves at once) and 16 of them; or
// SessionGetIceServers, each an exchange of 100 ms with the ICE provider, 256
// of them. Another address's peer calls GetId presenting its own identity,
// one after the other (330 times; 50 in CI): its calls take their places and
// their database work in their source's turn. At least 99% are confirmed
// (none answered "failed"), p99 within 1 s (in CI: each within its own
// time-out).
struct DatabaseFlood {
  const char* name;
  int connections;
  // The flood's calls: from a connection, with a call id.
  std::string (KivTarget::*call)(std::uint32_t, std::uint32_t) const;
};
const DatabaseFlood kDatabaseFloods[] = {
    {"256 connections calling GetId", 256, &KivTarget::new_identity},
    {"16 connections calling GetId", 16, &KivTarget::new_identity},
    {"256 connections calling SessionGetIceServers", 256, &KivTarget::ice_servers},
};

TEST_F(RunningProgram, SharesKivsPlacesAndDatabaseWorkAreServedBySource) {
  support::XirsysStub provider;
  provider.program("PUT", support::XirsysStub::kTurnPath,
                   {.status = 200, .body = support::XirsysStub::kDefaultDocument, .delay = 100ms});
  ASSERT_TRUE(start_on_own_services(
      {"XIRSYS_ID=flood", "XIRSYS_SECRET=flood-secret", "XIRSYS_URL=" + provider.base_url()}))
      << log_;
  program_->collect_output(1 << 20);
  OtherOnKiv on_kiv;
  ASSERT_TRUE(on_kiv.join()) << on_kiv.identity.error;
  auto& [peers, other, identity] = on_kiv;
  const KivTarget kiv(other);
  const int tries = full_sizes() ? 330 : 50;
  const Bounds bounds;
  int block = 0;
  for (const auto& c : kDatabaseFloods) {
    SCOPED_TRACE(c.name);
    support::TestRuntime rt({.threads = 2});
    const std::string address = fmt::format("127.7.{}.1", block++);
    auto flooders = join_many(rt, c.connections, [&](int) { return address; });
    for (auto& f : flooders) {
      ASSERT_NE(f, nullptr);
      ASSERT_TRUE(rt.run(bind_kiv(f, kiv)));
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<std::atomic<long>>(0);
    // Keeps 16 calls in flight: one more for each answer.
    auto keep_16 = [](std::shared_ptr<WsWire> w, const KivTarget& kiv, DatabaseFlood c,
                      std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<std::atomic<long>> answered) -> net::awaitable<void> {
      std::string first;
      for (std::uint32_t i = 0; i < 16; ++i) first += (kiv.*c.call)(w->tev_id(), i);
      auto sending = w->send(first);
      if (!co_await std::move(sending)) co_return;
      for (std::uint32_t next = 16; !*stop; ++next) {
        auto reading = w->next_decoded();
        auto m = co_await std::move(reading);
        if (!m) co_return;
        if (!m->get_if<tevrpc::TevRpcMessage::Result>()) continue;
        ++*answered;
        auto more = w->send((kiv.*c.call)(w->tev_id(), next));
        if (!co_await std::move(more)) co_return;
      }
    };
    for (auto& f : flooders) net::co_spawn(rt.executor(), keep_16(f, kiv, c, stop, answered), net::detached);
    std::this_thread::sleep_for(2s);  // until their calls fill what "kiv" serves at once
    Latencies took;
    int confirmed = 0, failed = 0, unavailable = 0;
    std::string first_error;  // of the calls unavailable or unanswered
    for (int i = 0; i < tries; ++i) {
      const auto t0 = Clock::now();
      auto again = peers.run(get_id(other, identity.identity, identity.token), 20s);
      took.add(Clock::now() - t0);
      if (again.code == 0 && again.identity == identity.identity) {
        ++confirmed;
      } else if (again.code > 0) {
        ++failed;  // an answer, but not the identity: "failed"
      } else {
        if (unavailable++ == 0) first_error = again.error;
      }
    }
    *stop = true;
    std::printf(
        "%s of one address, 16 calls each in flight (%ld answered): another address's GetId %s; %d of %d "
        "confirmed, %d failed, %d unavailable or unanswered (%s)\n",
        c.name, answered->load(), took.summary().c_str(), confirmed, tries, failed, unavailable, first_error.c_str());
    EXPECT_GE(confirmed * 100, tries * 99);
    EXPECT_EQ(failed, 0);
    // (In CI, on shared cores under sanitizers, a call that is not answered
    // within its own 15 s counts as not confirmed.)
    if (full_sizes()) {
      EXPECT_LE(took.p99(), bounds.call);
    }
    for (auto& f : flooders) f->close();
  }
}

// One connection floods "kiv" with Handshake calls as fast as the router
// takes them and never reads; a peer of the same address calls Handshake 500
// times one after the other while it floods (for 20 s; 5 s in CI) and 500
// times after it stopped. Within the source, the connection holding the
// most gives way: every call of the other peer is answered, none refused
// for its source's share.
TEST_F(RunningProgram, SharesWithinASourceTheFlooderGivesWay) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  OtherOnKiv on_kiv;
  ASSERT_TRUE(on_kiv.join()) << on_kiv.identity.error;
  const KivTarget kiv(on_kiv.other);
  support::TestRuntime rt({.threads = 2});
  auto flooder = joined(rt, "127.3.0.1");
  auto honest = joined(rt, "127.3.0.1");
  ASSERT_TRUE(flooder && honest);
  ASSERT_TRUE(rt.run(bind_kiv(flooder, kiv)));
  ASSERT_TRUE(rt.run(bind_kiv(honest, kiv)));
  const auto flood_for = full_sizes() ? 20s : 5s;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto flood = [](std::shared_ptr<WsWire> w, std::string burst,
                  std::shared_ptr<std::atomic<bool>> stop) -> net::awaitable<long> {
    long sent = 0;
    while (!*stop) {
      auto sending = w->send(burst);
      if (!co_await std::move(sending)) break;
      sent += 256;
    }
    co_return sent;
  };
  auto flooding =
      net::co_spawn(rt.executor(), flood(flooder, kiv.handshakes(flooder->tev_id(), 256), stop), net::use_future);
  // One Handshake call of the honest peer and its answer: true when it was answered without failure.
  auto call_once = [](std::shared_ptr<WsWire> w, std::string call, std::uint32_t id) -> net::awaitable<bool> {
    auto sending = w->send(std::move(call));
    if (!co_await std::move(sending)) co_return false;
    for (;;) {
      auto reading = w->next_decoded();
      auto m = co_await std::move(reading);
      if (!m) co_return false;
      const auto* r = m->get_if<tevrpc::TevRpcMessage::Result>();
      if (r != nullptr && r->msg.call_id == id) co_return (r->hdr.flags & tevrpc::kFlagFailure) == 0;
    }
  };
  struct Stretch {
    int answered = 0;
    Latencies took;
  };
  auto calls = [&](Stretch& s, Clock::time_point until, int first_id) {
    for (int i = 0; i < 500; ++i) {
      const auto id = static_cast<std::uint32_t>(first_id + i);
      const auto t0 = Clock::now();
      if (rt.run(within(call_once(honest, kiv.handshakes(honest->tev_id(), 1, id), id), 5s), 10s).value_or(false)) {
        ++s.answered;
      }
      s.took.add(Clock::now() - t0);
      if (Clock::now() < until) {
        const auto left = until - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left / std::max(1, 499 - i), 100ms));
      }
    }
  };
  Stretch during, after;
  calls(during, Clock::now() + flood_for, 0);
  *stop = true;
  const long flooded = flooding.wait_for(30s) == std::future_status::ready ? flooding.get() : -1;
  calls(after, Clock::now() + 10s, 1000);
  std::printf(
      "one connection flooded %ld Handshake calls; the other peer of its address: %d of 500 answered during the "
      "flood (%s), %d of 500 after (%s); the flooder %s\n",
      flooded, during.answered, during.took.summary().c_str(), after.answered, after.took.summary().c_str(),
      rt.run(within(flooder->ends(), 2s)).value_or(false) ? "was closed" : "stayed");
  EXPECT_EQ(during.answered, 500);
  EXPECT_EQ(after.answered, 500);
}

// 1,500 peers behind one address (300 in CI), nobody else connected, join
// 200 at once: the server being far from full, none is closed for its
// address's count.
TEST_F(RunningProgram, SharesManyPeersBehindOneAddressJoinAtOnce) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  support::TestRuntime rt({.threads = 2});
  const int n = full_sizes() ? 1'500 : 300;
  const auto t0 = Clock::now();
  auto peers = join_many(
      rt, n, [](int) { return std::string("127.4.0.1"); }, 200);
  const auto took = Clock::now() - t0;
  int joined = 0;
  for (const auto& p : peers) joined += p != nullptr;
  std::printf("%d peers of one address, 200 at once: %d joined in %.1f s\n", n, joined,
              std::chrono::duration<double>(took).count());
  EXPECT_EQ(joined, n);
}

// Each of `flooders` (bound to "kiv") sends a Bind of 16 interfaces (the
// KivServer it holds and 15 more) and an Unbind of 16 contexts that do not
// exist, again and again until `until`, and drops the answers: the
// futures of its sending and of its reading (which ends with its connection).
std::vector<std::future<void>> flood_binds(support::TestRuntime& rt,
                                           const std::vector<std::shared_ptr<WsWire>>& flooders, const KivTarget& kiv,
                                           Clock::time_point until, std::atomic<long>& frames,
                                           std::atomic<long>& answers) {
  std::vector<std::future<void>> running;
  for (const auto& f : flooders) {
    std::vector<std::uint16_t> ids{kiv.iface.id};
    for (std::uint16_t id = 901; ids.size() < 16; ++id) ids.push_back(id);
    std::string frame;
    EXPECT_TRUE(bind_of(f->tev_id(), kiv.id, ids).write_to(frame));
    tevrpc::TevRpcMessage::Unbind unbind{{.src_id = f->tev_id(), .dst_id = kiv.id}, {}};
    for (std::uint16_t id = 1001; id < 1017; ++id) {
      unbind.msg.ifaces.push_back(tevrpc::TevRpcIfaceDef{id, tevrpc::kDefFlagNoProcs, {}, {}});
    }
    tevrpc::TevRpcMessage u(std::move(unbind));
    u.set_header_lengths();
    EXPECT_TRUE(u.write_to(frame));
    auto loop = [](std::shared_ptr<WsWire> f, std::string frame, Clock::time_point until,
                   std::atomic<long>& frames) -> net::awaitable<void> {
      while (Clock::now() < until) {
        auto sending = f->send(frame);
        if (!co_await std::move(sending)) co_return;
        ++frames;
      }
    };
    auto drop = [](std::shared_ptr<WsWire> f, std::atomic<long>& answers) -> net::awaitable<void> {
      for (;;) {
        auto reading = f->next_message();
        if (!co_await std::move(reading)) co_return;
        ++answers;
      }
    };
    running.push_back(net::co_spawn(rt.executor(), loop(f, std::move(frame), until, frames), net::use_future));
    running.push_back(net::co_spawn(rt.executor(), drop(f, answers), net::use_future));
  }
  return running;
}

// Peers bound to "kiv" (32, from one address; 8 in CI) send it, as fast as it takes
// them, a Bind of 16 interfaces and an Unbind of 16 contexts that do not
// exist, again and again, and drop the answers. Their Binds and Unbinds are
// served in their source's turn, and the router's bookkeeping of the
// answers holds up no answer to others: another peer's Handshake and GetId
// are answered within 1 s (p99; in CI: Bounds), and the server's memory
// comes back once the flood stops.
TEST_F(RunningProgram, SharesBindFloodsHoldUpNoOtherAnswerOfKiv) {
  ASSERT_TRUE(start_on_own_services(support::measured_memory_env())) << log_;
  program_->collect_output(1 << 20);
  const int pid = program_->pid();
  OtherOnKiv on_kiv;
  ASSERT_TRUE(on_kiv.join()) << on_kiv.identity.error;
  auto& [peers, other, identity] = on_kiv;
  const KivTarget kiv(other);
  const int kFlooders = full_sizes() ? 32 : 8;
  const auto flood = full_sizes() ? 10s : flood_seconds();
  support::TestRuntime flooding({.threads = 2});
  std::vector<std::shared_ptr<WsWire>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_shared<WsWire>(flooding.executor()));
    ASSERT_TRUE(flooding.run(flooders.back()->join("127.3.0.1", "127.0.0.1", kRouterPort)));
    ASSERT_TRUE(flooding.run(bind_kiv(flooders.back(), kiv)));
  }
  const long rss_start = resident_mib(pid).first;
  std::atomic<long> frames{0};
  std::atomic<long> answers{0};
  const ServerUse use(pid);
  const auto until = Clock::now() + flood;
  auto running = flood_binds(flooding, flooders, kiv, until, frames, answers);
  Served during;
  serve_other_until(peers, other, identity, until, pid, during);
  const auto used = use.text();
  for (auto& f : flooders) f->close();
  for (auto& r : running) ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
  const long rss_after = resident_once_settled(pid, rss_start);
  std::printf(
      "%d peers flooding \"kiv\" with Binds and Unbinds of 16 (%ld frames, %ld answers): other peer's Handshake %s, "
      "GetId %s; %d failed; server %s; RSS at the start %ld MiB, peak %ld MiB, after %ld MiB\n",
      kFlooders, frames.load(), answers.load(), during.calls.handshake.summary().c_str(),
      during.calls.get_id.summary().c_str(), during.calls.failed, used.c_str(), rss_start, during.calls.rss_peak,
      rss_after);
  EXPECT_EQ(during.calls.failed, 0);
  EXPECT_LE(during.calls.handshake.p99(), Bounds().call);
  EXPECT_LE(during.calls.get_id.p99(), Bounds().call);
  // The full sizes run a build without a sanitizer, whose memory goes back to
  // the system. A sanitizer's allocator keeps what it freed: in CI the bound
  // is what the router and the server's peer may hold for the flood (16 MiB
  // waiting for the peer, 16 MiB read ahead by it, 128 MiB queued for the
  // flooders), with the sanitizer's own keep, whatever the machine's speed.
  EXPECT_LT(rss_after - rss_start, full_sizes() ? 50 : 256) << "MiB";
}

// An integer reply of the program's Redis to `args` (-1: none).
long redis_int(const support::RedisServer& redis, const std::vector<std::string>& args) {
  const std::string line = redis.command(args);
  return line.size() > 1 && line[0] == ':' ? std::atol(line.c_str() + 1) : -1;
}

// The bind contexts in the program's Redis: whether `client`'s context with
// "kiv" is in its collection, the entries of the collection of `id`, and the
// collections in all.
bool kiv_context_in_redis(const support::RedisServer& redis, std::uint32_t client, const KivTarget& kiv) {
  return redis_int(redis, {"SISMEMBER", fmt::format("rpc_bind_context{}", client),
                           fmt::format("{}:{}:{}", client, kiv.id, kiv.iface.id)}) == 1;
}
long contexts_of(const support::RedisServer& redis, std::uint32_t id) {
  return redis_int(redis, {"SCARD", fmt::format("rpc_bind_context{}", id)});
}
long bind_collections(const support::RedisServer& redis) {
  return redis_int(redis, {"EVAL", "return #redis.call('KEYS', 'rpc_bind_context*')", "0"});
}

// Waits until the router has let go of the peers that left (its connected
// peers and its tev ids allocated in Redis back to `peers` and `ids`);
// how long it took, or nullopt after 120 s (a hang: the router's own bounds
// are far shorter).
std::optional<Clock::duration> let_go(const support::RedisServer& redis, long peers, long ids) {
  const auto start = Clock::now();
  while (Clock::now() - start < 120s) {
    if (connected_peers() <= peers && redis_int(redis, {"SCARD", "allocated_tev_id"}) <= ids) {
      return Clock::now() - start;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The program as a cluster's router on Redis. The router's bookkeeping of
// "kiv"'s Bind answers is done before each answer reaches its client, and
// nothing of a peer that left stays in Redis:
// - under a flood of Binds and Unbinds of 16 from 32 peers of one address
//   (8 in CI), 20 peers of another address bind KivServer one after the
//   other: each finds its context in Redis when its answer arrives, and
//   once all left, nothing of theirs or of the flooders stays;
// - 2,000 connections of one address (200 in CI) bind KivServer, then all
//   leave at once: once the router let them go, nothing of theirs stays,
//   and 200 peers joining afterwards (40 in CI; some given a freed id)
//   each start with no context.
TEST_F(RunningProgram, SharesKivsBindBookkeepingIsDoneBeforeItsAnswerAndLeavesNothingBehind) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", router::cluster_test::kUser, "--pass", router::cluster_test::kPassword});
  ASSERT_TRUE(start_clustered(redis.host(), nats.port(), router::cluster_test::kUser, router::cluster_test::kPassword))
      << log_;
  program_->collect_output(1 << 20);
  OtherOnKiv on_kiv;
  ASSERT_TRUE(on_kiv.join()) << on_kiv.identity.error;
  const KivTarget kiv(on_kiv.other);
  const long peers_before = connected_peers();
  const long ids_before = redis_int(redis, {"SCARD", "allocated_tev_id"});
  const long collections_before = bind_collections(redis);
  const long kiv_contexts_before = contexts_of(redis, kiv.id);
  ASSERT_GT(ids_before, 0);
  ASSERT_EQ(kiv_contexts_before, 1);  // the other peer's
  support::TestRuntime rt({.threads = 2});
  // Nothing of the peers that left stays, once they are let go.
  const auto nothing_left = [&](const char* who) {
    const auto took = let_go(redis, peers_before, ids_before);
    ASSERT_TRUE(took) << who << ": the router never let them go";
    std::printf("%s: let go %.0f ms after they left\n", who, std::chrono::duration<double, std::milli>(*took).count());
    EXPECT_EQ(contexts_of(redis, kiv.id), kiv_contexts_before) << who;
    EXPECT_EQ(bind_collections(redis), collections_before) << who;
  };
  {
    SCOPED_TRACE("a bind flood");
    const int kFlooders = full_sizes() ? 32 : 8;
    std::vector<std::shared_ptr<WsWire>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
      flooders.push_back(joined(rt, "127.8.0.1"));
      ASSERT_NE(flooders.back(), nullptr);
      ASSERT_TRUE(rt.run(bind_kiv(flooders.back(), kiv)));
    }
    std::atomic<long> frames{0}, answers{0};
    auto running = flood_binds(rt, flooders, kiv, Clock::now() + 3600s, frames, answers);
    std::this_thread::sleep_for(1s);  // the flood under way
    int in_redis = 0;
    std::vector<std::shared_ptr<WsWire>> honest;
    for (int i = 0; i < 20; ++i) {
      honest.push_back(joined(rt, "127.8.1.1"));
      ASSERT_NE(honest.back(), nullptr);
      ASSERT_TRUE(rt.run(bind_kiv(honest.back(), kiv), 60s));
      if (kiv_context_in_redis(redis, honest.back()->tev_id(), kiv)) ++in_redis;
    }
    std::printf(
        "%d peers flooding \"kiv\" with Binds and Unbinds (%ld frames, %ld answers): %d of 20 peers of another "
        "address found their context in Redis when their Bind was answered\n",
        kFlooders, frames.load(), answers.load(), in_redis);
    EXPECT_EQ(in_redis, 20);
    for (auto& w : honest) w->close();
    for (auto& f : flooders) f->close();
    for (auto& r : running) ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    nothing_left("the flooders and the 20 peers");
  }
  {
    SCOPED_TRACE("bind and leave");
    const int n = full_sizes() ? 2000 : 200;
    auto many = join_many(rt, n, [](int) { return std::string("127.8.2.1"); });
    std::vector<std::future<bool>> binds;
    for (auto& w : many) {
      ASSERT_NE(w, nullptr);
      binds.push_back(net::co_spawn(rt.executor(), bind_kiv(w, kiv), net::use_future));
    }
    for (auto& b : binds) ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
    int bound = 0;
    for (auto& b : binds) bound += b.get() ? 1 : 0;
    for (auto& w : many) w->close();
    std::printf("%d connections of one address bound KivServer (%d bound) and left at once\n", n, bound);
    nothing_left("the connections that bound and left");
    const int newcomers = full_sizes() ? 200 : 40;
    auto after = join_many(rt, newcomers, [](int) { return std::string("127.8.3.1"); });
    int clean = 0;
    for (auto& w : after) {
      ASSERT_NE(w, nullptr);
      if (contexts_of(redis, w->tev_id()) == 0) ++clean;
    }
    EXPECT_EQ(clean, newcomers);
    for (auto& w : after) w->close();
  }
}

// The program as a cluster's router on a Redis 100 ms slower than usual: 300
// connections of one address (20 in CI) bind KivServer, then all leave at
// once. The router lets them go one after another, each as soon as
// its own removal is done: the first tenth are let go within a third of the
// time all take (rather than each one's last step waiting behind every
// other's first step), and once all are let go nothing of theirs stays in
// Redis.
TEST_F(RunningProgram, SharesPeersThatLeftAreLetGoOneAfterAnotherWithRedisSlow) {
  support::RedisServer redis;
  support::DelayingProxy slow(redis.port());
  support::NatsServer nats({"--user", router::cluster_test::kUser, "--pass", router::cluster_test::kPassword});
  ASSERT_TRUE(start_clustered(slow.host(), nats.port(), router::cluster_test::kUser, router::cluster_test::kPassword))
      << log_;
  program_->collect_output(1 << 20);
  OtherOnKiv on_kiv;
  ASSERT_TRUE(on_kiv.join()) << on_kiv.identity.error;
  const KivTarget kiv(on_kiv.other);
  const long ids_before = redis_int(redis, {"SCARD", "allocated_tev_id"});
  const long collections_before = bind_collections(redis);
  const long kiv_contexts_before = contexts_of(redis, kiv.id);
  support::TestRuntime rt({.threads = 2});
  const int n = full_sizes() ? 300 : 20;
  auto many = join_many(rt, n, [](int) { return std::string("127.9.0.1"); });
  std::vector<std::future<bool>> binds;
  for (auto& w : many) {
    ASSERT_NE(w, nullptr);
    binds.push_back(net::co_spawn(rt.executor(), bind_kiv(w, kiv), net::use_future));
  }
  for (auto& b : binds) {
    ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(b.get());
  }
  ASSERT_EQ(redis_int(redis, {"SCARD", "allocated_tev_id"}), ids_before + n);
  slow.set_delay(100ms);
  for (auto& w : many) w->close();
  const auto left = Clock::now();
  // Until every one is let go; a hang guard far past the removals' own time
  // (a few cache calls each, one removal at a time).
  std::optional<Clock::duration> tenth, all;
  while (!all && Clock::now() - left < 600s) {
    const long let_go = ids_before + n - redis_int(redis, {"SCARD", "allocated_tev_id"});
    if (!tenth && let_go >= n / 10) tenth = Clock::now() - left;
    if (let_go >= n) all = Clock::now() - left;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(tenth && all) << "the router never let them all go";
  using Ms = std::chrono::duration<double, std::milli>;
  std::printf("%d connections that bound KivServer left at once, Redis 100 ms slower: a tenth let go %.0f ms after, "
              "all %.0f ms after\n",
              n, Ms(*tenth).count(), Ms(*all).count());
  EXPECT_LT(*tenth * 3, *all);
  EXPECT_EQ(contexts_of(redis, kiv.id), kiv_contexts_before);
  EXPECT_EQ(bind_collections(redis), collections_before);
  // The program stops while its Redis is still there.
  program_.reset();
}

// A server of the test's own that answers every Bind request it gets with
// success for each interface listed, until its connection ends.
net::awaitable<void> answer_binds(std::shared_ptr<WsWire> server) {
  for (;;) {
    auto reading = server->next_decoded();
    auto m = co_await std::move(reading);
    if (!m) co_return;
    auto* b = m->get_if<tevrpc::TevRpcMessage::Bind>();
    if (b == nullptr || b->hdr.is_response()) continue;
    tevrpc::TevRpcMessage answer(tevrpc::TevRpcMessage::Bind{
        {.flags = tevrpc::kFlagResponse, .src_id = b->hdr.dst_id, .dst_id = b->hdr.src_id}, b->msg});
    answer.set_header_lengths();
    auto sending = server->send_message(answer);
    if (!co_await std::move(sending)) co_return;
  }
}

// Binds of 16 interfaces (ids from `first`) from `client` to `server`, one
// after the other, each once the last is answered: the interfaces bound.
net::awaitable<int> bind_in_turn(std::shared_ptr<WsWire> client, std::uint32_t server, int binds, std::uint16_t first) {
  int bound = 0;
  for (int i = 0; i < binds; ++i) {
    std::vector<std::uint16_t> ids;
    for (int k = 0; k < 16; ++k) ids.push_back(static_cast<std::uint16_t>(first + 16 * i + k));
    auto sending = client->send_message(bind_of(client->tev_id(), server, ids));
    if (!co_await std::move(sending)) co_return bound;
    for (;;) {
      auto reading = client->next_decoded();
      auto m = co_await std::move(reading);
      if (!m) co_return bound;
      const auto* b = m->get_if<tevrpc::TevRpcMessage::Bind>();
      if (b == nullptr || !b->hdr.is_response()) continue;
      for (const auto& def : b->msg.ifaces) {
        if (((b->hdr.flags | def.flags) & tevrpc::kFlagFailure) == 0) ++bound;
      }
      break;
    }
  }
  co_return bound;
}

// A client binds a tev id that nobody holds (10 Binds of 16 interfaces,
// answered Unreachable by the router) and a server that leaves without
// answering (5 Binds of 16): those Binds no longer count once their server
// is gone or never was, and the client binds its whole 4,096 contexts (256
// with each of 16 servers) afterwards.
TEST_F(RunningProgram, SharesBindsNeverAnsweredStopCounting) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  support::TestRuntime rt({.threads = 2});
  auto client = joined(rt, "127.4.0.1");
  auto silent = joined(rt, "127.4.0.2");
  ASSERT_TRUE(client && silent);
  // Nobody holds this id: the router's ids are drawn among the 65,535 of its base.
  const std::uint32_t nobody = (client->tev_id() & 0xFFFF0000u) | ((client->tev_id() + 0x7FFF) & 0xFFFF);
  ASSERT_NE(nobody, silent->tev_id());
  EXPECT_EQ(rt.run(bind_in_turn(client, nobody, 10, 0)), 0);
  auto unanswered = [](std::shared_ptr<WsWire> client, std::uint32_t server) -> net::awaitable<bool> {
    for (int i = 0; i < 5; ++i) {
      std::vector<std::uint16_t> ids;
      for (int k = 0; k < 16; ++k) ids.push_back(static_cast<std::uint16_t>(16 * i + k));
      auto sending = client->send_message(bind_of(client->tev_id(), server, ids));
      if (!co_await std::move(sending)) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(rt.run(unanswered(client, silent->tev_id())));
  // The silent server reads them (so that they were delivered), then leaves.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rt.run(silent->next_decoded()));
  const long before = connected_peers();
  silent->close();
  for (const auto deadline = Clock::now() + 30s; connected_peers() >= before && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_LT(connected_peers(), before) << "the silent server is seen gone";
  std::vector<std::shared_ptr<WsWire>> servers;
  std::vector<std::future<void>> answering;
  for (int i = 0; i < 16; ++i) {
    servers.push_back(joined(rt, loopback(5, i)));
    ASSERT_TRUE(servers.back());
    answering.push_back(net::co_spawn(rt.executor(), answer_binds(servers.back()), net::use_future));
  }
  int bound = 0;
  for (auto& s : servers) bound += rt.run(bind_in_turn(client, s->tev_id(), 16, 0), 60s);
  std::printf(
      "after Binds that a tev id held by nobody and a server that left never answered, the client bound %d "
      "of 4,096 contexts\n",
      bound);
  EXPECT_EQ(bound, 4096);
  for (auto& s : servers) s->close();
  for (auto& a : answering) ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
}

// Registers `n` new interface names ("<prefix><i>", no procedures) for `w`,
// in Registers of at most 64, until one is refused: the names accepted.
net::awaitable<int> register_names(std::shared_ptr<WsWire> w, std::string prefix, int n) {
  int accepted = 0;
  for (int first = 0; first < n; first += 64) {
    tevrpc::TevRpcRegisterMsg msg;
    for (int i = first; i < std::min(n, first + 64); ++i) {
      msg.ifaces.push_back(
          tevrpc::TevRpcIfaceDef{0,
                                 static_cast<std::uint16_t>(tevrpc::kDefFlagName | tevrpc::kDefFlagNoProcs),
                                 prefix + std::to_string(i),
                                 {}});
    }
    tevrpc::TevRpcMessage reg(
        tevrpc::TevRpcMessage::Register{{.src_id = w->tev_id(), .dst_id = w->router_id()}, std::move(msg)});
    reg.set_header_lengths();
    auto sending = w->send_message(std::move(reg));
    if (!co_await std::move(sending)) co_return accepted;
    for (;;) {
      auto reading = w->next_decoded();
      auto m = co_await std::move(reading);
      if (!m) co_return accepted;
      const auto* answer = m->get_if<tevrpc::TevRpcMessage::Register>();
      if (answer == nullptr) continue;
      bool refused = false;
      for (const auto& def : answer->msg.ifaces) {
        if ((def.flags & tevrpc::kFlagFailure) != 0) {
          refused = true;
        } else {
          ++accepted;
        }
      }
      if (refused) co_return accepted;
      break;
    }
  }
  co_return accepted;
}

// One source's share of the interface registry (1,024 names: free until the
// registry is near full, its last sixteenth, then the source's fair share of
// what is left) is one, however many addresses of one IPv6 /64 it registers
// from: 120 of them register new names until refused, and another host's new
// name is then accepted.
TEST_F(RunningProgram, SharesTheRegistryCountsAnIPv6Slash64AsOneSource) {
  // "replace": the addresses of an earlier run in this namespace (a repeat) stay.
  ASSERT_TRUE(
      shell("for i in $(seq 1 120); do ip -6 addr replace fd00:64::$i/64 dev lo nodad || exit 1; done; "
            "ip -6 addr replace fd00:65::1/64 dev lo nodad"));
  router_listener_ = "ws://[::]:" + std::to_string(kRouterPort);
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  support::TestRuntime rt({.threads = 2});
  int accepted = 0;
  const auto t0 = Clock::now();
  for (int i = 1; i <= 120; ++i) {
    auto w = std::make_shared<WsWire>(rt.executor());
    ASSERT_TRUE(rt.run(w->join(fmt::format("fd00:64::{}", i), "::1", kRouterPort)));
    accepted += rt.run(register_names(w, fmt::format("slash64_{}_", i), 1024), 60s);
    w->close();
  }
  const auto took = Clock::now() - t0;
  auto other = std::make_shared<WsWire>(rt.executor());
  ASSERT_TRUE(rt.run(other->join("fd00:65::1", "::1", kRouterPort)));
  const int other_accepted = rt.run(register_names(other, "another_host_", 1));
  std::printf("120 addresses of one /64 added %d interface names in %.0f ms; another host's new name %s\n", accepted,
              std::chrono::duration<double, std::milli>(took).count(),
              other_accepted == 1 ? "is accepted" : "is refused");
  EXPECT_LE(accepted, 1024 - 1024 / 16);
  EXPECT_EQ(other_accepted, 1);
}

// One source with peers on two routers of a cluster (the program and
// another router host on the same Redis and NATS) takes one share of the
// registry in all, not one on each router.
TEST_F(RunningProgram, SharesTheRegistryShareOfASourceIsOneAcrossTheCluster) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", router::cluster_test::kUser, "--pass", router::cluster_test::kPassword});
  ASSERT_TRUE(start_clustered(redis.host(), nats.port(), router::cluster_test::kUser, router::cluster_test::kPassword))
      << log_;
  program_->collect_output(1 << 20);
  router::cluster_test::RouterProcess second(redis.host(), nats, {.scheme = "ws"});
  ASSERT_TRUE(second.ready());
  support::TestRuntime rt({.threads = 2});
  int accepted = 0;
  for (unsigned short port : {kRouterPort, second.port()}) {
    auto w = std::make_shared<WsWire>(rt.executor());
    ASSERT_TRUE(rt.run(w->join("127.5.0.1", "127.0.0.1", port)));
    const int here = rt.run(register_names(w, fmt::format("cluster_{}_", port), 1024), 60s);
    std::printf("the source added %d interface names through the router on port %u\n", here, port);
    accepted += here;
    w->close();
  }
  auto other = std::make_shared<WsWire>(rt.executor());
  ASSERT_TRUE(rt.run(other->join("127.5.0.2", "127.0.0.1", second.port())));
  EXPECT_EQ(rt.run(register_names(other, "another_source_", 1)), 1);
  EXPECT_LE(accepted, 1024 - 1024 / 16);
}

}  // namespace
}  // namespace kiv_server
