// The Redis variant of the cache under more callers than it has connections.
#include "redis_cache/redis_cache.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/redis_server.hpp"

namespace redis_pool_contention {
namespace {

using namespace std::chrono_literals;

// A connection given back to the pool goes to a caller that waits for one,
// at once: no caller waits out its time-out, let alone fails, while a
// connection lies idle.
TEST(RedisPoolContention, WaitingCallersGetReturnedConnections) {
  support::RedisServer server;
  redis_cache::PoolOptions o;
  o.max_size = 1;
  o.connection_timeout = 10000ms;
  auto made = redis_cache::RedisCache::new_redis(server.host(), std::nullopt, std::nullopt, o);
  ASSERT_TRUE(made) << made.error().display();
  const redis_cache::RedisCache cache = std::move(made).value();

  constexpr int kThreads = 8;
  constexpr int kOps = 50;
  std::atomic<int> failures{0};
  std::atomic<long> slowest_ms{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto r = cache.hset("h", std::to_string(t), std::to_string(i));
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              started).count();
        long seen = slowest_ms.load();
        while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
        }
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight callers share one connection and wait for a few short commands; a
  // lost wake-up shows as a wait of the whole time-out (10 s), far beyond
  // what a busy machine adds to those commands.
  EXPECT_LT(slowest_ms.load(), 5000) << "a caller waited for a connection that was idle";
}

}  // namespace
}  // namespace redis_pool_contention
