/*
 * Declares the abstract interface between the public RedisCache handle and the stores that carry
 * out its operations. A handle shares ownership of one Backend, so a call travels from a handle
 * method, where members and values become text, to a virtual method here. Operations that can fail
 * answer with a CacheResult, which keeps a failed call apart from an ordinary negative answer such
 * as false or an absent value. Integer reading takes place above this interface, which supplies
 * only the stored text and the message for a text that does not parse.
 */
#pragma once
// The two stores behind a RedisCache handle. Members, fields and values come
// in as texts; integer conversions happen in the handle.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis_cache/redis_cache.hpp"

namespace redis_cache::detail {

// Operations may arrive from several threads at once, because copies of a handle share the same
// object; an implementation has to allow for that.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool is_redis() const = 0;
  // A backend on the same store over a pool of its own (Redis only), with
  // `timeout` for its connections when given.
  virtual CacheResult<std::shared_ptr<Backend>> with_own_pool(
      std::size_t connections, std::optional<std::chrono::milliseconds> timeout) const = 0;
  virtual CacheResult<bool> sismember(std::string_view key, const std::string& member) = 0;
  // The flag is not comparable between stores: in memory it is true even for a member already
  // present. Code that must know whether a member was new needs sadd_count.
  virtual CacheResult<bool> sadd(std::string_view key, const std::vector<std::string>& members) = 0;
  virtual CacheResult<std::uint64_t> sadd_count(std::string_view key, const std::vector<std::string>& members) = 0;
  virtual CacheResult<bool> srem(std::string_view key, const std::string& member) = 0;
  virtual CacheResult<std::uint64_t> scard(std::string_view key) = 0;
  virtual CacheResult<std::vector<std::string>> smembers(std::string_view key) = 0;
  // An error means the read failed; an empty optional means the hash or field is missing. A stored
  // "70000" is a success here and fails only later, when the handle reads it as a 16-bit integer.
  virtual CacheResult<std::optional<std::string>> hget(std::string_view key, std::string_view field) = 0;
  virtual CacheResult<bool> hset(std::string_view key, std::string_view field, const std::string& value) = 0;
  virtual CacheResult<bool> hdel(std::string_view key, const std::vector<std::string>& fields) = 0;
  // The result can be shorter than `claims`: if the second of three claims gives kSetFull, two
  // values come back, so check the size before indexing.
  virtual CacheResult<std::vector<std::uint64_t>> claim_ids(const std::vector<RedisCache::IdClaim>& claims) = 0;
  virtual CacheResult<std::vector<bool>> add_new_members(const std::vector<RedisCache::NewMember>& entries) = 0;
  virtual CacheResult<std::vector<std::optional<std::string>>> take_members(
      const std::vector<RedisCache::MemberField>& entries) = 0;
  virtual CacheResult<void> hset_many(std::string_view key,
                                      const std::vector<std::pair<std::string, std::string>>& fields) = 0;
  // An `expected` of nullopt demands that the field be absent; it does not mean that any holder is
  // accepted.
  virtual CacheResult<RedisCache::LinkOutcome> link_pair(std::string_view forward_key, std::string_view reverse_key,
                                                         std::string_view name, std::string_view id,
                                                         const std::optional<std::string>& expected) = 0;
  virtual CacheResult<bool> hdel_if(std::string_view key, std::string_view field, std::string_view value) = 0;
  virtual CacheResult<void> set_expiring(std::string_view key, const std::string& value,
                                         std::chrono::milliseconds ttl) = 0;
  virtual CacheResult<bool> exists(std::string_view key) = 0;
  virtual CacheResult<bool> del(std::string_view key) = 0;
  virtual CacheResult<bool> replace_expiring(std::string_view key, const std::string& value,
                                             std::chrono::milliseconds ttl) = 0;
  virtual CacheResult<bool> add_expiring(std::string_view key, const std::string& value,
                                         std::chrono::milliseconds ttl) = 0;
  virtual CacheResult<bool> hold_expiring(std::string_view key, const std::string& value,
                                          std::chrono::milliseconds ttl) = 0;
  virtual CacheResult<bool> del_if_value(std::string_view key, const std::string& value) = 0;
  virtual CacheResult<RedisCache::Lease> hold_lease(std::string_view key, const std::string& token,
                                                    std::chrono::milliseconds ttl, bool take_if_gone,
                                                    std::string_view set_key, const std::string& member) = 0;
  // Three outcomes are nested: an error, nullopt when `guard` exists, and otherwise a list whose
  // own entries may be nullopt.
  virtual CacheResult<std::optional<std::vector<std::optional<std::string>>>> remove_while_absent(
      std::string_view guard, const RedisCache::Removal& r) = 0;
  virtual CacheResult<bool> sadd_marked(std::string_view set_key, const std::string& member, std::string_view mark_key,
                                        const std::string& mark_value, std::chrono::milliseconds ttl) = 0;
  // Text of the error when a stored value does not read as the wanted integer.
  virtual const char* parse_failure_text() const = 0;
};

}  // namespace redis_cache::detail
