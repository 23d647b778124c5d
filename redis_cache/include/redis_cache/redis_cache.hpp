#pragma once
// RedisCache: the router's store of named sets and hashes whose members,
// fields and values are texts. Two variants with the same operations: one in
// process memory (a router alone), one over a Redis server shared by the
// routers of a cluster.
//
// A handle is cheap to copy; copies share one store or one connection pool, so
// a write through one copy is seen at once through every other. The store or
// the pool goes when the last handle goes.
//
// Every operation is a blocking call (the Redis variant waits for a pooled
// connection, up to its connection time-out, and for the reply): call them off
// the event loop's threads. Handles may be used from any thread at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "redis_cache/error.hpp"

namespace redis_cache {

// Settings of the Redis connection pool. The defaults are the production
// values; tests inject shorter ones.
struct PoolOptions {
  std::size_t max_size = 15;
  std::chrono::milliseconds connection_timeout{5000};  // creation, checkout, and each command's I/O
  std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  std::chrono::milliseconds maintenance_interval{30 * 1000};
};

namespace detail {

// The text form of a member or a value: a text unchanged, an unsigned integer
// as its decimal digits.
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return std::string(s); }
template <class T, class = std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>>
std::string to_text(T v) {
  return std::to_string(v);
}

// An optional "+", then decimal digits only, within `max`. False otherwise.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out);

class Backend;

}  // namespace detail

// A gate in front of a handle's operations (RedisCache::with_gate): while it
// is closed, every operation of the handle fails at once. open() is called
// from any thread, before each operation: it must not block.
class CacheGate {
 public:
  virtual ~CacheGate() = default;
  virtual bool open() const = 0;
};

class RedisCache {
 public:
  // A cache on a new, empty store in memory. Cannot fail.
  static RedisCache new_memory();
  // A cache over the Redis server at `host` ("name" or "name:port", port 6379
  // when absent). Returns once the pool holds all its connections; every
  // failure is the Other variant with the text of the failing step.
  static CacheResult<RedisCache> new_redis(std::string_view host, std::optional<std::string> password,
                                           std::optional<std::uint16_t> database, const PoolOptions& options = {});

  bool is_redis() const;

  // A handle on the same store over a pool of its own of `connections`
  // connections (the other settings as this handle's pool has them): its
  // calls never wait for a connection that the other handles hold. The
  // memory variant: a copy of this handle. Fails as new_redis does.
  CacheResult<RedisCache> with_own_pool(std::size_t connections) const;
  // The same with `timeout` for the pool's connections (their opening, a
  // checkout and each command) in place of this handle's.
  CacheResult<RedisCache> with_own_pool(std::size_t connections, std::chrono::milliseconds timeout) const;

  // A handle on the same store whose every operation first asks `gate`:
  // while it is closed, the operation fails at once with a ConnectionError
  // (kGateClosed) and the store is not reached. Handles made from it
  // (with_own_pool) keep the gate.
  RedisCache with_gate(std::shared_ptr<const CacheGate> gate) const;
  static constexpr std::string_view kGateClosed = "this handle's gate is closed";

  template <class M>
  CacheResult<bool> sismember(std::string_view key, const M& member) const {
    return sismember_text(key, detail::to_text(member));
  }
  // Redis: whether at least one member was new. Memory: always true.
  template <class M>
  CacheResult<bool> sadd(std::string_view key, const std::vector<M>& members) const {
    return sadd_texts(key, texts_of(members));
  }
  template <class M>
  CacheResult<bool> sadd(std::string_view key, const M& member) const {
    return sadd_texts(key, {detail::to_text(member)});
  }
  // Adds members and reports how many of them were new, in both variants, in
  // one indivisible step: a reservation succeeds exactly when this gives 1.
  template <class M>
  CacheResult<std::uint64_t> sadd_count(std::string_view key, const M& member) const {
    return sadd_count_texts(key, {detail::to_text(member)});
  }
  template <class M>
  CacheResult<bool> srem(std::string_view key, const M& member) const {
    return srem_text(key, detail::to_text(member));
  }
  CacheResult<std::uint64_t> scard(std::string_view key) const;
  CacheResult<std::vector<std::string>> smembers(std::string_view key) const;

  // None when the hash or the field is missing; the stored text converted to
  // T (std::string, std::uint16_t, std::uint32_t) otherwise.
  template <class T>
  CacheResult<std::optional<T>> hget(std::string_view key, std::string_view field) const;
  // Redis: whether the field was new. Memory: always true.
  template <class V>
  CacheResult<bool> hset(std::string_view key, std::string_view field, const V& value) const {
    return hset_text(key, field, detail::to_text(value));
  }
  // Redis: whether at least one field was removed. Memory: always true.
  CacheResult<bool> hdel(std::string_view key, const std::vector<std::string>& fields) const;
  // Writes every (field, value) of `fields` in one step; nothing for none.
  CacheResult<void> hset_many(std::string_view key,
                              const std::vector<std::pair<std::string, std::string>>& fields) const;

