#pragma once
// RedisPool: a bounded pool of connections made by a RedisConnectionManager.
// Creation opens every connection (retrying until the connection time-out);
// a checkout hands out an idle connection that passed a PING, or opens a new
// one while fewer than max_size exist, or waits for one to come back, at most
// the connection time-out. A maintenance thread closes connections that stayed
// idle or lived too long and opens replacements. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "redis_cache/redis_cache.hpp"
#include "redis_cache/redis_connection.hpp"

namespace redis_cache::detail {

class RedisPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens max_size connections; Other("timed out waiting for connection[: last failure]")
  // when they are not all open within the connection time-out.
  static CacheResult<std::unique_ptr<RedisPool>> create(RedisConnectionManager manager, const PoolOptions& options);
  ~RedisPool();

  // A connection held by one operation; given back on destruction unless its
  // context broke.
  class Lease {
   public:
    Lease(RedisPool* pool, RedisConnection c, Clock::time_point created)
        : pool_(pool), conn_(std::move(c)), created_(created) {}
    Lease(Lease&&) = default;
    ~Lease();
    redisContext* get() const { return conn_.get(); }

   private:
    RedisPool* pool_;
    RedisConnection conn_;
    Clock::time_point created_;
  };

  // ConnectionError("timed out waiting for connection[: last failure]").
  CacheResult<Lease> checkout();

 private:
  struct Idle {
    RedisConnection conn;
    Clock::time_point created;
    Clock::time_point last_used;
  };

  RedisPool(RedisConnectionManager manager, const PoolOptions& options)
      : manager_(std::move(manager)), options_(options) {}
  void give_back(RedisConnection c, Clock::time_point created);
  void note_failure(const std::string& text);  // logs; caller holds no lock
  std::string timeout_text();                  // takes mutex_
  void maintain();
  bool open_one();  // opens one connection into the idle list when below max_size

  const RedisConnectionManager manager_;
  const PoolOptions options_;

  std::mutex mutex_;
  std::condition_variable changed_;  // callers waiting for a connection
  std::condition_variable stop_;     // the maintenance thread
  std::deque<Idle> idle_;          // guarded by mutex_
  std::size_t live_ = 0;           // idle plus leased plus being opened; guarded by mutex_
  std::string last_failure_;       // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::thread maintenance_;        // started last, joined first
};

}  // namespace redis_cache::detail
