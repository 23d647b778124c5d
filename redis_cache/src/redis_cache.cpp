/*
 * Gives callers one cache handle whether the data sits in a MemoryStore or on a Redis server. A
 * handle wraps a single backend_, picked by new_memory or new_redis, and the data methods forward
 * to it, turning string views into owned strings where the backend call is given them that way.
 * with_own_pool and with_gate leave the handle they are called on unchanged and return another
 * one. Failures come back as CacheResult values holding a CacheError, whose kind decides the
 * wording of its message. The digit parser at the top is shared with the Redis URL parsing.
 */
#include "redis_cache/redis_cache.hpp"

#include "memory_store.hpp"
#include "redis_pool.hpp"

namespace redis_cache {

namespace detail {
// The parameter types must match the definition exactly, because a mismatch merely declares
// another overload and shows up only when linking.
CacheResult<std::shared_ptr<Backend>> make_redis_backend(RedisConnectionManager manager, const PoolOptions& options);
std::shared_ptr<Backend> gated_backend(std::shared_ptr<Backend> inner, std::shared_ptr<const CacheGate> gate);

// Reads plain decimal digits after at most one leading plus. It writes out only on success, so the
// caller's value survives a failed parse. Empty text, a lone "+", a minus sign, spaces and
// trailing letters are all refused.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // The limit is checked after each digit, so reading stops at the first excess. With max 65535,
    // "65536" grows through 6, 65, 655 and 6553, then fails on its last digit.
    if (v > max) return false;
  }
  out = v;
  return true;
}
}  // namespace detail

// Puts a prefix chosen by the kind before the stored text, so an InsertionError holding "timeout"
// reads "Insertion error: timeout". RedisCacheError text goes out bare, and Other leaves the
// switch to get the prefix at the end.
std::string CacheError::display() const {
  switch (kind_) {
    case Kind::RedisCacheError: return text_;
    case Kind::InsertionError: return "Insertion error: " + text_;
    case Kind::DeletionError: return "Deletion error: " + text_;
    case Kind::AccessError: return "Access error: " + text_;
    case Kind::ConnectionError: return "Connection error: " + text_;
    case Kind::Other: break;
  }
  return "Unknown error: " + text_;
}

std::string CacheError::debug() const {
  // The kind's numeric value is the index into this table, so the names must stay in the order of
  // the enumerators. A new kind without an entry here would read past the end.
  static constexpr const char* kNames[] = {"RedisCacheError", "InsertionError", "DeletionError",
                                           "AccessError",     "ConnectionError", "Other"};
  // The {:?} format quotes and escapes the text, so line breaks or quotes inside it stay visible
  // on one line.
  return fmt::format("{}({:?})", kNames[static_cast<int>(kind_)], text_);
}

RedisCache RedisCache::new_memory() { return RedisCache(std::make_shared<detail::MemoryStore>()); }

// Runs a chain in which each step needs the result of the one before: resolve the host to a URL,
// parse that into a manager, then build the backend on it. The first failure is handed back as it
// is and no handle is made.
CacheResult<RedisCache> RedisCache::new_redis(std::string_view host, std::optional<std::string> password,
                                              std::optional<std::uint16_t> database, const PoolOptions& options) {
  auto url = redis_url_for_host(host);
  if (!url) return base::Unexpected(std::move(url).error());
  // This only parses the URL and stores the settings; no socket is opened here. The connection
  // timeout also becomes the upper limit for waits on the socket.
  auto manager = RedisConnectionManager::create(*url, std::move(password), database, options.connection_timeout);
  if (!manager) return base::Unexpected(std::move(manager).error());
  auto backend = detail::make_redis_backend(std::move(manager).value(), options);
  if (!backend) return base::Unexpected(std::move(backend).error());
  return RedisCache(std::move(backend).value());
}

bool RedisCache::is_redis() const { return backend_->is_redis(); }

CacheResult<RedisCache> RedisCache::with_own_pool(std::size_t connections) const {
  // Without Redis there are no connections to separate, so the caller gets a copy of this handle
  // on the same backend and sees the same data.
  if (!backend_->is_redis()) return *this;
  // Passing no timeout leaves that choice to the backend; the overload below passes an explicit
  // one.
  auto backend = backend_->with_own_pool(connections, std::nullopt);
  if (!backend) return base::Unexpected(std::move(backend).error());
  return RedisCache(std::move(backend).value());
}

CacheResult<RedisCache> RedisCache::with_own_pool(std::size_t connections, std::chrono::milliseconds timeout) const {
  if (!backend_->is_redis()) return *this;
  auto backend = backend_->with_own_pool(connections, timeout);
  if (!backend) return base::Unexpected(std::move(backend).error());
  return RedisCache(std::move(backend).value());
}

// The new handle wraps the same backend, so both reach the same data. The gate applies only to
// calls made through the returned handle, and the original stays ungated by it.
RedisCache RedisCache::with_gate(std::shared_ptr<const CacheGate> gate) const {
  return RedisCache(detail::gated_backend(backend_, std::move(gate)));
}

