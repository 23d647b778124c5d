// What a slow Redis costs a peer's set-up: a router whose cache goes through
// a delaying proxy in front of a real redis-server on loopback, each Redis
// answer held back by a fixed delay. Every figure is printed beside its
// floor, the fewest Redis round trips that step needs times the delay, with
// the round trips the proxy counted:
//   - a Register of 10 names new to the router (floor 2: the pool's check of
//     the connection, then one step for all names), and of 10 names it knows
//     (floor 0);
//   - a Bind of 8 interfaces (floor 2);
//   - a whole peer set-up: admission, a Register of two new interfaces, a
//     Resolve, an Identify and a Bind (floor 10);
//   - 16 peers registering 10 new names each at once, while another peer
//     resolves a name in a loop: each Register, and the Resolves' p50 and
//     maximum (floor 2 each).
// Runs at +0 ms and at +200 ms (--delays to change). The router runs as the
// program runs it: four threads for its cache calls (of which the peers'
// set-up work takes at most three at once) and a pool of 15 Redis
// connections; but it does not refresh its liveness while the bench runs
// (the program does every 5 s). That refresh is the router's upkeep, not a
// peer's work, and its two round trips (the pool's check, then the write)
// would count in whatever step they fell in.
//
//   slow_redis_bench [--delays 0,200] [--repeat 3]

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bench_options.hpp"
#include "support/delaying_proxy.hpp"
#include "support/loopback.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"
#include "tevrpc/router.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using M = tevrpc::TevRpcMessage;
using Peer = support::BlockingRawPeer;

// The program's number of threads for the router's cache calls.
constexpr int kCacheThreads = 4;
constexpr auto kWait = 60000ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Row {
  std::string what;
  double time_ms;
  std::uint64_t round_trips;  // counted by the proxy (0 when not counted)
  int floor_rounds;
};

struct Target {
  std::string what;
  std::string figure;
  std::string goal;
  bool met;
};

// A router on a free port over `cache`, run as the program runs it.
class Router {
 public:
  explicit Router(redis_cache::RedisCache cache) {
    tevrpc::RouterOptions o;
    o.cache_pool = runtime_.pool();
    o.connection_executors = runtime_.lanes();
    o.liveness_refresh = 1h;  // longer than the run: see the top of the file
    o.liveness_ttl = 2h;      // and alive for all of it
    auto [router, sender] =
        tevrpc::TevRpcRouter::create(1, std::move(cache), "tcp://127.0.0.1:" + std::to_string(port), std::nullopt, o);
    stop_.emplace(std::move(sender));
    auto spawned = tevrpc::TevRpcRouter::spawn(std::move(router), runtime_.executor());
    if (!spawned) throw std::runtime_error(spawned.error().display());
    future_.emplace(std::move(spawned).value());
  }

 private:
  support::PortReservation reserved_;
  support::TestRuntime runtime_{{.threads = 4, .blocking_threads = kCacheThreads, .lanes = 2}};

 public:
  const std::uint16_t port = reserved_.port();

 private:
  std::optional<tevrpc::RouterStopSender> stop_;
  std::optional<tevrpc::RouterStopFuture> future_;
};

M::Register register_of(const std::string& prefix, int ifaces, int procs_each) {
  M::Register r;
  for (int i = 0; i < ifaces; ++i) {
    tevrpc::TevRpcIfaceDef d{0, tevrpc::kDefFlagName, prefix + std::to_string(i), {}};
    for (int p = 0; p < procs_each; ++p) d.procs.push_back({0, tevrpc::kDefFlagName, "proc" + std::to_string(p)});
    r.msg.ifaces.push_back(std::move(d));
  }
  return r;
}

void expect(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("no answer: ") + what);
}

void exchange(Peer& p, M m, const char* what) {
  p.send(std::move(m));
  auto a = p.recv(kWait);
  expect(a.has_value() && (a->hdr().flags & tevrpc::kFlagFailure) == 0, what);
}

