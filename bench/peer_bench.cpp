// call_async round trips between two peers through the test router program
// (tcp and ws on loopback): one call at a time, and batches of 64 in flight.
// The same calls between two raw peers (the wire format written and read
// directly, tests/support/raw_peer.hpp) through the same router program are
// measured in the same run, and the report ends with the library's figures
// against theirs. Both pairs have the same shape: each peer runs on a
// single-threaded io_context of its own, the caller's run by the benchmark's
// thread, the echoing peer's by another thread.
//
// The table is Google Benchmark's, each benchmark on a router and pair of its
// own. On a busy machine the figures of one pass move by tens of percent, so
// the targets do not rest on it: after the table, one router per wire carries
// a library pair and a raw pair at once, and the two are measured in turn,
// --rounds times for about --round-seconds each, the sides compared taking
// turns one sequence or batch at a time (the other side first every other
// round); each target is the median of the per-round ratios, printed with
// their range.
//
//   peer_bench [benchmark flags] [--rounds N] [--round-seconds S]

#include <algorithm>
#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <spdlog/sinks/stdout_sinks.h>

#include "base/log.hpp"
#include "bench_options.hpp"
#include "support/async_harness.hpp"
#include "support/peer_echo.hpp"
#include "support/raw_peer.hpp"
#include "support/test_router.hpp"
#include "tevrpc/peer.hpp"
#include "verdict.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Two running peers on a router, the caller bound to the callee's "Echo".
// Same shape as RawPair below: each peer on a single-threaded io_context of
// its own; the caller's (with the calls it makes) is run by the benchmark's
// thread during each iteration, the callee's by a thread of its own. A
// reply thus resumes its caller on the thread that read it, as in the raw
// pair, and no hand-over between threads is measured that the raw pair
// does not make.
struct Pair {
  explicit Pair(const support::TestRouter& router) : callee_guard(net::make_work_guard(callee_ioc)) {
    // Per-message log lines would dominate what is measured.
    base::set_logger_factory([](const std::string& target) {
      static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      auto logger = std::make_shared<spdlog::logger>(target, sink);
      logger->set_level(spdlog::level::warn);
      return logger;
    });
    callee_thread = std::thread([this] { callee_ioc.run(); });
    if (!router.ready()) return;
    auto start = [&](net::io_context& ioc, bool in_this_thread) -> TevRpcPeerHandleOpt {
      auto [peer, handle] = tevrpc::TevRpcPeer::create(router.url(), 5s, false);
      peer.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"echo", 0}}), std::make_shared<support::EchoDispatch>());
      auto task = std::move(peer).run(ioc.get_executor());
      auto started = in_this_thread ? run(std::move(task)) : support::block_on(ioc, std::move(task), 10s);
      if (!started) return std::nullopt;
      return handle;
    };
    try {
      callee = start(callee_ioc, false);
      caller = start(caller_ioc, true);
      if (!caller || !callee) return;
      auto bound = run(caller->bind_async(callee->get_ctx()->tev_id(), 0, 5s));
      if (bound) bind = *bound;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "peers: %s\n", e.what());
    }
  }
  ~Pair() {
    callee_guard.reset();
    callee_ioc.stop();
    callee_thread.join();
  }

  // Runs `op` on the caller's io_context in this thread, bounded.
  template <class T>
  T run(net::awaitable<T> op) {
    return support::run_bounded(caller_ioc, std::move(op), 10s);
  }

  bool started() const { return bind != nullptr; }

  // run(), false when `op` yields false or does not finish in time.
  bool try_run(net::awaitable<bool> op) {
    try {
      return run(std::move(op));
    } catch (const std::exception&) {
      return false;
    }
  }

  using TevRpcPeerHandleOpt = std::optional<tevrpc::TevRpcPeerHandle>;
  net::io_context caller_ioc{1}, callee_ioc{1};
  net::executor_work_guard<net::io_context::executor_type> callee_guard;
  std::thread callee_thread;
  TevRpcPeerHandleOpt caller, callee;
  tevrpc::TevRpcBindContextPtr bind;
};

const std::string kArgs = "\x92\x01\xA5hello";  // [1, "hello"]

// Closed loop: one call at a time, 100 per iteration from one coroutine.
constexpr int kPerSequence = 100;
net::awaitable<bool> lib_sequence(Pair& pair) {
  for (int i = 0; i < kPerSequence; ++i) {
    if (!co_await pair.caller->call_async(pair.bind, 0, kArgs)) co_return false;
  }
  co_return true;
}

constexpr int kInFlight = 64;

