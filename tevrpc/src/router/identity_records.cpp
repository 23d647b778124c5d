/*
 * Keeps a two-way mapping between names and ids in two cache hashes, turning a failed cache call
 * into a TevRpcError. The hashes are changed by separate calls, so another caller can briefly see
 * one half of a pair without the other. add_identity writes the id's record first and the name's
 * second, while the removals take the name's first. The lookups read one hash each and do not
 * check it against the other.
 */
#include "router/identity_records.hpp"

#include "router/router_log.hpp"
#include "router/cache_call.hpp"

namespace tevrpc {
namespace {

using router_detail::hex_id;

}  // namespace

base::Result<void, TevRpcError> add_identity(const redis_cache::RedisCache& cache, std::string_view name,
                                             std::uint32_t tev_id) {
  // Decimal text is the field in one hash and the compared value in remove_identity_if_held: id
  // 255 is "255" in both.
  const auto id_text = std::to_string(tev_id);
  auto reverse = cache.hset(kTevAddressRecords, id_text, name);
  if (!reverse) {
    return base::Unexpected(
        TevRpcError::internal(fmt::format("Unable to add identity {} to peer {}", name, hex_id(tev_id))));
  }
  // Redis tells whether the field was new; the memory store always says true.
  if (cache.is_redis() && !*reverse) {
    router_log()->warn("Tev addr {} was updated and now has identity {}", hex_id(tev_id), printable(name));
  }
  // Must be read before the write below, after which the name would be found every time. A failed
  // read counts as not existing, which affects only the log line chosen at the end.
  bool existed = false;
  if (!cache.is_redis()) {
    auto before = cache.hget<std::string>(kIdentitiesRecords, name);
    existed = before && before->has_value();
  }
  auto forward = cache.hset(kIdentitiesRecords, name, tev_id);
  if (!forward) {
    // The undo deletes the field and does not bring back a name the id had before. If it fails
    // too, that is only logged, and the caller gets the error of the second write.
    if (auto undo = cache.hdel(kTevAddressRecords, {id_text}); !undo) {
      router_log()->error("Unable to clean tev id record {}, got error {}", hex_id(tev_id), undo.error().debug());
    }
    return base::Unexpected(TevRpcError::internal(fmt::format(
        "Unable to add record of identity {} to peer {} with error {}", name, hex_id(tev_id), forward.error().debug())));
  }
  if (cache.is_redis() ? *forward : !existed) {
    router_log()->info("Identity added in router cache: kiv_id: {}, tev_id: {}", printable(name), hex_id(tev_id));
  } else {
    router_log()->warn("Identity {} was updated and now belongs to peer {}", printable(name), hex_id(tev_id));
  }
  return {};
}

// A name with no record is a success holding nullopt; an error means the lookup itself failed.
base::Result<std::optional<std::uint32_t>, TevRpcError> find_identity(const redis_cache::RedisCache& cache,
                                                                      std::string_view name) {
  auto found = cache.hget<std::uint32_t>(kIdentitiesRecords, name);
  if (!found) {
    return base::Unexpected(
        TevRpcError::internal(fmt::format("got error while doing identity lookup {}", found.error().debug())));
  }
  return *found;
}

// The name's record goes whichever id it holds: with "a" recorded for 9, a call for "a" and 5
// deletes it.
base::Result<void, TevRpcError> remove_identity(const redis_cache::RedisCache& cache, std::string_view name,
                                                std::uint32_t tev_id) {
  bool failed = false;
  if (auto r = cache.hdel(kIdentitiesRecords, {std::string(name)}); !r) {
    router_log()->error("Unable to clean tev id record {}", hex_id(tev_id));
    failed = true;
  } else {
    router_log()->info("Identity removed from router cache: kiv_id: {}, tev_id: {}", printable(name), hex_id(tev_id));
  }
  if (auto r = cache.hdel(kTevAddressRecords, {std::to_string(tev_id)}); !r) {
    router_log()->error("Unable to clean tev id record {}", hex_id(tev_id));
    failed = true;
  }
  if (failed) {
    return base::Unexpected(
        TevRpcError::internal(fmt::format("Unable to cleam record of identity {} to peer {}", name, hex_id(tev_id))));
  }
  return {};
}

base::Result<void, TevRpcError> remove_identity_if_held(const redis_cache::RedisCache& cache, std::string_view name,
                                                        std::uint32_t tev_id) {
  const auto id_text = std::to_string(tev_id);
  auto failed = [&] {
    return base::Unexpected(
        TevRpcError::internal(fmt::format("Unable to cleam record of identity {} to peer {}", name, hex_id(tev_id))));
  };
  // If "a" has moved from 5 to 9, a call for 5 leaves "a" at 9 and then deletes field "5" below;
  // the newer holder's field "9" is untouched.
  if (auto r = cache.hdel_if(kIdentitiesRecords, name, id_text); !r) {
    router_log()->error("Unable to clean tev id record {}", hex_id(tev_id));
    return failed();
  }
  router_log()->info("Identity removed from router cache: kiv_id: {}, tev_id: {}", printable(name), hex_id(tev_id));
  if (auto r = cache.hdel(kTevAddressRecords, {id_text}); !r) {
    router_log()->error("Unable to clean tev id record {}", hex_id(tev_id));
    return failed();
  }
  return {};
}

base::Result<std::optional<std::string>, TevRpcError> find_address(const redis_cache::RedisCache& cache,
                                                                   std::uint32_t tev_id) {
  auto found = cache.hget<std::string>(kTevAddressRecords, std::to_string(tev_id));
  if (!found) {
    return base::Unexpected(
        TevRpcError::internal(fmt::format("got error while doing identity lookup {}", found.error().debug())));
  }
  return *found;
}

base::Result<void, TevRpcError> remove_address(const redis_cache::RedisCache& cache, std::uint32_t tev_id) {
  if (auto r = cache.hdel(kTevAddressRecords, {std::to_string(tev_id)}); !r) {
    // The error is converted by from_cache, not wrapped in an internal error as in the functions
    // above.
    return base::Unexpected(router_detail::from_cache(r.error()));
  }
  return {};
}

}  // namespace tevrpc
