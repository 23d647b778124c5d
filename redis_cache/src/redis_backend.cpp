// The Redis variant of the cache: one command per operation on a pooled
// connection.

#include "redis_command.hpp"

#include <algorithm>

#include "backend.hpp"
#include "redis_pool.hpp"

namespace redis_cache::detail {

CacheResult<std::shared_ptr<Backend>> make_redis_backend(RedisConnectionManager manager, const PoolOptions& options);

namespace {

using RcReply = ReplyPtr;

// Claims ids in turn, each as claim_id does (KEYS: set, hash and takers'
// hash of each claim; ARGV: member, field, bound, known size, taker and
// divisor of each): the stored id of a member already there, else the set's
// size after the add, which counts for the taker when there is one. Stops
// after the first claim that finds its set full or behind, or, once the
// room left is at most bound/divisor, its taker holding its fair share
// (bound divided among the takers, itself included, and one more to come).
constexpr std::string_view kClaimScript =
    "local out = {} "
    "for i = 1, #KEYS / 3 do "
    "  local set, hash, takers = KEYS[3 * i - 2], KEYS[3 * i - 1], KEYS[3 * i] "
    "  local a = 6 * (i - 1) "
    "  local member, field, taker = ARGV[a + 1], ARGV[a + 2], ARGV[a + 5] "
    "  local bound, known, divisor = tonumber(ARGV[a + 3]), tonumber(ARGV[a + 4]), tonumber(ARGV[a + 6]) "
    "  local r "
    "  if redis.call('SISMEMBER', set, member) == 1 then "
    "    r = redis.call('HGET', hash, field) or '0' "
    "  else "
    "    local size = redis.call('SCARD', set) "
    "    if size < known then r = 'behind' "
    "    elseif size >= bound then r = 'full' "
    "    elseif taker ~= '' and (bound - size) * divisor <= bound and "
    "           tonumber(redis.call('HGET', takers, taker) or '0') * "
    "           (redis.call('HLEN', takers) + 2 - redis.call('HEXISTS', takers, taker)) >= bound then "
    "      r = 'full' "
    "    else "
    "      redis.call('SADD', set, member) "
    "      local n = redis.call('SCARD', set) "
    "      redis.call('HSET', hash, field, n) "
    "      if taker ~= '' then redis.call('HINCRBY', takers, taker, 1) end "
    "      r = tostring(n) "
    "    end "
    "  end "
    "  out[i] = r "
    "  if r == 'behind' or r == 'full' then break end "
    "end "
    "return out";

// Adds members, each with its field when it was new (KEYS: set and hash of
// each entry; ARGV: member, field, value of each). One flag per entry.
constexpr std::string_view kAddNewMembersScript =
    "local out = {} "
    "for i = 1, #KEYS / 2 do "
    "  local added = redis.call('SADD', KEYS[2 * i - 1], ARGV[3 * i - 2]) "
    "  if added == 1 then redis.call('HSET', KEYS[2 * i], ARGV[3 * i - 1], ARGV[3 * i]) end "
    "  out[i] = added "
    "end "
    "return out";

// Removes members, each with its field (KEYS: set and hash of each entry;
// ARGV: member and field of each). One value per entry: the field's, or nil.
constexpr std::string_view kTakeMembersScript =
    "local out = {} "
    "for i = 1, #KEYS / 2 do "
    "  redis.call('SREM', KEYS[2 * i - 1], ARGV[2 * i - 1]) "
    "  local v = redis.call('HGET', KEYS[2 * i], ARGV[2 * i]) "
    "  if v then redis.call('HDEL', KEYS[2 * i], ARGV[2 * i]) end "
    "  out[i] = v "
    "end "
    "return out";

// Moves a two-way record when the forward field holds what the caller saw.
// Reply: {conflict, forward existed, reverse existed}, and on a conflict the
// field's value (absent when there is no field).
constexpr std::string_view kLinkScript =
    "local cur = redis.call('HGET', KEYS[1], ARGV[1]) "
    "if ARGV[3] == '1' then "
    "  if cur ~= ARGV[4] then return {1, 0, 0, cur} end "
    "elseif cur then return {1, 0, 0, cur} end "
    "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) "
    "local rev_new = redis.call('HSET', KEYS[2], ARGV[2], ARGV[1]) "
    "if cur and cur ~= ARGV[2] and redis.call('HGET', KEYS[2], cur) == ARGV[1] then "
    "  redis.call('HDEL', KEYS[2], cur) "
    "end "
    "local existed = 0 if cur then existed = 1 end "
    "local replaced = 1 if rev_new == 1 then replaced = 0 end "
    "return {0, existed, replaced}";

// Adds a member and sets its mark, unless either is there already.
constexpr std::string_view kSaddMarkedScript =
    "if redis.call('SISMEMBER', KEYS[1], ARGV[1]) == 1 or redis.call('EXISTS', KEYS[2]) == 1 then return 0 end "
    "redis.call('SADD', KEYS[1], ARGV[1]) "
    "redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3]) "
    "return 1";

// Sets a value (KEYS[1] to ARGV[1] for ARGV[2] ms) unless it holds another:
// 1 when it holds ARGV[1] afterwards, else 0.
constexpr std::string_view kHoldExpiringScript =
    "local held = redis.call('GET', KEYS[1]) "
    "if held and held ~= ARGV[1] then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) "
    "return 1";

// A lease (KEYS[1], holder ARGV[1], ARGV[2] ms): 2 when ARGV[1] held it and
// its time starts again; 3 when another holds it; when none does, 1 unless
// ARGV[3] is '1', else 0 once ARGV[1] holds it and ARGV[4] (when not empty)
// is added to the set KEYS[2].
constexpr std::string_view kHoldLeaseScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 2 end "
    "if v then return 3 end "
    "if ARGV[3] ~= '1' then return 1 end "
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) "
    "if ARGV[4] ~= '' then redis.call('SADD', KEYS[2], ARGV[4]) end "
    "return 0";

// Nothing (nil) when KEYS[1] exists; else removes, in order: ARGV[1] members
// with their fields (KEYS: set and hash of each; ARGV: member and field),
// giving each field's value or nil; ARGV[2] fields that hold a value (KEYS:
// the hash of each; ARGV: field and value); ARGV[3] members (KEYS: the set
// of each; ARGV: member). The entries' arguments start at ARGV[4].
constexpr std::string_view kRemoveWhileAbsentScript =
    "if redis.call('EXISTS', KEYS[1]) == 1 then return false end "
    "local k, a = 2, 4 "
    "local out = {} "
    "for i = 1, tonumber(ARGV[1]) do "
    "  redis.call('SREM', KEYS[k], ARGV[a]) "
    "  local v = redis.call('HGET', KEYS[k + 1], ARGV[a + 1]) "
    "  if v then redis.call('HDEL', KEYS[k + 1], ARGV[a + 1]) end "
    "  out[i] = v "
    "  k = k + 2 a = a + 2 "
    "end "
    "for i = 1, tonumber(ARGV[2]) do "
    "  if redis.call('HGET', KEYS[k], ARGV[a]) == ARGV[a + 1] then redis.call('HDEL', KEYS[k], ARGV[a]) end "
    "  k = k + 1 a = a + 2 "
    "end "
    "for i = 1, tonumber(ARGV[3]) do "
    "  redis.call('SREM', KEYS[k], ARGV[a]) "
    "  k = k + 1 a = a + 1 "
    "end "
    "return out";

constexpr std::string_view kDelIfValueScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

constexpr std::string_view kHdelIfScript =
    "if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then return redis.call('HDEL', KEYS[1], ARGV[1]) end "
    "return 0";

class RedisBackend final : public Backend {
 public:
  RedisBackend(std::unique_ptr<RedisPool> pool, RedisConnectionManager manager, const PoolOptions& options)
      : pool_(std::move(pool)), manager_(std::move(manager)), options_(options) {}

