// call_async round trips between two peers through the test router program
// (tcp and ws on loopback): one call at a time, and batches of 64 in flight.
//
//   build/bench/peer_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/stdout_sinks.h>

#include "base/log.hpp"
#include "support/async_harness.hpp"
#include "support/peer_echo.hpp"
#include "support/test_router.hpp"
#include "tevrpc/peer.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Two running peers on a router, the caller bound to the callee's "Echo".
struct Pair {
  explicit Pair(const std::string& scheme) : router(scheme), guard(net::make_work_guard(ioc)) {
    // Per-message log lines would dominate what is measured.
    base::set_logger_factory([](const std::string& target) {
      static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      auto logger = std::make_shared<spdlog::logger>(target, sink);
      logger->set_level(spdlog::level::warn);
      return logger;
    });
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
    if (!router.ready()) return;
    auto start = [&](TevRpcPeerHandleOpt& out) {
      auto [peer, handle] = tevrpc::TevRpcPeer::create(router.url(), 5s, false);
      peer.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"echo", 0}}), std::make_shared<support::EchoDispatch>());
      auto run = net::co_spawn(ioc, std::move(peer).run(ioc.get_executor()), net::use_future).get();
      if (run) out = handle;
    };
    start(caller);
    start(callee);
    if (!caller || !callee) return;
    auto bound = support::block_on(ioc, caller->bind_async(callee->get_ctx()->tev_id(), 0, 5s));
    if (bound) bind = *bound;
  }
  ~Pair() {
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  using TevRpcPeerHandleOpt = std::optional<tevrpc::TevRpcPeerHandle>;
  support::TestRouter router;
  net::io_context ioc{4};
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::vector<std::thread> threads;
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
    if (!net::co_spawn(pair.ioc, sequence, net::use_future).get()) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

void BM_Call64InFlight(benchmark::State& state, const char* scheme) {
  constexpr int kInFlight = 64;
  Pair pair(scheme);
  if (!pair.bind) {
    state.SkipWithError("peers could not start");
    return;
  }
  for (auto _ : state) {
    std::vector<std::future<bool>> calls;
    calls.reserve(kInFlight);
    for (int i = 0; i < kInFlight; ++i) {
      auto one = [&pair]() -> net::awaitable<bool> {
        co_return (co_await pair.caller->call_async(pair.bind, 0, kArgs)).has_value();
      };
      calls.push_back(net::co_spawn(pair.ioc, one, net::use_future));
    }
    bool ok = true;
    for (auto& f : calls) ok = f.get() && ok;
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

BENCHMARK_CAPTURE(BM_CallRoundTrip, tcp, "tcp")->UseRealTime();
BENCHMARK_CAPTURE(BM_CallRoundTrip, ws, "ws")->UseRealTime();
BENCHMARK_CAPTURE(BM_Call64InFlight, tcp, "tcp")->UseRealTime();
BENCHMARK_CAPTURE(BM_Call64InFlight, ws, "ws")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
