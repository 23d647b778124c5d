/*
 * Connects the generic connection pool to Redis by supplying hooks that open, check and judge
 * connections, and by translating pool errors into CacheError. create must succeed before checkout
 * can lend out a connection as a Lease.
 */
#include "redis_pool.hpp"

#include <hiredis/hiredis.h>

#include "base/log.hpp"

namespace redis_cache::detail {
namespace {

KIV_LOGGER(pool_log, "redis_cache::pool")

}  // namespace

CacheResult<std::unique_ptr<RedisPool>> RedisPool::create(RedisConnectionManager manager, const PoolOptions& options) {
  // The open and check hooks share this one immutable manager, which lives as long as either hook
  // does.
  auto shared = std::make_shared<const RedisConnectionManager>(std::move(manager));
  base::PoolHooks<RedisConnection> hooks;
  hooks.open = [shared](std::optional<std::chrono::milliseconds> limit) { return shared->connect(limit); };
  hooks.check = [shared](RedisConnection& c, std::chrono::milliseconds limit) { return shared->is_valid(c.get(), limit); };
  // A broken context cannot be reused; maintenance opens a replacement.
  hooks.reusable = [](const RedisConnection& c) { return c && c->err == 0; };
  hooks.report = [](const std::string& text) { pool_log()->error("{}", text); };
  base::PoolSettings settings;
  settings.max_size = options.max_size;
  // The idle target equals the maximum, so the pool is asked to stay fully stocked.
  settings.min_idle = options.max_size;
  settings.checkout_timeout = options.connection_timeout;
  settings.idle_timeout = options.idle_timeout;
  settings.max_lifetime = options.max_lifetime;
  settings.maintenance_interval = options.maintenance_interval;
  auto pool = base::ConnectionPool<RedisConnection>::create(std::move(hooks), settings);
  if (!pool) return base::Unexpected(CacheError::other(std::move(pool).error()));
  return std::unique_ptr<RedisPool>(new RedisPool(std::move(pool).value()));
}

CacheResult<RedisPool::Lease> RedisPool::checkout() {
  auto lease = pool_->checkout();
  // Checkout failures become connection errors, while a failed create above is reported as other.
  if (!lease) return base::Unexpected(CacheError::connection(std::move(lease).error()));
  return Lease(std::move(lease).value());
}

}  // namespace redis_cache::detail
