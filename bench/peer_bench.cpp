// call_async round trips between two peers through the test router program
// (tcp and ws on loopback): one call at a time, and batches of 64 in flight.
// The same calls between two raw peers (the wire format written and read
// directly, tests/support/raw_peer.hpp) through the same router program are
// measured in the same run, and the report ends with the library's figures
// against theirs. Both pairs have the same shape: each peer runs on a
// single-threaded io_context of its own, the caller's run by the benchmark's
// thread, the echoing peer's by another thread.
//
//   build/bench/peer_bench [--benchmark_filter=...] [--benchmark_min_time=S]
//
// On a busy machine the figures of one pass move by tens of percent; with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true the
// passes of the library and the raw pairs alternate and the report compares
// their medians.

#include <atomic>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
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
#include "support/raw_peer.hpp"
#include "support/async_harness.hpp"
#include "support/peer_echo.hpp"
#include "support/test_router.hpp"
#include "tevrpc/peer.hpp"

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
  explicit Pair(const std::string& scheme) : router(scheme), callee_guard(net::make_work_guard(callee_ioc)) {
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

  // run(), false when `op` yields false or does not finish in time.
  bool try_run(net::awaitable<bool> op) {
    try {
      return run(std::move(op));
    } catch (const std::exception&) {
      return false;
    }
  }

  using TevRpcPeerHandleOpt = std::optional<tevrpc::TevRpcPeerHandle>;
  support::TestRouter router;
  net::io_context caller_ioc{1}, callee_ioc{1};
  net::executor_work_guard<net::io_context::executor_type> callee_guard;
  std::thread callee_thread;
  TevRpcPeerHandleOpt caller, callee;
  tevrpc::TevRpcBindContextPtr bind;
};

const std::string kArgs = "\x92\x01\xA5hello";  // [1, "hello"]

