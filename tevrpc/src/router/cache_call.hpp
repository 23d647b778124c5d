#pragma once
// Helpers shared by the router's cache users: the conversion of a cache
// failure into the router's error, and the text forms of tev ids.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "redis_cache/redis_cache.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"

namespace tevrpc::router_detail {

// "Internal error: brackwen::CacheError : <display of the cache error>"
inline TevRpcError from_cache(const redis_cache::CacheError& e) {
  return TevRpcError::internal("brackwen::CacheError : " + e.display());
}

// 0x00020001
inline std::string hex_id(std::uint32_t id) { return tev_id_hex(id); }

}  // namespace tevrpc::router_detail
