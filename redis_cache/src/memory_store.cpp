/*
 * Serves the cache's set, hash and expiring-value operations from maps in process memory. Set and
 * hash operations fetch a shared pointer to an entry under the map's lock, let that lock go, then
 * work on the entry under its own lock. Readers look entries up without making them, while writers
 * that add data make a missing entry first, and removals try to drop an entry they left empty.
 * Operations that must change several entries as one step also hold claim_mutex_, taken before the
 * other locks. Expiring values sit apart under values_mutex_ and are removed lazily, when a call
 * comes across them after their deadline.
 */
#include "memory_store.hpp"

namespace redis_cache::detail {

namespace {

// The entry of `key`, or null.
template <class Map>
typename Map::mapped_type find_entry(std::shared_mutex& mutex, const Map& map, std::string_view key) {
  std::shared_lock lock(mutex);
  // The map is keyed by std::string, so the view is copied into one for the look-up.
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : it->second;
}

// The entry of `key`, made empty when missing. When another thread makes the
// same key between the look-up and the write lock, its entry is kept and used.
template <class Map>
typename Map::mapped_type make_entry(std::shared_mutex& mutex, Map& map, std::string_view key) {
  // Tries under the shared lock first, so a key that is already there never needs the exclusive
  // one. find_entry has released its lock by the time the write lock is taken, which matters
  // because a shared_mutex cannot be upgraded in place.
  if (auto found = find_entry(mutex, map, key)) return found;
  std::unique_lock lock(mutex);
  // Inserts a null placeholder, so the entry itself is allocated only when this thread really
  // added the key.
  auto [it, inserted] = map.try_emplace(std::string(key), nullptr);
  if (inserted) it->second = std::make_shared<typename Map::mapped_type::element_type>();
  return it->second;
}

// Erases `held`, the entry of `key`, when it is still there, empty and held
// by no other thread: with the map's lock held nobody can take a new hold of
// it, and those who had one are counted in its use count.
template <class Map, class Entry, class Empty>
void erase_if_empty(std::shared_mutex& mutex, Map& map, std::string_view key, std::shared_ptr<Entry>& held,
                    Empty empty) {
  if (!held) return;
  std::unique_lock lock(mutex);
  auto it = map.find(std::string(key));
  // Two owners are expected: the map and `held`. If another thread is inside sadd_count with the
  // same entry, the count is 3 and the entry stays, as its write would otherwise land in a set the
  // map no longer has. The pointer comparison covers a key that was dropped and made again since
  // the caller looked it up.
  if (it == map.end() || it->second != held || held.use_count() != 2) return;
  {
    // This lock sits in a block of its own because it must be released before the reset below,
    // which destroys the entry together with its mutex.
    std::shared_lock entry(held->mutex);
    if (!empty(*held)) return;
  }
  map.erase(it);
  // Leaves the caller's pointer null, so the caller must not use it after a drop.
  held.reset();
}

}  // namespace

void MemoryStore::drop_if_empty(std::string_view key, std::shared_ptr<Set>& held) {
  erase_if_empty(sets_mutex_, sets_, key, held, [](const Set& s) { return s.members.empty(); });
}
void MemoryStore::drop_if_empty(std::string_view key, std::shared_ptr<Hash>& held) {
  erase_if_empty(hashes_mutex_, hashes_, key, held, [](const Hash& h) { return h.fields.empty(); });
}

std::shared_ptr<MemoryStore::Set> MemoryStore::find_set(std::string_view key) {
  return find_entry(sets_mutex_, sets_, key);
}
std::shared_ptr<MemoryStore::Hash> MemoryStore::find_hash(std::string_view key) {
  return find_entry(hashes_mutex_, hashes_, key);
}
std::shared_ptr<MemoryStore::Set> MemoryStore::set_entry(std::string_view key) {
  return make_entry(sets_mutex_, sets_, key);
}
std::shared_ptr<MemoryStore::Hash> MemoryStore::hash_entry(std::string_view key) {
  return make_entry(hashes_mutex_, hashes_, key);
}

CacheResult<bool> MemoryStore::sismember(std::string_view key, const std::string& member) {
  auto set = find_set(key);
  if (!set) return false;
  // The local shared pointer keeps the set alive although the map's lock is already released.
  std::shared_lock lock(set->mutex);
  return set->members.count(member) > 0;
}

CacheResult<bool> MemoryStore::sadd(std::string_view key, const std::vector<std::string>& members) {
  auto added = sadd_count(key, members);
  if (!added) return base::Unexpected(std::move(added).error());
  return true;
}

CacheResult<std::uint64_t> MemoryStore::sadd_count(std::string_view key, const std::vector<std::string>& members) {
  auto set = set_entry(key);
  std::unique_lock lock(set->mutex);
  std::uint64_t added = 0;
  // A member repeated in the list counts once: adding {"a", "a"} to an empty set gives 1.
  for (const auto& m : members) added += set->members.insert(m).second ? 1 : 0;
  return added;
}

CacheResult<bool> MemoryStore::srem(std::string_view key, const std::string& member) {
  auto set = find_set(key);
  if (!set) return false;
  bool removed = false;
  {
    // The lock ends with this block because drop_if_empty locks the same entry again, and a thread
    // may not lock a shared_mutex it already holds.
    std::unique_lock lock(set->mutex);
    removed = set->members.erase(member) > 0;
  }
  drop_if_empty(key, set);
  return removed;
}

CacheResult<std::uint64_t> MemoryStore::scard(std::string_view key) {
  auto set = find_set(key);
  if (!set) return std::uint64_t{0};
  std::shared_lock lock(set->mutex);
  return static_cast<std::uint64_t>(set->members.size());
}

CacheResult<std::vector<std::string>> MemoryStore::smembers(std::string_view key) {
  auto set = find_set(key);
  if (!set) return std::vector<std::string>{};
  std::shared_lock lock(set->mutex);
  // Copies the members while the lock is held; their order is that of the hash table and so
  // unspecified.
  return std::vector<std::string>(set->members.begin(), set->members.end());
}

CacheResult<std::optional<std::string>> MemoryStore::hget(std::string_view key, std::string_view field) {
  auto hash = find_hash(key);
  if (!hash) return std::optional<std::string>{};
  std::shared_lock lock(hash->mutex);
  auto it = hash->fields.find(std::string(field));
  if (it == hash->fields.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

CacheResult<bool> MemoryStore::hset(std::string_view key, std::string_view field, const std::string& value) {
  auto hash = hash_entry(key);
  std::unique_lock lock(hash->mutex);
  hash->fields[std::string(field)] = value;
  return true;
}

CacheResult<void> MemoryStore::hset_many(std::string_view key,
                                         const std::vector<std::pair<std::string, std::string>>& fields) {
  auto hash = hash_entry(key);
  // One lock covers the whole batch, so a reader sees none or all of it. When a field is repeated,
  // the last value wins.
  std::unique_lock lock(hash->mutex);
  for (const auto& [f, v] : fields) hash->fields[f] = v;
  return {};
}

CacheResult<bool> MemoryStore::hdel(std::string_view key, const std::vector<std::string>& fields) {
  auto hash = find_hash(key);
  if (!hash) return true;
  for (const auto& f : fields) {
    // Taken afresh for each field, so it is free again when drop_if_empty needs it.
    std::unique_lock lock(hash->mutex);
    hash->fields.erase(f);
  }
  drop_if_empty(key, hash);
  return true;
}

CacheResult<std::uint64_t> MemoryStore::claim_id(const RedisCache::IdClaim& c) {
  // Held to the end, so the set, the hash and the takers' counts change as one step as far as
  // other claims are concerned.
  std::lock_guard claim(claim_mutex_);
  auto set = set_entry(c.set_key);
  auto hash = hash_entry(c.hash_key);
  std::uint64_t id = 0;
  {
    std::unique_lock set_lock(set->mutex);
    if (set->members.count(c.member) == 0) {
      // Tested before the upper bound: with known = 5 and 3 members present, the answer is
      // kSetBehind and nothing is added.
      if (set->members.size() < c.known) return RedisCache::kSetBehind;
      if (set->members.size() >= c.max_members) return RedisCache::kSetFull;
      if (!c.taker.empty()) {
        // The taker's fair share once the set is near full (under
        // claim_mutex_, as the add): the room among the takers, itself
        // included, and one more.
        auto takers = hash_entry(c.taker_hash);
        std::unique_lock takers_lock(takers->mutex);
        // Must be read before the next line, whose operator[] adds an empty field for a new taker.
        const bool known = takers->fields.count(c.taker) > 0;
        auto& count = takers->fields[c.taker];
        std::uint64_t held = 0;
        // An empty count is that of a taker just added and stands for 0, so it is not parsed.
        if (!count.empty() && !parse_unsigned(count, std::numeric_limits<std::uint64_t>::max(), held)) {
          return base::Unexpected(CacheError::other(parse_failure_text()));
        }
        const std::uint64_t sharing = takers->fields.size() + (known ? 1 : 0);
        // Multiplies rather than divides, so nothing is lost to rounding. With max_members 100 and
        // divisor 4, 75 members leave 25 * 4 = 100 and count as near full, while 74 leave 26 * 4 =
        // 104 and do not.
        const bool near_full = (c.max_members - set->members.size()) * c.divisor <= c.max_members;
        // With max_members 100 and sharing 4, a taker holding 25 is refused (100 >= 100) and one
        // holding 24 may go on (96).
        if (near_full && held * sharing >= c.max_members) {
          if (count.empty()) takers->fields.erase(c.taker);
          return RedisCache::kSetFull;
        }
        count = std::to_string(held + 1);
      }
      set->members.insert(c.member);
      // The id is the size after the insert, so the fifth member gets 5.
      id = set->members.size();
    } else {
      // The set is no longer needed for a member already there; claim_mutex_ still keeps other
      // claims out while its stored id is read.
      set_lock.unlock();
      std::shared_lock hash_lock(hash->mutex);
      auto it = hash->fields.find(c.field);
      std::uint64_t stored = 0;
      if (it != hash->fields.end() && !parse_unsigned(it->second, std::numeric_limits<std::uint16_t>::max(), stored)) {
        return base::Unexpected(CacheError::other(parse_failure_text()));
      }
      // Stays 0 when the member has no field in the hash.
      return stored;
    }
  }
  std::unique_lock hash_lock(hash->mutex);
  hash->fields[c.field] = std::to_string(id);
  return id;
}

CacheResult<std::vector<std::uint64_t>> MemoryStore::claim_ids(const std::vector<RedisCache::IdClaim>& claims) {
  std::vector<std::uint64_t> out;
  out.reserve(claims.size());
  for (const auto& c : claims) {
    auto id = claim_id(c);
    // Ids gathered so far are not returned on an error, but the claims behind them stay in the
    // store.
    if (!id) return base::Unexpected(std::move(id).error());
    out.push_back(*id);
    // The marker is pushed before the loop stops, so it is the last element. If the second of
    // three claims finds its set full, the result has two elements.
    if (*id == RedisCache::kSetFull || *id == RedisCache::kSetBehind) break;
  }
  return out;
}

CacheResult<std::vector<bool>> MemoryStore::add_new_members(const std::vector<RedisCache::NewMember>& entries) {
  std::vector<bool> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // Locked per entry, so other claims may run between two entries of a batch. The mutex is not
    // recursive: the helpers called under it must not take it themselves, and sadd_count and hset
    // do not.
    std::lock_guard claim(claim_mutex_);
    auto added = sadd_count(e.set_key, {e.member});
    if (!added) return base::Unexpected(std::move(added).error());
    // The list has one member, so the count is 0 or 1. A member already there keeps its field as
    // it is.
    if (*added == 1) {
      if (auto r = hset(e.hash_key, e.field, e.value); !r) return base::Unexpected(std::move(r).error());
    }
    out.push_back(*added == 1);
  }
  return out;
}

CacheResult<std::vector<std::optional<std::string>>> MemoryStore::take_members(
    const std::vector<RedisCache::MemberField>& entries) {
  std::vector<std::optional<std::string>> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    std::lock_guard claim(claim_mutex_);
    if (auto set = find_set(e.set_key)) {
      {
        std::unique_lock lock(set->mutex);
        set->members.erase(e.member);
      }
      drop_if_empty(e.set_key, set);
    }
    std::optional<std::string> value;
    if (auto hash = find_hash(e.hash_key)) {
      {
        std::unique_lock lock(hash->mutex);
        if (auto it = hash->fields.find(e.field); it != hash->fields.end()) {
          // Moved out before the erase, which destroys the stored string.
          value = std::move(it->second);
          hash->fields.erase(it);
        }
      }
      drop_if_empty(e.hash_key, hash);
    }
    // Pushed even when nothing was found, so element i always answers entry i.
    out.push_back(std::move(value));
  }
  return out;
}

CacheResult<RedisCache::LinkOutcome> MemoryStore::link_pair(std::string_view forward_key,
                                                            std::string_view reverse_key, std::string_view name,
                                                            std::string_view id,
                                                            const std::optional<std::string>& expected) {
  // Keeps the comparison with `expected` and both writes together. Example: with forward a -> 1
  // and reverse 1 -> a, linking a to 2 with expected "1" leaves forward a -> 2 and reverse 2 -> a,
  // and removes reverse 1.
  std::lock_guard claim(claim_mutex_);
  auto forward = hash_entry(forward_key);
  auto reverse = hash_entry(reverse_key);
  RedisCache::LinkOutcome out;
  std::optional<std::string> previous;
  {
    std::unique_lock lock(forward->mutex);
    auto it = forward->fields.find(std::string(name));
    if (it != forward->fields.end()) previous = it->second;
    // An `expected` without a value matches only a missing field; a field holding an empty string
    // is still a conflict.
    if (previous != expected) {
      out.conflict = true;
      out.holder = std::move(previous);
      return out;
    }
    forward->fields[std::string(name)] = std::string(id);
  }
  out.forward_existed = previous.has_value();
  std::unique_lock lock(reverse->mutex);
  auto [it, inserted] = reverse->fields.insert_or_assign(std::string(id), std::string(name));
  out.reverse_existed = !inserted;
  // Skipped when the name is linked to the same id again, as the erase would then remove the
  // reverse field just written.
  if (previous && *previous != id) {
    auto old = reverse->fields.find(*previous);
    // The old id may belong to another name by now, and that record must stay.
    if (old != reverse->fields.end() && old->second == name) reverse->fields.erase(old);
  }
  return out;
}

CacheResult<bool> MemoryStore::hdel_if(std::string_view key, std::string_view field, std::string_view value) {
  // Since this takes claim_mutex_ itself, it must not be called by a method that already holds it.
  std::lock_guard claim(claim_mutex_);
  auto hash = find_hash(key);
  if (!hash) return false;
  {
    std::unique_lock lock(hash->mutex);
    auto it = hash->fields.find(std::string(field));
    if (it == hash->fields.end() || it->second != value) return false;
    hash->fields.erase(it);
  }
  drop_if_empty(key, hash);
  return true;
}

CacheResult<void> MemoryStore::set_expiring(std::string_view key, const std::string& value,
                                           std::chrono::milliseconds ttl) {
  std::lock_guard lock(values_mutex_);
  // The steady clock keeps deadlines unaffected by changes to the system time. A ttl of zero or
  // less makes a value that counts as expired at the next look.
  values_[std::string(key)] = Expiring{value, std::chrono::steady_clock::now() + ttl};
  return {};
}

bool MemoryStore::live_value(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  // A value is gone at its deadline exactly, not just after it. Callers may use values_[key] after
  // a true result without adding an entry.
  if (it->second.deadline <= std::chrono::steady_clock::now()) {
    values_.erase(it);
    return false;
  }
  return true;
}

CacheResult<bool> MemoryStore::exists(std::string_view key) {
  {
    // Released before any set is locked: sadd_marked locks a set first and values_mutex_ second,
    // so holding them here the other way round could deadlock.
    std::lock_guard lock(values_mutex_);
    if (live_value(std::string(key))) return true;
  }
  // A set or hash is there while it has a member or field, as in Redis.
  if (auto set = find_set(key)) {
    std::shared_lock lock(set->mutex);
    // An entry alone proves nothing, as set_entry makes it before any member is in it.
    if (!set->members.empty()) return true;
  }
  if (auto hash = find_hash(key)) {
    std::shared_lock lock(hash->mutex);
    if (!hash->fields.empty()) return true;
  }
  return false;
}

CacheResult<bool> MemoryStore::replace_expiring(std::string_view key, const std::string& value,
                                                std::chrono::milliseconds ttl) {
  std::lock_guard lock(values_mutex_);
  // Must be read before the overwrite; a value past its deadline counts as not there.
  const bool was = live_value(std::string(key));
  values_[std::string(key)] = Expiring{value, std::chrono::steady_clock::now() + ttl};
  return was;
}

CacheResult<bool> MemoryStore::add_expiring(std::string_view key, const std::string& value,
                                            std::chrono::milliseconds ttl) {
  std::lock_guard lock(values_mutex_);
  // A refusal leaves both the present value and its deadline alone.
  if (live_value(std::string(key))) return false;
  values_[std::string(key)] = Expiring{value, std::chrono::steady_clock::now() + ttl};
  return true;
}

bool MemoryStore::hold_value(const std::string& key, const std::string& value, std::chrono::milliseconds ttl) {
  // The order of the two tests matters, as values_[key] would add an empty entry for a missing
  // key. The same value passes and gets a new deadline below; a different live one is left
  // untouched.
  if (live_value(key) && values_[key].value != value) return false;
  values_[key] = Expiring{value, std::chrono::steady_clock::now() + ttl};
  return true;
}

CacheResult<bool> MemoryStore::hold_expiring(std::string_view key, const std::string& value,
                                             std::chrono::milliseconds ttl) {
  std::lock_guard lock(values_mutex_);
  return hold_value(std::string(key), value, ttl);
}

CacheResult<bool> MemoryStore::del_if_value(std::string_view key, const std::string& value) {
  std::lock_guard lock(values_mutex_);
  const std::string k(key);
  if (!live_value(k) || values_[k].value != value) return false;
  values_.erase(k);
  return true;
}

CacheResult<RedisCache::Lease> MemoryStore::hold_lease(std::string_view key, const std::string& token,
                                                       std::chrono::milliseconds ttl, bool take_if_gone,
                                                       std::string_view set_key, const std::string& member) {
  {
    std::lock_guard lock(values_mutex_);
    const std::string k(key);
    if (live_value(k)) {
      if (values_[k].value != token) return RedisCache::Lease::Other;
      // Only the deadline moves, counted from now and not added to the time that was left.
      values_[k].deadline = std::chrono::steady_clock::now() + ttl;
      return RedisCache::Lease::Kept;
    }
    if (!take_if_gone) return RedisCache::Lease::Gone;
    values_[k] = Expiring{token, std::chrono::steady_clock::now() + ttl};
  }
  // Runs after values_mutex_ is released, since sadd locks a set and sadd_marked takes those two
  // locks in the opposite order. An empty set_key means there is no set to join.
  if (!set_key.empty()) {
    if (auto r = sadd(set_key, {member}); !r) return base::Unexpected(std::move(r).error());
  }
  return RedisCache::Lease::Taken;
}

CacheResult<std::optional<std::vector<std::optional<std::string>>>> MemoryStore::remove_while_absent(
    std::string_view guard, const RedisCache::Removal& r) {
  {
    std::lock_guard lock(values_mutex_);
    // An empty optional means the guard was live and nothing was removed. With the guard absent
    // and nothing to take, the result is instead an optional holding an empty vector.
    if (live_value(std::string(guard))) return std::nullopt;
  }
  // take_members and hdel_if each lock claim_mutex_ themselves, so it is not held here.
  auto taken = take_members(r.take);
  if (!taken) return base::Unexpected(std::move(taken).error());
  for (const auto& [hash, field, value] : r.hdel_if) {
    // Only an error stops the work; a field that is missing or holds another value gives false and
    // is passed over.
    if (auto d = hdel_if(hash, field, value); !d) return base::Unexpected(std::move(d).error());
  }
  for (const auto& [set, member] : r.srem) {
    if (auto d = srem(set, member); !d) return base::Unexpected(std::move(d).error());
  }
  return std::optional(std::move(taken).value());
}

CacheResult<bool> MemoryStore::sadd_marked(std::string_view set_key, const std::string& member,
                                           std::string_view mark_key, const std::string& mark_value,
                                           std::chrono::milliseconds ttl) {
  std::lock_guard claim(claim_mutex_);
  auto set = set_entry(set_key);
  std::unique_lock set_lock(set->mutex);
  // The third lock, after claim_mutex_ and the set's. All three are held over both tests and both
  // writes, so the member and its mark appear together.
  std::lock_guard values_lock(values_mutex_);
  // Both tests come before either write, so a refusal adds neither the member nor the mark and
  // does not extend a mark that is live.
  if (set->members.count(member) > 0 || live_value(std::string(mark_key))) return false;
  set->members.insert(member);
  values_[std::string(mark_key)] = Expiring{mark_value, std::chrono::steady_clock::now() + ttl};
  return true;
}

CacheResult<bool> MemoryStore::del(std::string_view key) {
  std::lock_guard lock(values_mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return false;
  // Read before the erase invalidates the iterator. An expired value is erased too, but reported
  // as not having been there.
  const bool live = it->second.deadline > std::chrono::steady_clock::now();
  values_.erase(it);
  return live;
}

}  // namespace redis_cache::detail
