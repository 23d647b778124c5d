/*
 * Finds a free router id and reserves it in the shared cache, blocking the calling thread until it
 * succeeds or the time limit passes. Each round picks an id, asks whether it is in use and then
 * tries to reserve it under the caller's token; cache errors slow the rounds down.
 */
#include "router/router_id.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <thread>

#include "model/field_types.hpp"
#include "router/host_log.hpp"
#include "tevrpc/router.hpp"

namespace kiv_server::router {
namespace {

std::uint16_t draw_u16() {
  std::array<std::uint8_t, 2> b{};
  model::fill_random(std::span<std::uint8_t>(b));
  // The first byte is the low one: 0x34 then 0x12 gives 0x1234, 4660. The whole range 0 to 65535
  // can come out.
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace

redis_cache::CacheResult<bool> is_router_id_taken(const redis_cache::RedisCache& cache, std::string_view key,
                                                  std::uint16_t id) {
  return cache.sismember(key, id);
}

redis_cache::CacheResult<bool> reserve_router_id(const redis_cache::RedisCache& cache, std::string_view key,
                                                 std::uint16_t id, std::string_view token) {
  return tevrpc::TevRpcRouter::reserve_router_id(cache, key, id, kStartUpHold, token);
}

std::optional<std::uint16_t> draw_router_id(const redis_cache::RedisCache& cache, const RouterHostOptions& o,
                                            std::string_view token) {
  const auto deadline = std::chrono::steady_clock::now() + o.id_draw_limit;
  auto pause = o.id_draw_first_pause;
  auto sleep_within_limit = [&](std::chrono::steady_clock::duration d) {
    // Sleeps no longer than the time left, and not at all once the deadline has passed: with 400
    // ms left, a pause of 800 ms becomes 400.
    std::this_thread::sleep_for(
        std::min(d, std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {})));
  };
  auto cache_failed = [&](const redis_cache::CacheError& e) {
    host_log()->warn("Router id draw: the cache failed: {}", e.display());
    sleep_within_limit(pause);
    // By default the pauses run 100, 200, 400 and so on to 3200, then stay at 5000 ms; a later
    // success does not set them back.
    pause = std::min(pause * 2, o.id_draw_max_pause);
  };
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint16_t id = o.router_id.value_or(draw_u16());
    auto taken = is_router_id_taken(cache, kRouterIdSet, id);
    if (!taken) {
      cache_failed(taken.error());
      continue;
    }
    // A drawn id in use gives way to another draw at once; a fixed one is
    // asked for again after a pause, not in a loop on the cache.
    if (*taken) {
      if (o.router_id) sleep_within_limit(o.id_draw_first_pause);
      continue;
    }
    auto reserved = reserve_router_id(cache, kRouterIdSet, id, token);
    if (!reserved) {
      cache_failed(reserved.error());
      continue;
    }
    // False means the id was not obtained although it looked free just before, as when another
    // router reserves it between the two calls; the loop then goes on.
    if (*reserved) return id;
    if (o.router_id) sleep_within_limit(o.id_draw_first_pause);
  }
  return std::nullopt;
}

}  // namespace kiv_server::router
