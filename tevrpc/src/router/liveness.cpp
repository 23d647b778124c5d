#include "router/liveness.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "router/identity_records.hpp"
#include "router/router_log.hpp"

namespace tevrpc {

namespace {
constexpr std::string_view kAllocated = "allocated_tev_id";
}

std::string liveness_key(TevId id) { return "tevrpc_router_alive:" + std::to_string(id >> 16); }

bool router_is_alive(const redis_cache::RedisCache& cache, TevId id) {
  if (!cache.is_redis()) return true;
  auto alive = cache.exists(liveness_key(id));
  return !alive || *alive;
}

void give_back_id(const redis_cache::RedisCache& cache, TevId id) {
  const auto id_text = std::to_string(id);
  if (auto name = find_address(cache, id); name && *name) {
    (void)cache.hdel_if(kIdentitiesRecords, **name, id_text);
  }
  (void)remove_address(cache, id);
  (void)cache.srem(kAllocated, id);
}

std::size_t give_back_stale_ids(const redis_cache::RedisCache& cache, TevId base) {
  auto members = cache.smembers(kAllocated);
  if (!members) {
    router_log()->warn("Unable to read the allocated tev ids: {}", members.error().debug());
    return 0;
  }
  std::size_t given = 0;
  for (const auto& m : *members) {
    std::uint64_t v = 0;
    if (!redis_cache::detail::parse_unsigned(m, 0xFFFFFFFFu, v)) continue;
    const auto id = static_cast<TevId>(v);
    if ((id & 0xFFFF0000u) != base) continue;
    give_back_id(cache, id);
    ++given;
  }
  if (given > 0) router_log()->info("Gave back {} tev ids left by an earlier run of this router", given);
  return given;
}

bool mark_alive(TevRpcRouterShared& router) {
  std::lock_guard lock(router.liveness_mutex);
  if (router.liveness_gone) return true;
  auto r = router.cache.set_expiring(liveness_key(router.tev_id_base), "1", router.options.liveness_ttl);
  if (!r) {
    router_log()->warn("Unable to mark the router alive in the cache: {}", r.error().debug());
    return false;
  }
  return true;
}

void mark_gone(TevRpcRouterShared& router) {
  std::lock_guard lock(router.liveness_mutex);
  router.liveness_gone = true;
  if (router.cache.is_redis()) (void)router.cache.del(liveness_key(router.tev_id_base));
}

boost::asio::awaitable<void> keep_alive(SharedPtr router) {
  namespace net = boost::asio;
  net::steady_timer timer(co_await net::this_coro::executor);
  while (true) {
    timer.expires_after(router->options.liveness_refresh);
    co_await timer.async_wait(net::use_awaitable);
    {
      std::lock_guard lock(router->liveness_mutex);
      if (router->liveness_gone) co_return;
    }
    TevRpcRouterShared* r = router.get();
    auto job = [r] { return mark_alive(*r); };
    (void)co_await router->blocking(std::move(job));
  }
}

}  // namespace tevrpc
