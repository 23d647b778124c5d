#pragma once
// The draw of a free router id in a cluster: random 16-bit ids, each checked
// and then reserved in the cluster's cache set of ids in use. Blocks (cache
// calls and the pauses between cache errors): call it at start, off the
// runtime.

#include <cstdint>
#include <optional>

#include "redis_cache/redis_cache.hpp"
#include "router/router.hpp"

namespace kiv_server::router {

// A free router id reserved in the cache; pauses between cache errors
// (doubling from `o.id_draw_first_pause` up to `o.id_draw_max_pause`) and gives
// up after `o.id_draw_limit` (nothing then).
std::optional<std::uint16_t> draw_router_id(const redis_cache::RedisCache& cache, const RouterHostOptions& o);

}  // namespace kiv_server::router