CacheResult<bool> RedisCache::sismember_text(std::string_view key, std::string member) const {
  return backend_->sismember(key, member);
}
CacheResult<bool> RedisCache::sadd_texts(std::string_view key, std::vector<std::string> members) const {
  return backend_->sadd(key, members);
}
CacheResult<std::uint64_t> RedisCache::sadd_count_texts(std::string_view key, std::vector<std::string> members) const {
  return backend_->sadd_count(key, members);
}
CacheResult<bool> RedisCache::srem_text(std::string_view key, std::string member) const {
  return backend_->srem(key, member);
}
CacheResult<std::uint64_t> RedisCache::scard(std::string_view key) const { return backend_->scard(key); }
CacheResult<std::vector<std::string>> RedisCache::smembers(std::string_view key) const {
  return backend_->smembers(key);
}
CacheResult<std::optional<std::string>> RedisCache::hget_text(std::string_view key, std::string_view field) const {
  return backend_->hget(key, field);
}
CacheResult<bool> RedisCache::hset_text(std::string_view key, std::string_view field, std::string value) const {
  return backend_->hset(key, field, value);
}
CacheResult<bool> RedisCache::hdel(std::string_view key, const std::vector<std::string>& fields) const {
  return backend_->hdel(key, fields);
}
// Sends a batch of one through claim_ids, so single and batched claims share the same backend
// path.
CacheResult<std::uint64_t> RedisCache::claim_id(std::string_view set_key, std::string_view member,
                                                std::string_view hash_key, std::string_view field,
                                                std::uint64_t max_members, std::uint64_t known) const {
  auto ids = backend_->claim_ids({IdClaim{std::string(set_key), std::string(member), std::string(hash_key),
                                          std::string(field), max_members, known}});
  if (!ids) return base::Unexpected(std::move(ids).error());
  // One claim must give exactly one id. Without this check, front() on an empty answer would be
  // undefined behaviour.
  if (ids->size() != 1) return base::Unexpected(CacheError::redis("Response was of incompatible type"));
  return ids->front();
}
CacheResult<std::vector<std::uint64_t>> RedisCache::claim_ids(const std::vector<IdClaim>& claims) const {
  // An empty batch succeeds without touching the backend, so it cannot fail even when the server
  // is unreachable. The other batch methods below take the same shortcut.
  if (claims.empty()) return std::vector<std::uint64_t>{};
  return backend_->claim_ids(claims);
}
CacheResult<std::vector<bool>> RedisCache::add_new_members(const std::vector<NewMember>& entries) const {
  if (entries.empty()) return std::vector<bool>{};
  return backend_->add_new_members(entries);
}
CacheResult<std::vector<std::optional<std::string>>> RedisCache::take_members(
    const std::vector<MemberField>& entries) const {
  if (entries.empty()) return std::vector<std::optional<std::string>>{};
  return backend_->take_members(entries);
}
CacheResult<void> RedisCache::hset_many(std::string_view key,
                                        const std::vector<std::pair<std::string, std::string>>& fields) const {
  // Redis rejects an HSET that carries no field and value pair, so having nothing to write counts
  // as success here.
  if (fields.empty()) return {};
  return backend_->hset_many(key, fields);
}
CacheResult<bool> RedisCache::replace_expiring(std::string_view key, std::string_view value,
                                               std::chrono::milliseconds ttl) const {
  return backend_->replace_expiring(key, std::string(value), ttl);
}
CacheResult<bool> RedisCache::add_expiring(std::string_view key, std::string_view value,
                                           std::chrono::milliseconds ttl) const {
  return backend_->add_expiring(key, std::string(value), ttl);
}
CacheResult<bool> RedisCache::hold_expiring(std::string_view key, std::string_view value,
                                            std::chrono::milliseconds ttl) const {
  return backend_->hold_expiring(key, std::string(value), ttl);
}
CacheResult<bool> RedisCache::del_if_value(std::string_view key, std::string_view value) const {
  return backend_->del_if_value(key, std::string(value));
}
CacheResult<RedisCache::Lease> RedisCache::hold_lease(std::string_view key, std::string_view token,
                                                      std::chrono::milliseconds ttl, bool take_if_gone,
                                                      std::string_view set_key, std::string_view member) const {
  return backend_->hold_lease(key, std::string(token), ttl, take_if_gone, set_key, std::string(member));
}
// The result nests optionals: the outer one covers the whole answer, the inner ones single
// entries. A caller must test the outer one before looking at the entries.
CacheResult<std::optional<std::vector<std::optional<std::string>>>> RedisCache::remove_while_absent(
    std::string_view guard, const Removal& r) const {
  return backend_->remove_while_absent(guard, r);
}
CacheResult<bool> RedisCache::sadd_marked_text(std::string_view set_key, std::string member, std::string_view mark_key,
                                               std::string_view mark_value, std::chrono::milliseconds ttl) const {
  return backend_->sadd_marked(set_key, member, mark_key, std::string(mark_value), ttl);
}
// An absent expected value stays distinct from an empty string, because the optional is passed on
// whole.
CacheResult<RedisCache::LinkOutcome> RedisCache::link_pair(std::string_view forward_key, std::string_view reverse_key,
                                                           std::string_view name, std::string_view id,
                                                           const std::optional<std::string>& expected) const {
  return backend_->link_pair(forward_key, reverse_key, name, id, expected);
}
CacheResult<bool> RedisCache::hdel_if(std::string_view key, std::string_view field, std::string_view value) const {
  return backend_->hdel_if(key, field, value);
}
CacheResult<void> RedisCache::set_expiring(std::string_view key, std::string_view value,
                                          std::chrono::milliseconds ttl) const {
  return backend_->set_expiring(key, std::string(value), ttl);
}
CacheResult<bool> RedisCache::exists(std::string_view key) const { return backend_->exists(key); }
CacheResult<bool> RedisCache::del(std::string_view key) const { return backend_->del(key); }
const char* RedisCache::parse_failure_text() const { return backend_->parse_failure_text(); }

}  // namespace redis_cache
