// tevrpc-test-router [--reserve NAME]... [--max-queued-bytes N] [--router-id N] LISTENER_URL
//                    [REDIS_HOST [REDIS_PASSWORD]]
//
// Runs one router on LISTENER_URL for tests and benchmarks: with the memory
// cache and router id 0, or with the Redis cache on REDIS_HOST and a random
// router id (--router-id: that one, or none) reserved in the set
// "tevrpc_router_id", as a host of a cluster reserves it (the routers of the
// set clean up after one that dies). Each --reserve NAME keeps
// NAME for a peer of the program's own, connected in process, which takes it
// before the router is announced (as the server's own peer takes "kiv").
// Prints one line ("ready router_id=N tev_id_base=B") once it accepts peers,
// and runs until SIGTERM or SIGINT. The log level comes from TEVRPC_LOG_LEVEL
// (default info), the number of connection lanes (single-threaded runtimes
// the peers' connections are spread over) from TEVRPC_THREADS (default: as
// many as the server runs, base::IoLanes::default_count).

#include <malloc.h>

#include <algorithm>
#include <future>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <spdlog/sinks/stdout_sinks.h>

#include "base/io_lanes.hpp"
#include "base/log.hpp"
#include "redis_cache/redis_cache.hpp"
#include "tevrpc/peer.hpp"
#include "tevrpc/router.hpp"

namespace {

namespace net = boost::asio;

constexpr std::string_view kRouterIds = "tevrpc_router_id";

// `wanted`, or a random free id, reserved as a host reserves it, under `token`.
std::optional<std::uint16_t> reserve_router_id(const redis_cache::RedisCache& cache,
                                               std::optional<std::uint16_t> wanted, const std::string& token) {
  std::random_device rd;
  std::mt19937 gen(rd());
  for (int i = 0; i < (wanted ? 1 : 64); ++i) {
    auto id = wanted.value_or(static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(gen)));
    auto added = tevrpc::TevRpcRouter::reserve_router_id(cache, kRouterIds, id, std::chrono::seconds(60), token);
    if (added && *added) return id;
  }
  return std::nullopt;
}

}  // namespace

// Connects a peer of this program in process and has it take `name`.
bool hold_reserved_name(const tevrpc::InProcessConnector& connector, const net::any_io_executor& ex,
                        const std::string& name) {
  auto transport = connector.connect();
  if (!transport) return false;
  auto [peer, handle] = tevrpc::TevRpcPeer::create("", std::chrono::seconds(5), false);
  auto held = std::make_shared<std::promise<bool>>();
  auto done = held->get_future();
  auto task = [](tevrpc::TevRpcPeer p, tevrpc::TevRpcPeerHandle h, tevrpc::transport::TevRpcTransport t,
                 net::any_io_executor ex, std::string n, std::shared_ptr<std::promise<bool>> out) -> net::awaitable<void> {
    auto ran = co_await std::move(p).run_over(std::move(t), ex);
    if (!ran) {
      out->set_value(false);
      co_return;
    }
    auto id = co_await h.identify_async(n, tevrpc::TevRpcIdentityType::Upn, std::chrono::seconds(5));
    out->set_value(id.has_value());
    // The handle stays with the task's frame: the peer lives until the runtime stops.
    net::steady_timer forever(ex, net::steady_timer::time_point::max());
    co_await forever.async_wait(net::as_tuple(net::use_awaitable));
  };
  net::co_spawn(ex, task(std::move(peer), std::move(handle), std::move(transport).value(), ex, name, held),
                net::detached);
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready && done.get();
}

