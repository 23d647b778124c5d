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
// With the host's set of router ids (RouterOptions::router_id_set), a live
// router also looks for routers of that set whose value expired, and one of
// them (the one whose claim "tevrpc_router_cleanup:<router id>", set only when
// absent and with an expiry, succeeds) gives back what the dead router's peers
// held, as an orderly stop would, and its id in the set; not for one expiry
// after its own refresh failed or found its value gone (the others may not
// have refreshed since the cache came back). A router that comes
// back after it was taken for dead, or that finds its value gone because the
// cache lost its data, publishes again everything it holds (its id in the
// set, its peers' ids, names and bind contexts, the interface registry), once
// any clean-up of it has ended.
//
// A router on a memory cache is alone: it needs none of this, and every
// holder it asks about is alive. Blocking helpers (cache calls); callable from
// any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/router_shared.hpp"

namespace tevrpc {

// The liveness key of the router whose tev-id range holds `id`.
std::string liveness_key(TevId id);
// The key of the claim to clean up after the router `router_id`.
std::string cleanup_key(std::uint16_t router_id);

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
// What a refresh of the liveness value found.
enum class Refresh { Kept, Lost, Failed };
// Refreshes the value; Lost when it had gone (expired, or lost by the cache).
Refresh refresh_alive(TevRpcRouterShared& router);
// Deletes the router's liveness value; later refreshes are skipped.
void mark_gone(TevRpcRouterShared& router);

// The routers of the host's set whose liveness value is gone and whose
// clean-up this router has claimed.
std::vector<std::uint16_t> claim_dead_routers(TevRpcRouterShared& router);
// Gives back what the peers of the dead router `dead` held (telling their
// bind partners), then its id in the host's set, then the claim.
boost::asio::awaitable<void> clean_up_router(SharedPtr router, std::uint16_t dead);
// Writes again what this router holds; false when the cache failed or a
// clean-up of this router is still running (the caller tries again later).
boost::asio::awaitable<bool> publish_again(SharedPtr router);

// Refreshes the liveness value until the runtime stops or mark_gone; looks
// for dead routers and publishes again after a loss, each period.
boost::asio::awaitable<void> keep_alive(SharedPtr router);

}  // namespace tevrpc
