#pragma once
// Liveness of the routers sharing one Redis cache. While it runs, a router
// keeps the value "tevrpc_router_alive:<router id>" set with an expiry and
// refreshes it well before the expiry; an orderly stop deletes it. A router
// that crashed stops refreshing, so within one expiry every other router sees
// it as gone: a name its peers held can be claimed again and no longer
// resolves to them. When a router starts with an id, whatever an earlier run
// with that id left in the cache (allocated tev ids and their identity
// records) is given back before it admits anyone.
//
// A router on a memory cache is alone: it needs none of this, and every
// holder it asks about is alive. Blocking helpers (cache calls); callable from
// any thread.

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "router/router_shared.hpp"

namespace tevrpc {

// The liveness key of the router whose tev-id range holds `id`.
std::string liveness_key(TevId id);

// False only when the cache says the router of `id` is gone; a cache error
// counts as alive.
bool router_is_alive(const redis_cache::RedisCache& cache, TevId id);

// Gives back what the cache holds for `id`: its name (while still its own),
// its reverse record and the allocated id.
void give_back_id(const redis_cache::RedisCache& cache, TevId id);

// Gives back the allocated ids of the range of `base` (left by an earlier run
// with the same router id); returns how many.
std::size_t give_back_stale_ids(const redis_cache::RedisCache& cache, TevId base);

// Marks the router alive (blocking); false when the cache refused.
bool mark_alive(TevRpcRouterShared& router);
// Deletes the router's liveness value; later refreshes are skipped.
void mark_gone(TevRpcRouterShared& router);

// Refreshes the liveness value until the runtime stops or mark_gone.
boost::asio::awaitable<void> keep_alive(SharedPtr router);

}  // namespace tevrpc