int main(int argc, char** argv) {
  // Large buffers come from and go back to the system directly, so that a
  // buffer given back after a burst leaves the resident size (as a host of
  // the router should set it too).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::vector<std::string> reserved;
  std::size_t max_queued = 0;
  std::optional<std::uint16_t> wanted_id;
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--reserve" && i + 1 < argc) {
      reserved.emplace_back(argv[++i]);
    } else if (std::string_view(argv[i]) == "--max-queued-bytes" && i + 1 < argc) {
      max_queued = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::string_view(argv[i]) == "--router-id" && i + 1 < argc) {
      wanted_id = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      args.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s [--reserve NAME]... [--router-id N] LISTENER_URL [REDIS_HOST [REDIS_PASSWORD]]\n",
                 argv[0]);
    return 2;
  }
  const char* level_env = std::getenv("TEVRPC_LOG_LEVEL");
  const auto level = spdlog::level::from_str(level_env != nullptr ? level_env : "info");
  base::set_logger_factory([level](const std::string& target) {
    static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>(target, sink);
    l->set_level(level);
    return l;
  });

  std::optional<redis_cache::RedisCache> cache;
  std::uint16_t router_id = 0;
  // The token of this start, under which the router holds its id.
  const std::string token = std::to_string(std::random_device()()) + "-" + std::to_string(::getpid());
  if (argc >= 3) {
    std::optional<std::string> password;
    if (argc == 4) password = argv[3];
    auto made = redis_cache::RedisCache::new_redis(argv[2], password, std::nullopt);
    if (!made) {
      std::fprintf(stderr, "Cannot open the Redis cache: %s\n", made.error().display().c_str());
      return 1;
    }
    cache.emplace(std::move(made).value());
    auto id = reserve_router_id(*cache, wanted_id, token);
    if (!id) {
      std::fprintf(stderr, "No free router id\n");
      return 1;
    }
    router_id = *id;
  } else {
    cache.emplace(redis_cache::RedisCache::new_memory());
  }

  // The router's own tasks run on `ioc` (one thread); the peers' connections
  // on TEVRPC_THREADS connection lanes (default: the server's count), a
  // thread each.
  const char* threads_env = std::getenv("TEVRPC_THREADS");
  const int workers = threads_env != nullptr ? std::max(1, std::atoi(threads_env))
                                             : static_cast<int>(base::IoLanes::default_count());
  base::IoContext ioc(1);
  base::IoLanes lanes(static_cast<std::size_t>(workers));
  tevrpc::RouterOptions options;
  options.cache_pool = std::make_shared<net::thread_pool>(4);
  options.reserved_names = reserved;
  options.connection_executors = lanes.executors();
  if (max_queued > 0) options.max_queued_bytes = max_queued;
  if (cache->is_redis()) {
    options.router_id_set = std::string(kRouterIds);
    options.liveness_token = token;
  }
  auto [router, stop_sender] = tevrpc::TevRpcRouter::create(router_id, *cache, argv[1], std::nullopt, options);
  const auto base = router.tev_id_base();
  const auto connector = router.in_process_connector();
  const auto releaser = router.releaser();
  auto spawned = tevrpc::TevRpcRouter::spawn(std::move(router), ioc.get_executor());
  if (!spawned) {
    std::fprintf(stderr, "Failed to spawn router: %s\n", spawned.error().display().c_str());
    return 1;
  }
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  auto work = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  // Stops every context and lets running cache calls finish, then destroys
  // the contexts' pending work while all of them exist.
  auto end_runtime = [&] {
    ioc.stop();
    if (runner.joinable()) runner.join();
    lanes.stop();
    options.cache_pool->join();
    ioc.shutdown();
    lanes.shutdown_work();
  };
  for (const auto& name : reserved) {
    if (!hold_reserved_name(connector, ioc.get_executor(), name)) {
      std::fprintf(stderr, "The program's own peer could not take %s\n", name.c_str());
      end_runtime();
      return 1;
    }
  }
  std::cout << "ready router_id=" << router_id << " tev_id_base=" << base << std::endl;
  runner.join();  // until SIGINT or SIGTERM stops the router's context
  end_runtime();
  // An orderly stop: the id leaves the set, and what the peers held in a
  // shared cache is given back.
  if (argc >= 3) (void)cache->srem(kRouterIds, router_id);
  if (argc >= 3) (void)releaser.release_all();
  tevrpc::TevRpcRouter::stop(std::move(stop_sender));
  return 0;
}
