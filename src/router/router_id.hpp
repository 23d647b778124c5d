#pragma once
// The draw of a free router id in a cluster: random 16-bit ids, each checked
// and then reserved in the cluster's cache set of ids in use. Blocks (cache
// calls and the pauses between cache errors): call it at start, off the
// runtime.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "redis_cache/redis_cache.hpp"
#include "router/router.hpp"

namespace kiv_server::router {

// The cache set of the router ids in use in a cluster.
inline constexpr std::string_view kRouterIdSet = "tevrpc_router_id";

// How long a reserved id stays marked alive before the RPC router keeps its
// own liveness.
inline constexpr std::chrono::milliseconds kStartUpHold{60000};

// Set membership and reservation of a router id in the set `key`.
redis_cache::CacheResult<bool> is_router_id_taken(const redis_cache::RedisCache& cache, std::string_view key,
                                                  std::uint16_t id);
// True when `id` was newly added (it is ours). The id's lease is taken for
// kStartUpHold with it, under `token` (the RPC router's
// RouterOptions::liveness_token), so that no router of the cluster takes it
// for a dead one before the RPC router keeps its own lease; false when it
// is still held (a router with this id may be coming back).
redis_cache::CacheResult<bool> reserve_router_id(const redis_cache::RedisCache& cache, std::string_view key,
                                                 std::uint16_t id, std::string_view token);

// A free router id reserved in the cache under `token`; pauses between cache
// errors (doubling from `o.id_draw_first_pause` up to `o.id_draw_max_pause`)
// and gives up after `o.id_draw_limit` (nothing then).
std::optional<std::uint16_t> draw_router_id(const redis_cache::RedisCache& cache, const RouterHostOptions& o,
                                            std::string_view token);

}  // namespace kiv_server::router
