// tevrpc-test-router LISTENER_URL [REDIS_HOST [REDIS_PASSWORD]]
//
// Runs one router on LISTENER_URL for tests and benchmarks: with the memory
// cache and router id 0, or with the Redis cache on REDIS_HOST and a random
// router id reserved in the set "tevrpc_router_id". Prints one line
// ("ready router_id=N tev_id_base=B") once it accepts peers, and runs until
// SIGTERM or SIGINT. The log level comes from TEVRPC_LOG_LEVEL (default info).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <spdlog/sinks/stdout_sinks.h>

#include "base/log.hpp"
#include "redis_cache/redis_cache.hpp"
#include "tevrpc/router.hpp"

namespace {

namespace net = boost::asio;

std::optional<std::uint16_t> reserve_router_id(const redis_cache::RedisCache& cache) {
  std::random_device rd;
  std::mt19937 gen(rd());
  for (int i = 0; i < 64; ++i) {
    auto id = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(gen));
    auto added = cache.sadd_count("tevrpc_router_id", id);
    if (added && *added == 1) return id;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s LISTENER_URL [REDIS_HOST [REDIS_PASSWORD]]\n", argv[0]);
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
  if (argc >= 3) {
    std::optional<std::string> password;
    if (argc == 4) password = argv[3];
    auto made = redis_cache::RedisCache::new_redis(argv[2], password, std::nullopt);
    if (!made) {
      std::fprintf(stderr, "Cannot open the Redis cache: %s\n", made.error().display().c_str());
      return 1;
    }
    cache.emplace(std::move(made).value());
    auto id = reserve_router_id(*cache);
    if (!id) {
      std::fprintf(stderr, "No free router id\n");
      return 1;
    }
    router_id = *id;
  } else {
    cache.emplace(redis_cache::RedisCache::new_memory());
  }

  net::io_context ioc(4);
  tevrpc::RouterOptions options;
  options.cache_pool = std::make_shared<net::thread_pool>(4);
  auto [router, stop_sender] = tevrpc::TevRpcRouter::create(router_id, *cache, argv[1], std::nullopt, options);
  const auto base = router.tev_id_base();
  auto spawned = tevrpc::TevRpcRouter::spawn(std::move(router), ioc.get_executor());
  if (!spawned) {
    std::fprintf(stderr, "Failed to spawn router: %s\n", spawned.error().display().c_str());
    return 1;
  }
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  std::cout << "ready router_id=" << router_id << " tev_id_base=" << base << std::endl;

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  options.cache_pool->join();
  if (argc >= 3) (void)cache->srem("tevrpc_router_id", router_id);
  tevrpc::TevRpcRouter::stop(std::move(stop_sender));
  return 0;
}