// Closed loop: one call at a time, 100 per iteration from one coroutine.
void BM_CallRoundTrip(benchmark::State& state, const char* scheme) {
  constexpr int kPerIteration = 100;
  Pair pair(scheme);
  if (!pair.bind) {
    state.SkipWithError("peers could not start");
    return;
  }
  auto sequence = [&pair]() -> net::awaitable<bool> {
    for (int i = 0; i < kPerIteration; ++i) {
      if (!co_await pair.caller->call_async(pair.bind, 0, kArgs)) co_return false;
    }
    co_return true;
  };
  for (auto _ : state) {
    if (!pair.try_run(sequence())) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

constexpr int kInFlight = 64;

// Runs `batch` (kInFlight calls, true when all succeeded) over one pair per iteration.
void run_batches(benchmark::State& state, const char* scheme, const std::function<net::awaitable<bool>(Pair&)>& batch) {
  Pair pair(scheme);
  if (!pair.bind) {
    state.SkipWithError("peers could not start");
    return;
  }
  for (auto _ : state) {
    if (!pair.try_run(batch(pair))) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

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
void BM_Call64InFlight(benchmark::State& state, const char* scheme) {
  run_batches(state, scheme, [](Pair& pair) -> net::awaitable<bool> {
    BatchCount count(co_await net::this_coro::executor);
    for (int i = 0; i < kInFlight; ++i) {
      pair.caller->call_async(pair.bind, 0, kArgs, tevrpc::TevRpcPeerHandle::kCallTimeout,
                              [&count](tevrpc::TevRpcCallOutcome r) { count.done(r); });
    }
    co_return co_await count.wait();
  });
}

// The same 64 calls, each awaited in a coroutine of its own (as the server's
// tasks await theirs): what a coroutine and a task per call add.
void BM_Call64Awaited(benchmark::State& state, const char* scheme) {
  run_batches(state, scheme, [](Pair& pair) -> net::awaitable<bool> {
    auto ex = co_await net::this_coro::executor;
    BatchCount count(ex);
    for (int i = 0; i < kInFlight; ++i) {
      auto one = [&]() -> net::awaitable<void> { count.done(co_await pair.caller->call_async(pair.bind, 0, kArgs)); };
      net::co_spawn(ex, std::move(one), net::detached);
    }
    co_return co_await count.wait();
  });
}

// Two raw peers on a router: the caller driven from the benchmark's thread,
// the echoing peer on a thread of its own.
struct RawPair {
  explicit RawPair(const std::string& scheme) : router(scheme) {
    if (!router.ready()) return;
    auto port = static_cast<unsigned short>(std::stoul(router.url().substr(router.url().rfind(':') + 1)));
    support::tcp::endpoint ep(net::ip::address_v4::loopback(), port);
    const auto wire = scheme == "ws" ? support::Wire::Ws : support::Wire::Tcp;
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

  support::TestRouter router;
  net::io_context caller_ioc{1}, echo_ioc{1};
  std::unique_ptr<support::RawPeer> caller, echo;
  std::thread echo_thread;
  std::string call;
  std::uint32_t id = 0;
};

void raw_calls(benchmark::State& state, const char* scheme, int per_iteration, bool batch) {
  RawPair pair(scheme);
  if (!pair.caller) {
    state.SkipWithError("raw peers could not start");
    return;
  }
  for (auto _ : state) {
    bool ok = false;
    try {
      ok = RawPair::run(pair.caller_ioc, pair.calls(per_iteration, batch));
    } catch (const std::exception&) {
    }
    if (!ok) {
      state.SkipWithError("a raw call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
}

// The raw counterparts of BM_CallRoundTrip and BM_Call64InFlight.
void BM_RawRoundTrip(benchmark::State& state, const char* scheme) { raw_calls(state, scheme, 100, false); }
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

// Prints as the console does and keeps calls per second by benchmark name.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const auto& r : reports) {
      // With repetitions, the median stands for them.
      if (r.run_type == Run::RT_Aggregate ? r.aggregate_name != "median" : r.repetitions > 1) continue;
      auto it = r.counters.find("items_per_second");
      if (r.error_occurred || it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      if (auto at = name.find("/real_time"); at != std::string::npos) name.erase(at);
      rate[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(reports);
  }
  std::map<std::string, double> rate;
};

void print_target(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("target  %-46s %-26s %-16s %s\n", what.c_str(), figure.c_str(), goal.c_str(), met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\ntargets: the peer library against raw peers, same router program, same run (%u cores)\n",
              std::thread::hardware_concurrency());
  std::printf("target  %-46s %-26s %-16s %s\n", "what", "figure", "goal", "outcome");
  auto rate = [&](const std::string& name) {
    auto it = collector.rate.find(name);
    return it == collector.rate.end() ? 0.0 : it->second;
  };
  for (const char* wire : {"tcp", "ws"}) {
    const std::string w = wire;
    double lib = rate("BM_CallRoundTrip/" + w), raw = rate("BM_RawRoundTrip/" + w);
    if (lib > 0 && raw > 0) {
      // Round-trip times: the inverse of the closed loop's calls per second.
      double ratio = raw / lib;
      print_target("peer " + w + " closed loop round trip vs raw",
                   fmt::format("{:.1f} / {:.1f} us = {:.2f}x", 1e6 / lib, 1e6 / raw, ratio), "<= 1.3x", ratio <= 1.3);
    }
    lib = rate("BM_Call64InFlight/" + w), raw = rate("BM_Raw64InFlight/" + w);
    if (lib > 0 && raw > 0) {
      double ratio = lib / raw;
      print_target("peer " + w + " calls/s @64 vs raw", fmt::format("{:.0f} / {:.0f} = {:.2f}x", lib, raw, ratio),
                   ">= 0.8x", ratio >= 0.8);
    }
    if (double awaited = rate("BM_Call64Awaited/" + w); awaited > 0 && raw > 0) {
      std::printf("target  %-46s %-26s\n", ("peer " + w + " calls/s @64, a coroutine each, vs raw").c_str(),
                  fmt::format("{:.0f} / {:.0f} = {:.2f}x", awaited, raw, awaited / raw).c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