// A Bind of interfaces 1..n from `client` to `server`, answered by `server`.
void bind(Peer& client, tevrpc::TevId client_id, Peer& server, tevrpc::TevId server_id, std::uint16_t n) {
  M::Bind b;
  b.hdr.src_id = client_id;
  b.hdr.dst_id = server_id;
  for (std::uint16_t i = 1; i <= n; ++i) b.msg.ifaces.push_back({i, tevrpc::kDefFlagNoProcs, "", {}});
  client.send(b);
  expect(server.recv(kWait).has_value(), "bind request");
  b.hdr = {};
  b.hdr.flags = tevrpc::kFlagResponse;
  b.hdr.src_id = server_id;
  b.hdr.dst_id = client_id;
  server.send(b);
  expect(client.recv(kWait).has_value(), "bind response");
}

M::Identity identify(const std::string& name) {
  M::Identity i;
  i.msg = {tevrpc::TevRpcIdentityType::Upn, 0, name};
  return i;
}

M::Resolve resolve(const std::string& name) {
  M::Resolve r;
  r.msg.identity = tevrpc::TevRpcIdentityMsg{tevrpc::TevRpcIdentityType::Upn, 0, name};
  return r;
}

std::vector<Row> run_at(support::RedisServer& redis, std::chrono::milliseconds delay, int repeat, int pass) {
  redis.flush_all();
  support::DelayingProxy proxy(redis.port());
  auto cache = redis_cache::RedisCache::new_redis(proxy.host(), std::nullopt, std::nullopt);
  if (!cache) throw std::runtime_error(cache.error().display());
  Router router(std::move(cache).value());
  proxy.set_delay(delay);
  std::vector<Row> rows;
  auto measure = [&](const std::string& what, int floor_rounds, const std::function<void()>& step) {
    proxy.reset_round_trips();
    const auto t0 = Clock::now();
    step();
    rows.push_back({what, ms(Clock::now() - t0), proxy.round_trips(), floor_rounds});
  };
  const std::string tag = fmt::format("p{}d{}", pass, delay.count());

  Peer server(router.port);
  const auto server_id = server.join();
  exchange(server, identify("server-" + tag), "identify the server");
  // Each repeat's peer stays connected until the pass ends: a peer that left
  // would have its records removed, cache work running beside the measures.
  std::vector<std::unique_ptr<Peer>> kept;
  for (int r = 0; r < repeat; ++r) {
    const std::string name = fmt::format("{}r{}", tag, r);
    std::unique_ptr<Peer> peer;
    tevrpc::TevId id = 0;
    measure("whole peer set-up", 10, [&] {
      peer = std::make_unique<Peer>(router.port);
      id = peer->join();
      exchange(*peer, register_of("Kiv" + name + "-", 2, 5), "register");
      exchange(*peer, resolve("server-" + tag), "resolve");
      exchange(*peer, identify("peer-" + name), "identify");
      bind(*peer, id, server, server_id, 1);
    });
    measure("register of 10 new names", 2, [&] { exchange(*peer, register_of("New" + name + "-", 1, 9), "register"); });
    measure("register of 10 known names", 0,
            [&] { exchange(*peer, register_of("New" + name + "-", 1, 9), "register"); });
    measure("bind of 8 interfaces", 2, [&] { bind(*peer, id, server, server_id, 8); });
    kept.push_back(std::move(peer));
  }

  // 16 Registers at once, and another peer's Resolves meanwhile.
  constexpr int kBusy = 16;
  std::vector<std::unique_ptr<Peer>> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<Peer>(router.port));
    busy.back()->join();
  }
  Peer watcher(router.port);
  watcher.join();
  std::barrier start(kBusy + 1);
  std::atomic<int> left{kBusy};
  std::vector<double> register_ms(kBusy);
  std::vector<std::thread> threads;
  proxy.reset_round_trips();
  for (int i = 0; i < kBusy; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto t0 = Clock::now();
      exchange(*busy[static_cast<std::size_t>(i)], register_of(fmt::format("Busy{}-{}-", tag, i), 1, 9), "register");
      register_ms[static_cast<std::size_t>(i)] = ms(Clock::now() - t0);
      --left;
    });
  }
  std::vector<double> resolve_ms;
  start.arrive_and_wait();
  while (left.load() > 0 || resolve_ms.size() < 3) {
    const auto t0 = Clock::now();
    watcher.send(resolve("server-" + tag));
    expect(watcher.recv(kWait).has_value(), "resolve");
    resolve_ms.push_back(ms(Clock::now() - t0));
  }
  for (auto& t : threads) t.join();
  std::sort(resolve_ms.begin(), resolve_ms.end());
  std::sort(register_ms.begin(), register_ms.end());
  rows.push_back({"16 registers at once: slowest register", register_ms.back(), 0, 2});
  rows.push_back({fmt::format("16 registers at once: resolve p50 ({} resolves)", resolve_ms.size()),
                  resolve_ms[resolve_ms.size() / 2], 0, 2});
  rows.push_back({"16 registers at once: resolve max", resolve_ms.back(), 0, 2});
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> delays{0, 200};
  int repeat = 3;
  try {
    for (bench::Args args(argc, argv); args.next();) {
      if (args.name() == "--delays") {
        delays.clear();
        for (const auto& d : bench::split(args.value())) delays.push_back(std::stoi(d));
      } else if (args.name() == "--repeat") {
        repeat = std::max(1, std::stoi(args.value()));
      } else {
        args.unknown();
      }
    }
    base::set_logger_factory([](const std::string& target) {
      auto l = std::make_shared<spdlog::logger>(target);  // no sink: the router's records are not wanted here
      return l;
    });
    support::RedisServer redis;
    std::vector<Target> targets;
    std::printf("a router whose Redis answers come late; floor: the fewest round trips a step needs x the delay\n");
    std::printf("time: median of %d (the 16-at-once figures: one run)\n\n", repeat);
    for (int d : delays) {
      const auto delay = std::chrono::milliseconds(d);
      const auto rows = run_at(redis, delay, repeat, d);
      // The median of each figure's repeats.
      std::vector<std::string> order;
      for (const auto& r : rows) {
        if (std::find(order.begin(), order.end(), r.what) == order.end()) order.push_back(r.what);
      }
      std::printf("+%d ms per Redis answer\n", d);
      std::printf("  %-52s %10s %12s %6s %12s %8s\n", "figure", "time ms", "round trips", "floor", "floor ms", "ratio");
      for (const auto& what : order) {
        std::vector<const Row*> same;
        for (const auto& r : rows) {
          if (r.what == what) same.push_back(&r);
        }
        std::sort(same.begin(), same.end(), [](auto* a, auto* b) { return a->time_ms < b->time_ms; });
        const Row& r = *same[same.size() / 2];
        std::uint64_t most_rounds = 0;
        for (auto* s : same) most_rounds = std::max(most_rounds, s->round_trips);
        const double floor_ms = r.floor_rounds * d;
        const std::string counted = r.what.rfind("16 ", 0) == 0 ? "-" : std::to_string(most_rounds);
        const std::string ratio = floor_ms > 0 ? fmt::format("{:.2f}", r.time_ms / floor_ms) : "-";
        std::printf("  %-52s %10.1f %12s %6d %12.0f %8s\n", r.what.c_str(), r.time_ms, counted.c_str(), r.floor_rounds,
                    floor_ms, ratio.c_str());
        if (d == 0) continue;
        // In round trips of the delay: what the step took, and what it may take.
        const double rounds = r.time_ms / d;
        double allowed = r.floor_rounds;
        if (r.what == "16 registers at once: resolve max") allowed = 5;
        if (r.what.rfind("16 registers at once: slowest", 0) == 0) continue;
        const bool counted_ok = counted == "-" || most_rounds <= static_cast<std::uint64_t>(allowed);
        targets.push_back({fmt::format("{} (+{} ms)", r.what, d),
                           fmt::format("{:.1f} rounds ({} counted)", rounds, counted),
                           fmt::format("<= {:.0f} rounds", allowed), counted_ok && rounds <= allowed + 0.5});
      }
      std::printf("\n");
    }
    std::printf("targets (a step's time in round trips of the delay, beside its floor)\n");
    std::printf("target  %-58s %-26s %-16s %s\n", "what", "figure", "goal", "outcome");
    for (const auto& t : targets) {
      std::printf("target  %-58s %-26s %-16s %s\n", t.what.c_str(), t.figure.c_str(), t.goal.c_str(),
                  t.met ? "met" : "MISSED");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slow_redis_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