  // Gives `member` of the set `set_key` a numeric id stored in field `field`
  // of the hash `hash_key`, in one indivisible step: when `member` is already
  // in the set, the stored id (0 when the field is missing); otherwise, when
  // the set holds fewer than `max_members`, the member is added and its id is
  // the set's size right after the add, which is written to the field. A full
  // set stores nothing and gives kSetFull. Distinct members of one set get
  // distinct ids.
  // A caller that knows `known` members of the set (it holds their ids) and
  // finds the set smaller, while `member` is not in it, gets kSetBehind: the
  // store lost members, whose ids a new member would take again; nothing is
  // stored.
  static constexpr std::uint64_t kSetFull = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t kSetBehind = std::numeric_limits<std::uint64_t>::max() - 1;
  CacheResult<std::uint64_t> claim_id(std::string_view set_key, std::string_view member, std::string_view hash_key,
                                      std::string_view field, std::uint64_t max_members = 65535,
                                      std::uint64_t known = 0) const;

  // One claim_id of a claim_ids batch.
  struct IdClaim {
    std::string set_key;
    std::string member;
    std::string hash_key;
    std::string field;
    std::uint64_t max_members = 65535;
    std::uint64_t known = 0;
    // A claim bounded by its taker's fair share once the set is near full
    // (none when `taker` is empty): field `taker` of the hash `taker_hash`
    // counts the members that the taker added to the set. While the room
    // left (max_members less the set's size) is more than max_members /
    // `divisor`, a new member is added for any taker; from then on only for
    // a taker that holds fewer than its fair share, max_members divided
    // among the takers of the hash (itself included) and one more to come,
    // so that the last room is never all one taker's; else kSetFull, as for
    // a full set. An added member counts for the taker.
    std::string taker_hash = {};
    std::string taker = {};
    std::uint64_t divisor = 1;
  };
  // claim_id for each claim in list order, in one exchange with the store:
  // one result per claim, each claim one indivisible step. The first claim
  // that gives kSetFull or kSetBehind is the last one made: the result then
  // ends with that code, and the later claims are not tried.
  CacheResult<std::vector<std::uint64_t>> claim_ids(const std::vector<IdClaim>& claims) const;

  // One member of an add_new_members batch, with the field written for it.
  struct NewMember {
    std::string set_key;
    std::string member;
    std::string hash_key;
    std::string field;
    std::string value;
  };
  // For each entry in list order: adds `member` to the set and, only when it
  // was not there, writes `value` to `field` of the hash (a member already
  // there keeps its field). In one exchange with the store; each entry is one
  // indivisible step. One flag per entry: whether the member was new.
  CacheResult<std::vector<bool>> add_new_members(const std::vector<NewMember>& entries) const;

  // One member of a take_members batch, with the field that goes with it.
  struct MemberField {
    std::string set_key;
    std::string member;
    std::string hash_key;
    std::string field;
  };
  // For each entry in list order: removes `member` from the set and `field`
  // from the hash. In one exchange with the store; each entry is one
  // indivisible step. One value per entry: what the field held before
  // (nullopt: it had none).
  CacheResult<std::vector<std::optional<std::string>>> take_members(const std::vector<MemberField>& entries) const;

  // What link_pair found and did.
  struct LinkOutcome {
    bool conflict = false;         // `name` was not held as expected: nothing was written
    bool forward_existed = false;  // `name` had a holder before (replaced)
    bool reverse_existed = false;  // `id` had a name before (replaced)
    std::optional<std::string> holder;  // on a conflict: what the field `name` held (nullopt: no field)
  };
  // A two-way record name <-> id in the hashes `forward_key` (name -> id) and
  // `reverse_key` (id -> name), moved in one indivisible step: when the field
  // `name` of `forward_key` holds `expected` (nullopt: no field), writes both
  // fields and deletes the reverse field of the previous holder when it still
  // names `name`; otherwise reports a conflict and writes nothing.
  CacheResult<LinkOutcome> link_pair(std::string_view forward_key, std::string_view reverse_key, std::string_view name,
                                     std::string_view id, const std::optional<std::string>& expected) const;

  // Deletes the field of the hash `key` when it holds exactly `value`, in one
  // indivisible step; true when it was deleted.
  CacheResult<bool> hdel_if(std::string_view key, std::string_view field, std::string_view value) const;

