#pragma once
// MemoryStore: the in-process store of the memory variant. Two maps (sets and
// hashes), each behind a reader-writer lock of its own; every set and every
// hash carries its own reader-writer lock. A map's lock is always taken before
// the lock of one of its entries. Entries, once made, stay for the life of the
// store. Values with an expiry (set_expiring) live in a third map behind a
// mutex of their own. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "backend.hpp"

namespace redis_cache::detail {

class MemoryStore final : public Backend {
 public:
  bool is_redis() const override { return false; }
  CacheResult<std::shared_ptr<Backend>> with_own_pool(std::size_t,
                                                      std::optional<std::chrono::milliseconds>) const override {
    return base::Unexpected(CacheError::other("A store in memory has no connections"));
  }
  CacheResult<bool> sismember(std::string_view key, const std::string& member) override;
  CacheResult<bool> sadd(std::string_view key, const std::vector<std::string>& members) override;
  CacheResult<std::uint64_t> sadd_count(std::string_view key, const std::vector<std::string>& members) override;
  CacheResult<bool> srem(std::string_view key, const std::string& member) override;
  CacheResult<std::uint64_t> scard(std::string_view key) override;
  CacheResult<std::vector<std::string>> smembers(std::string_view key) override;
  CacheResult<std::optional<std::string>> hget(std::string_view key, std::string_view field) override;
  CacheResult<bool> hset(std::string_view key, std::string_view field, const std::string& value) override;
  CacheResult<bool> hdel(std::string_view key, const std::vector<std::string>& fields) override;
  CacheResult<std::vector<std::uint64_t>> claim_ids(const std::vector<RedisCache::IdClaim>& claims) override;
  CacheResult<std::vector<bool>> add_new_members(const std::vector<RedisCache::NewMember>& entries) override;
  CacheResult<std::vector<std::optional<std::string>>> take_members(
      const std::vector<RedisCache::MemberField>& entries) override;
  CacheResult<void> hset_many(std::string_view key,
                              const std::vector<std::pair<std::string, std::string>>& fields) override;
  CacheResult<RedisCache::LinkOutcome> link_pair(std::string_view forward_key, std::string_view reverse_key,
                                                 std::string_view name, std::string_view id,
                                                 const std::optional<std::string>& expected) override;
  CacheResult<bool> hdel_if(std::string_view key, std::string_view field, std::string_view value) override;
  CacheResult<void> set_expiring(std::string_view key, const std::string& value,
                                 std::chrono::milliseconds ttl) override;
  CacheResult<bool> exists(std::string_view key) override;
  CacheResult<bool> del(std::string_view key) override;
  CacheResult<bool> replace_expiring(std::string_view key, const std::string& value,
                                     std::chrono::milliseconds ttl) override;
  CacheResult<bool> add_expiring(std::string_view key, const std::string& value,
                                 std::chrono::milliseconds ttl) override;
  CacheResult<bool> sadd_marked(std::string_view set_key, const std::string& member, std::string_view mark_key,
                                const std::string& mark_value, std::chrono::milliseconds ttl) override;
  CacheResult<bool> hold_expiring(std::string_view key, const std::string& value,
                                  std::chrono::milliseconds ttl) override;
  CacheResult<bool> del_if_value(std::string_view key, const std::string& value) override;
  CacheResult<RedisCache::Lease> hold_lease(std::string_view key, const std::string& token,
                                            std::chrono::milliseconds ttl, bool take_if_gone, std::string_view set_key,
                                            const std::string& member) override;
  CacheResult<std::optional<std::vector<std::optional<std::string>>>> remove_while_absent(
      std::string_view guard, const RedisCache::Removal& r) override;
  const char* parse_failure_text() const override { return "Unable to parse value into desired type"; }

 private:
  struct Set {
    std::shared_mutex mutex;
    std::unordered_set<std::string> members;  // guarded by mutex
  };
  struct Hash {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::string> fields;  // guarded by mutex
  };

  // The set (hash) of `key`, made empty when missing.
  std::shared_ptr<Set> set_entry(std::string_view key);
  std::shared_ptr<Hash> hash_entry(std::string_view key);
  std::shared_ptr<Set> find_set(std::string_view key);
  std::shared_ptr<Hash> find_hash(std::string_view key);
  // Drops the entry `held` of `key` once it is empty, as Redis drops a key
  // whose last member or field went (peers that come and go would otherwise
  // leave an empty entry each for good), unless another thread holds it (it
  // may be about to write to it). Call with none of the entry's locks held.
  void drop_if_empty(std::string_view key, std::shared_ptr<Set>& held);
  void drop_if_empty(std::string_view key, std::shared_ptr<Hash>& held);

  std::shared_mutex sets_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Set>> sets_;  // guarded by sets_mutex_
  std::shared_mutex hashes_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Hash>> hashes_;  // guarded by hashes_mutex_
  struct Expiring {
    std::string value;
    std::chrono::steady_clock::time_point deadline;
  };
  CacheResult<std::uint64_t> claim_id(const RedisCache::IdClaim& c);

  // Whether `key` holds a value that has not expired (an expired one goes);
  // values_mutex_ held.
  bool live_value(const std::string& key);
  // hold_expiring with values_mutex_ held.
  bool hold_value(const std::string& key, const std::string& value, std::chrono::milliseconds ttl);
  std::mutex values_mutex_;
  std::unordered_map<std::string, Expiring> values_;  // guarded by values_mutex_; expired ones go when looked at

  // Serialises claim_id, add_new_members, take_members, link_pair, hdel_if and sadd_marked, which each read
  // and write several entries as one step.
  std::mutex claim_mutex_;
};

}  // namespace redis_cache::detail