  bool is_redis() const override { return true; }
  CacheResult<std::shared_ptr<Backend>> with_own_pool(std::size_t connections,
                                                      std::optional<std::chrono::milliseconds> timeout) const override {
    PoolOptions options = options_;
    options.max_size = connections;
    if (!timeout) return make_redis_backend(manager_, options);
    options.connection_timeout = *timeout;
    return make_redis_backend(manager_.with_io_timeout(*timeout), options);
  }

  CacheResult<bool> sismember(std::string_view key, const std::string& member) override {
    return flag(run({"SISMEMBER", key, member}));
  }
  CacheResult<bool> sadd(std::string_view key, const std::vector<std::string>& members) override {
    return flag(run_list("SADD", key, members));
  }
  CacheResult<std::uint64_t> sadd_count(std::string_view key, const std::vector<std::string>& members) override {
    return count(run_list("SADD", key, members));
  }
  CacheResult<bool> srem(std::string_view key, const std::string& member) override {
    return flag(run({"SREM", key, member}));
  }
  CacheResult<std::uint64_t> scard(std::string_view key) override { return count(run({"SCARD", key})); }
  CacheResult<std::vector<std::string>> smembers(std::string_view key) override {
    auto r = run({"SMEMBERS", key});
    if (!r) return base::Unexpected(std::move(r).error());
    if ((*r)->type != REDIS_REPLY_ARRAY) return base::Unexpected(wrong_kind());
    std::vector<std::string> out;
    for (size_t i = 0; i < (*r)->elements; ++i) {
      auto* e = (*r)->element[i];
      if (e->type != REDIS_REPLY_STRING) return base::Unexpected(wrong_kind());
      out.emplace_back(e->str, e->len);
    }
    return out;
  }
  CacheResult<std::optional<std::string>> hget(std::string_view key, std::string_view field) override {
    return text(run({"HGET", key, field}));
  }
  CacheResult<bool> hset(std::string_view key, std::string_view field, const std::string& value) override {
    return flag(run({"HSET", key, field, value}));
  }
  CacheResult<bool> hdel(std::string_view key, const std::vector<std::string>& fields) override {
    return flag(run_list("HDEL", key, fields));
  }
  CacheResult<void> hset_many(std::string_view key,
                              const std::vector<std::pair<std::string, std::string>>& fields) override {
    std::vector<std::string_view> args{"HSET", key};
    for (const auto& [f, v] : fields) {
      args.push_back(f);
      args.push_back(v);
    }
    auto r = run_argv(args);
    if (!r) return base::Unexpected(std::move(r).error());
    return {};
  }
  CacheResult<std::vector<std::uint64_t>> claim_ids(const std::vector<RedisCache::IdClaim>& claims) override {
    std::vector<std::string> numbers;
    numbers.reserve(3 * claims.size());
    for (const auto& c : claims) {
      numbers.push_back(std::to_string(c.max_members));
      numbers.push_back(std::to_string(c.known));
      numbers.push_back(std::to_string(c.divisor));
    }
    std::vector<std::string_view> args{"EVAL", kClaimScript, ""};
    const std::string key_count = std::to_string(3 * claims.size());
    args[2] = key_count;
    for (const auto& c : claims) {
      args.push_back(c.set_key);
      args.push_back(c.hash_key);
      // A claim without a taker names its own hash here: a key, never read.
      args.push_back(c.taker.empty() ? c.hash_key : c.taker_hash);
    }
    for (std::size_t i = 0; i < claims.size(); ++i) {
      args.push_back(claims[i].member);
      args.push_back(claims[i].field);
      args.push_back(numbers[3 * i]);
      args.push_back(numbers[3 * i + 1]);
      args.push_back(claims[i].taker);
      args.push_back(numbers[3 * i + 2]);
    }
    auto r = run_argv(args);
    if (!r) return base::Unexpected(std::move(r).error());
    const auto* reply = r->get();
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 || reply->elements > claims.size()) {
      return base::Unexpected(wrong_kind());
    }
    std::vector<std::uint64_t> out;
    out.reserve(reply->elements);
    for (std::size_t i = 0; i < reply->elements; ++i) {
      const auto* e = reply->element[i];
      if (e->type != REDIS_REPLY_STRING) return base::Unexpected(wrong_kind());
      const std::string_view t(e->str, e->len);
      std::uint64_t id = 0;
      if (t == "full") {
        id = RedisCache::kSetFull;
      } else if (t == "behind") {
        id = RedisCache::kSetBehind;
      } else if (!parse_unsigned(t, std::numeric_limits<std::uint16_t>::max(), id)) {
        return base::Unexpected(CacheError::other(parse_failure_text()));
      }
      out.push_back(id);
      // Nothing follows a claim that found no room.
      if ((id == RedisCache::kSetFull || id == RedisCache::kSetBehind) && i + 1 != reply->elements) {
        return base::Unexpected(wrong_kind());
      }
    }
    // Every claim is answered unless one found no room.
    if (out.size() != claims.size() && out.back() != RedisCache::kSetFull && out.back() != RedisCache::kSetBehind) {
      return base::Unexpected(wrong_kind());
    }
    return out;
  }
  CacheResult<std::vector<bool>> add_new_members(const std::vector<RedisCache::NewMember>& entries) override {
    auto r = eval_batch(kAddNewMembersScript, entries, [](auto& args, const RedisCache::NewMember& e) {
      args.push_back(e.member);
      args.push_back(e.field);
      args.push_back(e.value);
    });
    if (!r) return base::Unexpected(std::move(r).error());
    const auto* reply = r->get();
    std::vector<bool> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < reply->elements; ++i) {
      const auto* e = reply->element[i];
      if (e->type != REDIS_REPLY_INTEGER) return base::Unexpected(wrong_kind());
      out.push_back(e->integer != 0);
    }
    return out;
  }
  CacheResult<std::vector<std::optional<std::string>>> take_members(
      const std::vector<RedisCache::MemberField>& entries) override {
    auto r = eval_batch(kTakeMembersScript, entries, [](auto& args, const RedisCache::MemberField& e) {
      args.push_back(e.member);
      args.push_back(e.field);
    });
    if (!r) return base::Unexpected(std::move(r).error());
    return optional_texts(r->get());
  }
  CacheResult<RedisCache::LinkOutcome> link_pair(std::string_view forward_key, std::string_view reverse_key,
                                                 std::string_view name, std::string_view id,
                                                 const std::optional<std::string>& expected) override {
    auto r = run({"EVAL", kLinkScript, "2", forward_key, reverse_key, name, id, expected ? "1" : "0",
                  expected ? std::string_view(*expected) : std::string_view()});
    if (!r) return base::Unexpected(std::move(r).error());
    const auto* reply = r->get();
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3 || reply->elements > 4) {
      return base::Unexpected(wrong_kind());
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (reply->element[i]->type != REDIS_REPLY_INTEGER) return base::Unexpected(wrong_kind());
    }
    RedisCache::LinkOutcome out;
    out.conflict = reply->element[0]->integer != 0;
    if (reply->elements == 4) {
      // A missing field comes as a nil (Lua's false).
      const auto* h = reply->element[3];
      if (!out.conflict) return base::Unexpected(wrong_kind());
      if (h->type == REDIS_REPLY_STRING) {
        out.holder = std::string(h->str, h->len);
      } else if (h->type != REDIS_REPLY_NIL) {
        return base::Unexpected(wrong_kind());
      }
    }
    out.forward_existed = reply->element[1]->integer != 0;
    out.reverse_existed = reply->element[2]->integer != 0;
    return out;
  }
  CacheResult<bool> hdel_if(std::string_view key, std::string_view field, std::string_view value) override {
    return flag(run({"EVAL", kHdelIfScript, "1", key, field, value}));
  }
  CacheResult<void> set_expiring(std::string_view key, const std::string& value,
                                 std::chrono::milliseconds ttl) override {
    auto r = run({"SET", key, value, "PX", millis(ttl)});
    if (!r) return base::Unexpected(std::move(r).error());
    return {};
  }
  CacheResult<bool> exists(std::string_view key) override { return flag(run({"EXISTS", key})); }
  CacheResult<bool> replace_expiring(std::string_view key, const std::string& value,
                                     std::chrono::milliseconds ttl) override {
    auto old = text(run({"SET", key, value, "PX", millis(ttl), "GET"}));
    if (!old) return base::Unexpected(std::move(old).error());
    return old->has_value();
  }
  CacheResult<bool> add_expiring(std::string_view key, const std::string& value,
                                 std::chrono::milliseconds ttl) override {
    auto set = text(run({"SET", key, value, "PX", millis(ttl), "NX"}));
    if (!set) return base::Unexpected(std::move(set).error());
    return set->has_value();
  }
  CacheResult<bool> hold_expiring(std::string_view key, const std::string& value,
                                  std::chrono::milliseconds ttl) override {
    return flag(run({"EVAL", kHoldExpiringScript, "1", key, value, millis(ttl)}));
  }
  CacheResult<bool> del_if_value(std::string_view key, const std::string& value) override {
    return flag(run({"EVAL", kDelIfValueScript, "1", key, value}));
  }
  CacheResult<RedisCache::Lease> hold_lease(std::string_view key, const std::string& token,
                                            std::chrono::milliseconds ttl, bool take_if_gone, std::string_view set_key,
                                            const std::string& member) override {
    auto n = count(run({"EVAL", kHoldLeaseScript, "2", key, set_key.empty() ? key : set_key, token, millis(ttl),
                        take_if_gone ? "1" : "0", set_key.empty() ? std::string_view() : std::string_view(member)}));
    if (!n) return base::Unexpected(std::move(n).error());
    if (*n > 3) return base::Unexpected(wrong_kind());
    static constexpr RedisCache::Lease kFound[] = {RedisCache::Lease::Taken, RedisCache::Lease::Gone,
                                                   RedisCache::Lease::Kept, RedisCache::Lease::Other};
    return kFound[*n];
  }
  CacheResult<std::optional<std::vector<std::optional<std::string>>>> remove_while_absent(
      std::string_view guard, const RedisCache::Removal& r) override {
    const std::string counts[] = {std::to_string(r.take.size()), std::to_string(r.hdel_if.size()),
                                  std::to_string(r.srem.size())};
    const std::string key_count = std::to_string(1 + 2 * r.take.size() + r.hdel_if.size() + r.srem.size());
    std::vector<std::string_view> args{"EVAL", kRemoveWhileAbsentScript, key_count, guard};
    for (const auto& e : r.take) {
      args.push_back(e.set_key);
      args.push_back(e.hash_key);
    }
    for (const auto& e : r.hdel_if) args.push_back(e[0]);
    for (const auto& e : r.srem) args.push_back(e.first);
    for (const auto& c : counts) args.push_back(c);
    for (const auto& e : r.take) {
      args.push_back(e.member);
      args.push_back(e.field);
    }
    for (const auto& e : r.hdel_if) {
      args.push_back(e[1]);
      args.push_back(e[2]);
    }
    for (const auto& e : r.srem) args.push_back(e.second);
    auto reply = run_argv(args);
    if (!reply) return base::Unexpected(std::move(reply).error());
    const auto* top = reply->get();
    if (top->type == REDIS_REPLY_NIL) return std::optional<std::vector<std::optional<std::string>>>{};
    if (top->type != REDIS_REPLY_ARRAY || top->elements != r.take.size()) return base::Unexpected(wrong_kind());
    auto out = optional_texts(top);
    if (!out) return base::Unexpected(std::move(out).error());
    return std::optional(std::move(out).value());
  }
  CacheResult<bool> sadd_marked(std::string_view set_key, const std::string& member, std::string_view mark_key,
                                const std::string& mark_value, std::chrono::milliseconds ttl) override {
    return flag(run({"EVAL", kSaddMarkedScript, "2", set_key, mark_key, member, mark_value, millis(ttl)}));
  }
  CacheResult<bool> del(std::string_view key) override { return flag(run({"DEL", key})); }
  const char* parse_failure_text() const override { return "An error occured while parsing a redis value"; }

 private:
  static CacheError wrong_kind() { return CacheError::redis("Response was of incompatible type"); }
  // A time-out as Redis takes it: whole milliseconds, at least one.
  static std::string millis(std::chrono::milliseconds ttl) {
    return std::to_string(std::max<std::int64_t>(1, ttl.count()));
  }

  CacheResult<RcReply> run_argv(const std::vector<std::string_view>& args) {
    auto lease = pool_->checkout();
    if (!lease) return base::Unexpected(std::move(lease).error());
    RcReply r = command_argv(lease->get(), args);
    if (!r) return base::Unexpected(CacheError::redis(lease->get()->errstr));
    if (r->type == REDIS_REPLY_ERROR) return base::Unexpected(CacheError::redis(std::string(r->str, r->len)));
    return r;
  }
  CacheResult<RcReply> run(std::initializer_list<std::string_view> args) { return run_argv(args); }
  // EVAL of `script` over a batch of entries: KEYS the set and the hash of
  // each entry, ARGV what `argv_of` adds for each. The reply is an array of
  // one element per entry.
  template <class Entry, class Argv>
  CacheResult<RcReply> eval_batch(std::string_view script, const std::vector<Entry>& entries, Argv argv_of) {
    const std::string key_count = std::to_string(2 * entries.size());
    std::vector<std::string_view> args{"EVAL", script, key_count};
    for (const auto& e : entries) {
      args.push_back(e.set_key);
      args.push_back(e.hash_key);
    }
    for (const auto& e : entries) argv_of(args, e);
    auto r = run_argv(args);
    if (r && ((*r)->type != REDIS_REPLY_ARRAY || (*r)->elements != entries.size())) {
      return base::Unexpected(wrong_kind());
    }
    return r;
  }
  CacheResult<RcReply> run_list(std::string_view cmd, std::string_view key, const std::vector<std::string>& items) {
    std::vector<std::string_view> args{cmd, key};
    for (const auto& i : items) args.push_back(i);
    return run_argv(args);
  }

  // The elements of an array reply, each a text or nil (a missing field:
  // Lua's false).
  static CacheResult<std::vector<std::optional<std::string>>> optional_texts(const redisReply* reply) {
    std::vector<std::optional<std::string>> out(reply->elements);
    for (std::size_t i = 0; i < reply->elements; ++i) {
      const auto* e = reply->element[i];
      if (e->type == REDIS_REPLY_STRING) {
        out[i] = std::string(e->str, e->len);
      } else if (e->type != REDIS_REPLY_NIL) {
        return base::Unexpected(wrong_kind());
      }
    }
    return out;
  }
  static CacheResult<std::uint64_t> count(CacheResult<RcReply> r) {
    if (!r) return base::Unexpected(std::move(r).error());
    if ((*r)->type != REDIS_REPLY_INTEGER || (*r)->integer < 0) return base::Unexpected(wrong_kind());
    return static_cast<std::uint64_t>((*r)->integer);
  }
  static CacheResult<bool> flag(CacheResult<RcReply> r) {
    auto n = count(std::move(r));
    if (!n) return base::Unexpected(std::move(n).error());
    return *n != 0;
  }
  static CacheResult<std::optional<std::string>> text(CacheResult<RcReply> r) {
    if (!r) return base::Unexpected(std::move(r).error());
    if ((*r)->type == REDIS_REPLY_NIL) return std::optional<std::string>{};
    if ((*r)->type != REDIS_REPLY_STRING && (*r)->type != REDIS_REPLY_STATUS) return base::Unexpected(wrong_kind());
    return std::optional<std::string>{std::string((*r)->str, (*r)->len)};
  }

  std::unique_ptr<RedisPool> pool_;
  const RedisConnectionManager manager_;  // opens the connections of a pool of its own
  const PoolOptions options_;
};

}  // namespace

CacheResult<std::shared_ptr<Backend>> make_redis_backend(RedisConnectionManager manager, const PoolOptions& options) {
  auto pool = RedisPool::create(manager, options);
  if (!pool) return base::Unexpected(std::move(pool).error());
  return std::shared_ptr<Backend>(std::make_shared<RedisBackend>(std::move(pool).value(), std::move(manager), options));
}

}  // namespace redis_cache::detail