  // A plain value that disappears by itself `ttl` after it was last set
  // (Redis SET with PX). exists: whether it is there and not expired; del:
  // removes it, true when it was there.
  CacheResult<void> set_expiring(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) const;
  CacheResult<bool> exists(std::string_view key) const;
  CacheResult<bool> del(std::string_view key) const;
  // As set_expiring, and tells whether a value was there before (not
  // expired): false when it had gone, by expiry or by the store's loss.
  CacheResult<bool> replace_expiring(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) const;
  // Sets the expiring value only when there is none; true when it was set.
  CacheResult<bool> add_expiring(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) const;
  // Sets the expiring value when there is none or when it is `value` already
  // (its time then starts again); true when it is `value` afterwards.
  CacheResult<bool> hold_expiring(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) const;
  // Deletes the expiring value when it is `value`; true when it did.
  CacheResult<bool> del_if_value(std::string_view key, std::string_view value) const;
  // What hold_lease found.
  enum class Lease {
    Kept,   // the value was `token`: its time starts again
    Taken,  // there was none, and now `token` is the value
    Gone,   // there was none, and there is still none (take_if_gone false)
    Other,  // another value: left as it is
  };
  // A value that names the holder of `key` (a lease), in one indivisible
  // step: when it holds `token`, its time starts again (`ttl`); when there
  // is none and `take_if_gone`, it is set to `token` for `ttl` and `member`
  // is added to the set `set_key` (nothing when `set_key` is empty).
  CacheResult<Lease> hold_lease(std::string_view key, std::string_view token, std::chrono::milliseconds ttl,
                                bool take_if_gone, std::string_view set_key = {}, std::string_view member = {}) const;

  // What remove_while_absent removes, in this order.
  struct Removal {
    std::vector<MemberField> take;                          // as take_members
    std::vector<std::array<std::string, 3>> hdel_if;        // hash, field, value: as hdel_if
    std::vector<std::pair<std::string, std::string>> srem;  // set, member
  };
  // In one indivisible step: when `guard` does not exist, does what `r`
  // lists and gives what take_members gives for `r.take`; when it exists,
  // does nothing and gives nullopt. (Memory: `guard` is looked at first,
  // and each part is indivisible on its own: a store in memory serves one
  // router, which takes no lease from another.)
  CacheResult<std::optional<std::vector<std::optional<std::string>>>> remove_while_absent(std::string_view guard,
                                                                                          const Removal& r) const;
  // In one indivisible step: when `member` is not in the set `set_key` and
  // the expiring value `mark_key` does not exist, adds the member and sets
  // the mark (as set_expiring); true when it did, false when it found either.
  template <class M>
  CacheResult<bool> sadd_marked(std::string_view set_key, const M& member, std::string_view mark_key,
                                std::string_view mark_value, std::chrono::milliseconds ttl) const {
    return sadd_marked_text(set_key, detail::to_text(member), mark_key, mark_value, ttl);
  }

 private:
  explicit RedisCache(std::shared_ptr<detail::Backend> backend) : backend_(std::move(backend)) {}

  template <class M>
  static std::vector<std::string> texts_of(const std::vector<M>& members) {
    std::vector<std::string> out;
    out.reserve(members.size());
    for (const auto& m : members) out.push_back(detail::to_text(m));
    return out;
  }

  CacheResult<bool> sismember_text(std::string_view key, std::string member) const;
  CacheResult<bool> sadd_texts(std::string_view key, std::vector<std::string> members) const;
  CacheResult<std::uint64_t> sadd_count_texts(std::string_view key, std::vector<std::string> members) const;
  CacheResult<bool> srem_text(std::string_view key, std::string member) const;
  CacheResult<bool> sadd_marked_text(std::string_view set_key, std::string member, std::string_view mark_key,
                                     std::string_view mark_value, std::chrono::milliseconds ttl) const;
  CacheResult<bool> hset_text(std::string_view key, std::string_view field, std::string value) const;
  CacheResult<std::optional<std::string>> hget_text(std::string_view key, std::string_view field) const;
  const char* parse_failure_text() const;

  std::shared_ptr<detail::Backend> backend_;
};

template <class T>
CacheResult<std::optional<T>> RedisCache::hget(std::string_view key, std::string_view field) const {
  auto text = hget_text(key, field);
  if (!text) return base::Unexpected(std::move(text).error());
  if (!text->has_value()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, std::string>) {
    return std::optional<T>{std::move(**text)};
  } else {
    static_assert(std::is_unsigned_v<T>, "hget reads texts and unsigned integers");
    std::uint64_t v = 0;
    if (!detail::parse_unsigned(**text, std::numeric_limits<T>::max(), v)) {
      return base::Unexpected(CacheError::other(parse_failure_text()));
    }
    return std::optional<T>{static_cast<T>(v)};
  }
}

}  // namespace redis_cache