// Counts a batch's calls as they complete (on the caller's io_context, the
// batch's thread: plain counters do) and wakes the batch after the last.
struct BatchCount {
  explicit BatchCount(const net::any_io_executor& ex) : all_done(ex, net::steady_timer::time_point::max()) {}
  void done(const tevrpc::TevRpcCallOutcome& r) {
    if (!r && ok) std::fprintf(stderr, "a call failed: %s\n", r.error().display().c_str());
    ok = ok && r.has_value();
    if (--left == 0) all_done.cancel();
  }
  net::awaitable<bool> wait() {
    co_await all_done.async_wait(net::as_tuple(net::use_awaitable));
    co_return ok;
  }
  int left = kInFlight;
  bool ok = true;
  net::steady_timer all_done;
};

// 64 calls in flight, each completed through a plain callback (no coroutine
// or task per call); the batch's coroutine waits for the last one. The calls
// are started and counted inside the runtime, as a server's tasks would make
// them.
net::awaitable<bool> lib_batch(Pair& pair) {
  BatchCount count(co_await net::this_coro::executor);
  for (int i = 0; i < kInFlight; ++i) {
    pair.caller->call_async(pair.bind, 0, kArgs, tevrpc::TevRpcPeerHandle::kCallTimeout,
                            [&count](tevrpc::TevRpcCallOutcome r) { count.done(r); });
  }
  co_return co_await count.wait();
}

// The same 64 calls, each awaited in a coroutine of its own (as the server's
// tasks await theirs): what a coroutine and a task per call add.
net::awaitable<bool> lib_awaited_batch(Pair& pair) {
  auto ex = co_await net::this_coro::executor;
  BatchCount count(ex);
  for (int i = 0; i < kInFlight; ++i) {
    auto one = [&]() -> net::awaitable<void> { count.done(co_await pair.caller->call_async(pair.bind, 0, kArgs)); };
    net::co_spawn(ex, std::move(one), net::detached);
  }
  co_return co_await count.wait();
}

// Two raw peers on a router: the caller driven from the benchmark's thread,
// the echoing peer on a thread of its own.
struct RawPair {
  explicit RawPair(const support::TestRouter& router) {
    if (!router.ready()) return;
    support::tcp::endpoint ep(net::ip::address_v4::loopback(), router.port());
    const auto wire = router.url().rfind("ws:", 0) == 0 ? support::Wire::Ws : support::Wire::Tcp;
    try {
      echo = std::make_unique<support::RawPeer>(run(echo_ioc, support::connect_link(wire, ep)));
      auto echo_id = run(echo_ioc, echo->handshake());
      caller = std::make_unique<support::RawPeer>(run(caller_ioc, support::connect_link(wire, ep)));
      auto caller_id = run(caller_ioc, caller->handshake());
      call = support::encode_call(caller_id, echo_id, kArgs);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "raw peers: %s\n", e.what());
      caller.reset();
      return;
    }
    net::co_spawn(echo_ioc, support::echo_calls(*echo), [](std::exception_ptr) {});
    echo_ioc.restart();
    echo_thread = std::thread([this] { echo_ioc.run(); });
  }
  ~RawPair() {
    if (echo_thread.joinable()) {
      net::post(echo_ioc, [this] { echo->link().close(); });
      echo_thread.join();
    }
    if (caller) caller->link().close();
  }

  // Runs `op` on `ioc` in this thread, bounded.
  template <class T>
  static T run(net::io_context& ioc, net::awaitable<T> op) {
    return support::run_bounded(ioc, std::move(op), 5s);
  }

  bool started() const { return caller != nullptr; }

  // calls(), false when it fails or does not finish in time.
  bool try_calls(int count, bool batch) {
    try {
      return run(caller_ioc, calls(count, batch));
    } catch (const std::exception&) {
      return false;
    }
  }

  // Sends `count` calls (all at once when `batch`, else one after the other) and reads their answers.
  net::awaitable<bool> calls(int count, bool batch) {
    std::string out;
    int answered = 0;
    for (int sent = 0; answered < count;) {
      out.clear();
      for (; sent < count && (batch || sent == answered); ++sent) {
        support::store_le32(call.data() + support::kCallIdAt, ++id);
        out += call;
      }
      if (!out.empty()) co_await caller->link().write(out);
      co_await caller->fill();
      while (auto m = caller->pop()) {
        if (static_cast<std::uint8_t>((*m)[support::kTypeAt]) != static_cast<std::uint8_t>(tevrpc::TevRpcMsgType::Result))
          co_return false;
        ++answered;
      }
    }
    co_return true;
  }

  net::io_context caller_ioc{1}, echo_ioc{1};
  std::unique_ptr<support::RawPeer> caller, echo;
  std::thread echo_thread;
  std::string call;
  std::uint32_t id = 0;
};

