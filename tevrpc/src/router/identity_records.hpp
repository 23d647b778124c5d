#pragma once
// Identity records in the router cache, both ways:
//   hash "identities_records":  identity name -> tev id (decimal)
//   hash "tev_address_records": tev id (decimal) -> identity name
// Blocking (cache calls); no lock; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "redis_cache/redis_cache.hpp"
#include "tevrpc/error.hpp"

namespace tevrpc {

inline constexpr std::string_view kIdentitiesRecords = "identities_records";
inline constexpr std::string_view kTevAddressRecords = "tev_address_records";

// Records name <-> tev_id. When the second write fails the first is undone.
base::Result<void, TevRpcError> add_identity(const redis_cache::RedisCache& cache, std::string_view name,
                                             std::uint32_t tev_id);
// The tev id recorded for `name`, if any.
base::Result<std::optional<std::uint32_t>, TevRpcError> find_identity(const redis_cache::RedisCache& cache,
                                                                      std::string_view name);
// Deletes both records; tries the second even when the first fails.
base::Result<void, TevRpcError> remove_identity(const redis_cache::RedisCache& cache, std::string_view name,
                                                std::uint32_t tev_id);
// As remove_identity, but the name's record is deleted only while it still
// names `tev_id` (one indivisible step), so a newer holder keeps it, and the
// reverse record only once that step is done: a failure leaves it, so that it
// still leads to the name.
base::Result<void, TevRpcError> remove_identity_if_held(const redis_cache::RedisCache& cache, std::string_view name,
                                                        std::uint32_t tev_id);
// The name recorded for `tev_id`, if any.
base::Result<std::optional<std::string>, TevRpcError> find_address(const redis_cache::RedisCache& cache,
                                                                   std::uint32_t tev_id);
// Deletes the reverse record of `tev_id` only.
base::Result<void, TevRpcError> remove_address(const redis_cache::RedisCache& cache, std::uint32_t tev_id);

}  // namespace tevrpc
