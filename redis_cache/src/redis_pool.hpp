#pragma once
// RedisPool: a bounded pool of connections made by a RedisConnectionManager,
// on the project's generic pool (base/connection_pool.hpp). Creation opens
// every connection (retrying until the connection time-out); a checkout hands
// out an idle connection that passed a PING, or opens a new one while fewer
// than max_size exist, or waits for one to come back, at most the connection
// time-out. A maintenance thread closes connections that stayed idle or lived
// too long and opens replacements. Thread-safe.

#include <memory>

#include "base/connection_pool.hpp"
#include "redis_cache/redis_cache.hpp"
#include "redis_cache/redis_connection.hpp"

namespace redis_cache::detail {

class RedisPool {
 public:
  // Opens max_size connections; Other("timed out waiting for connection[: last failure]")
  // when they are not all open within the connection time-out.
  static CacheResult<std::unique_ptr<RedisPool>> create(RedisConnectionManager manager, const PoolOptions& options);

  // A connection held by one operation; given back on destruction unless its
  // context broke.
  class Lease {
   public:
    explicit Lease(base::ConnectionPool<RedisConnection>::Lease inner) : inner_(std::move(inner)) {}
    redisContext* get() const { return inner_.get().get(); }

   private:
    base::ConnectionPool<RedisConnection>::Lease inner_;
  };

  // ConnectionError("timed out waiting for connection[: last failure]").
  CacheResult<Lease> checkout();

 private:
  explicit RedisPool(std::unique_ptr<base::ConnectionPool<RedisConnection>> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<base::ConnectionPool<RedisConnection>> pool_;
};

}  // namespace redis_cache::detail