// `one` (`per_iteration` calls, true when all succeeded) per iteration over a
// pair of kind P on a router of its own.
template <class P>
void pair_calls(benchmark::State& state, const char* scheme, int per_iteration, const std::function<bool(P&)>& one) {
  support::TestRouter router(scheme);
  P pair(router);
  if (!pair.started()) {
    state.SkipWithError("peers could not start");
    return;
  }
  for (auto _ : state) {
    if (!one(pair)) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
}

using LibCalls = net::awaitable<bool> (*)(Pair&);
void lib_calls(benchmark::State& state, const char* scheme, LibCalls calls, int per_iteration) {
  pair_calls<Pair>(state, scheme, per_iteration, [calls](Pair& p) { return p.try_run(calls(p)); });
}
void raw_calls(benchmark::State& state, const char* scheme, int per_iteration, bool batch) {
  pair_calls<RawPair>(state, scheme, per_iteration,
                      [per_iteration, batch](RawPair& p) { return p.try_calls(per_iteration, batch); });
}

void BM_CallRoundTrip(benchmark::State& state, const char* scheme) {
  lib_calls(state, scheme, lib_sequence, kPerSequence);
}
void BM_Call64InFlight(benchmark::State& state, const char* scheme) { lib_calls(state, scheme, lib_batch, kInFlight); }
void BM_Call64Awaited(benchmark::State& state, const char* scheme) {
  lib_calls(state, scheme, lib_awaited_batch, kInFlight);
}
// The raw counterparts of BM_CallRoundTrip and BM_Call64InFlight.
void BM_RawRoundTrip(benchmark::State& state, const char* scheme) { raw_calls(state, scheme, kPerSequence, false); }
void BM_Raw64InFlight(benchmark::State& state, const char* scheme) { raw_calls(state, scheme, kInFlight, true); }

BENCHMARK_CAPTURE(BM_CallRoundTrip, tcp, "tcp")->UseRealTime();
BENCHMARK_CAPTURE(BM_CallRoundTrip, ws, "ws")->UseRealTime();
BENCHMARK_CAPTURE(BM_Call64InFlight, tcp, "tcp")->UseRealTime();
BENCHMARK_CAPTURE(BM_Call64InFlight, ws, "ws")->UseRealTime();
BENCHMARK_CAPTURE(BM_Call64Awaited, tcp, "tcp")->UseRealTime();
BENCHMARK_CAPTURE(BM_Call64Awaited, ws, "ws")->UseRealTime();
BENCHMARK_CAPTURE(BM_RawRoundTrip, tcp, "tcp")->UseRealTime();
BENCHMARK_CAPTURE(BM_RawRoundTrip, ws, "ws")->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw64InFlight, tcp, "tcp")->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw64InFlight, ws, "ws")->UseRealTime();

// ---- the targets: the library and the raw pair taking turns, in rounds ----

// How the targets are measured: per wire one router program with both pairs
// on it, kept for every round, so that a round compares the two over the
// same router process at nearly the same moment.
struct Rounds {
  int count = 21;         // rounds (odd: the median is one of them)
  double seconds = 0.15;  // each measurement of a round
};

// What one wire's rounds measured: calls per second, one entry per round.
struct WireRounds {
  std::vector<double> lib_seq, raw_seq, lib_batch, lib_awaited, raw_batch;
  std::string error;
};

// One kind of calls of one pair: `one` makes `per_call` calls (true when all succeeded).
struct Side {
  std::vector<double>* rates;
  std::function<bool()> one;
  int per_call;
};

// Measures `sides` in turn, one iteration (a sequence or a batch) of each
// after the other, for about `seconds` per side, each side's own time summed:
// a busy moment of the machine falls on all of them alike. Appends each
// side's calls per second to its rates; false when a call failed.
bool rates_in_turn(const std::vector<const Side*>& sides, double seconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> busy(sides.size(), 0);
  std::vector<std::uint64_t> calls(sides.size(), 0);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds * static_cast<double>(sides.size())));
  for (std::size_t turn = 0; turn % sides.size() != 0 || Clock::now() < end; ++turn) {
    const std::size_t i = turn % sides.size();
    const auto t0 = Clock::now();
    if (!sides[i]->one()) return false;
    busy[i] += std::chrono::duration<double>(Clock::now() - t0).count();
    calls[i] += static_cast<std::uint64_t>(sides[i]->per_call);
  }
  for (std::size_t i = 0; i < sides.size(); ++i) sides[i]->rates->push_back(static_cast<double>(calls[i]) / busy[i]);
  return true;
}

WireRounds measure_rounds(const char* scheme, const Rounds& rounds) {
  WireRounds out;
  support::TestRouter router(scheme);
  Pair lib(router);
  RawPair raw(router);
  if (!lib.started() || !raw.started()) {
    out.error = "peers could not start";
    return out;
  }
  const Side lib_seq{&out.lib_seq, [&] { return lib.try_run(lib_sequence(lib)); }, kPerSequence};
  const Side raw_seq{&out.raw_seq, [&] { return raw.try_calls(kPerSequence, false); }, kPerSequence};
  const Side lib_b{&out.lib_batch, [&] { return lib.try_run(lib_batch(lib)); }, kInFlight};
  const Side raw_b{&out.raw_batch, [&] { return raw.try_calls(kInFlight, true); }, kInFlight};
  const Side lib_aw{&out.lib_awaited, [&] { return lib.try_run(lib_awaited_batch(lib)); }, kInFlight};
  // The sides compared with each other; every other round starts with the other one.
  const std::vector<std::vector<const Side*>> groups{{&lib_seq, &raw_seq}, {&lib_b, &raw_b, &lib_aw}};
  // A warm-up, not counted.
  for (const auto& g : groups) {
    if (!rates_in_turn(g, rounds.seconds / 3)) out.error = "a call failed";
    for (const Side* side : g)
      if (!side->rates->empty()) side->rates->pop_back();
  }
  for (int r = 0; r < rounds.count && out.error.empty(); ++r) {
    for (auto g : groups) {
      if (r % 2) std::reverse(g.begin(), g.end());
      if (!rates_in_turn(g, rounds.seconds)) out.error = "a call failed";
    }
  }
  return out;
}

// top[i] / bottom[i] over the rounds.
bench::Spread round_ratios(const std::vector<double>& top, const std::vector<double>& bottom) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(top.size(), bottom.size()); ++i) ratios.push_back(top[i] / bottom[i]);
  return bench::Spread::of(std::move(ratios));
}

double median_of(const std::vector<double>& v) { return bench::Spread::of(v).median; }

void print_wire_targets(const std::string& w, const WireRounds& m) {
  using bench::print_target;
  if (!m.error.empty()) {
    print_target("peer " + w, m.error, "", false);
    return;
  }
  // Round-trip times: the inverse of the closed loop's calls per second.
  const bench::Spread seq = round_ratios(m.raw_seq, m.lib_seq);
  print_target("peer " + w + " closed loop round trip vs raw",
               fmt::format("{:.1f} / {:.1f} us = {}", 1e6 / median_of(m.lib_seq), 1e6 / median_of(m.raw_seq),
                           bench::ratio_text(seq)),
               "<= 1.3x", seq.median <= 1.3);
  const bench::Spread batch = round_ratios(m.lib_batch, m.raw_batch);
  print_target(
      "peer " + w + " calls/s @64 vs raw",
      fmt::format("{:.0f} / {:.0f} = {}", median_of(m.lib_batch), median_of(m.raw_batch), bench::ratio_text(batch)),
      ">= 0.9x", batch.median >= 0.9);
  bench::print_figure("peer " + w + " calls/s @64, a coroutine each, vs raw",
                      fmt::format("{:.0f} / {:.0f} = {}", median_of(m.lib_awaited), median_of(m.raw_batch),
                                  bench::ratio_text(round_ratios(m.lib_awaited, m.raw_batch))));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Rounds rounds;
  try {
    for (bench::Args args(argc, argv); args.next();) {
      if (args.name() == "--rounds")
        rounds.count = std::clamp(std::stoi(args.value()), 1, 101);
      else if (args.name() == "--round-seconds")
        rounds.seconds = std::clamp(std::stod(args.value()), 0.01, 10.0);
      else
        args.unknown();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_bench: %s\n", e.what());
    return 1;
  }
  // The table: each benchmark on a router and pair of its own.
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\ntargets: the peer library against raw peers on one router program, %d rounds of %.2f s each side, "
      "taking turns; the median of the per-round ratios, their range in brackets (%u cores)\n",
      rounds.count, rounds.seconds, std::thread::hardware_concurrency());
  std::printf("target  %-46s %-44s %-10s %s\n", "what", "figure (medians, ratio)", "goal", "outcome");
  for (const char* wire : {"tcp", "ws"}) print_wire_targets(wire, measure_rounds(wire, rounds));
  benchmark::Shutdown();
  return 0;
}
