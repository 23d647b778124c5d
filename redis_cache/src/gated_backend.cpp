// A backend behind a gate (RedisCache::with_gate): each operation asks the
// gate first and fails at once while it is closed; otherwise it is the inner
// backend's.

#include "backend.hpp"

namespace redis_cache::detail {
namespace {

// Wraps another backend and adds no state beyond the two shared pointers. An operation added to
// Backend has to be forwarded through pass() here; a direct call to inner_ would reach the store
// while the gate is closed.
class GatedBackend final : public Backend {
 public:
  // Both pointers must be non-null, since the methods dereference them without a check.
  GatedBackend(std::shared_ptr<Backend> inner, std::shared_ptr<const CacheGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  // Answered without asking the gate: a plain bool has no way to carry the gate's error.
  bool is_redis() const override { return inner_->is_redis(); }
  // The gate is not asked here, so a new pool can be made while it is closed; only the operations
  // of the resulting backend are held back.
  CacheResult<std::shared_ptr<Backend>> with_own_pool(std::size_t connections,
                                                      std::optional<std::chrono::milliseconds> timeout) const override {
    auto own = inner_->with_own_pool(connections, timeout);
    if (!own) return base::Unexpected(std::move(own).error());
    // The new backend is wrapped with the same gate object, so closing that gate stops both the
    // old and the new handles. Returning the inner result bare would give a handle that ignores
    // the gate.
    return std::shared_ptr<Backend>(std::make_shared<GatedBackend>(std::move(own).value(), gate_));
  }
  CacheResult<bool> sismember(std::string_view key, const std::string& member) override {
    // Capturing by reference is sound because pass() runs the lambda before it returns; the string
    // views and references must not be kept for later.
    return pass([&] { return inner_->sismember(key, member); });
  }
  CacheResult<bool> sadd(std::string_view key, const std::vector<std::string>& members) override {
    return pass([&] { return inner_->sadd(key, members); });
  }
  CacheResult<std::uint64_t> sadd_count(std::string_view key, const std::vector<std::string>& members) override {
    // A closed gate gives an error and not a count of 0, so a caller can tell "not tried" from
    // "already a member".
    return pass([&] { return inner_->sadd_count(key, members); });
  }
  CacheResult<bool> srem(std::string_view key, const std::string& member) override {
    return pass([&] { return inner_->srem(key, member); });
  }
  CacheResult<std::uint64_t> scard(std::string_view key) override {
    return pass([&] { return inner_->scard(key); });
  }
  CacheResult<std::vector<std::string>> smembers(std::string_view key) override {
    return pass([&] { return inner_->smembers(key); });
  }
  CacheResult<std::optional<std::string>> hget(std::string_view key, std::string_view field) override {
    return pass([&] { return inner_->hget(key, field); });
  }
  CacheResult<bool> hset(std::string_view key, std::string_view field, const std::string& value) override {
    return pass([&] { return inner_->hset(key, field, value); });
  }
  CacheResult<bool> hdel(std::string_view key, const std::vector<std::string>& fields) override {
    return pass([&] { return inner_->hdel(key, fields); });
  }
  CacheResult<std::vector<std::uint64_t>> claim_ids(const std::vector<RedisCache::IdClaim>& claims) override {
    // The gate is asked once for the whole batch: with three claims there is one question, and a
    // gate that closes after it does not cut the batch short.
    return pass([&] { return inner_->claim_ids(claims); });
  }
  CacheResult<std::vector<bool>> add_new_members(const std::vector<RedisCache::NewMember>& entries) override {
    return pass([&] { return inner_->add_new_members(entries); });
  }
  CacheResult<std::vector<std::optional<std::string>>> take_members(
      const std::vector<RedisCache::MemberField>& entries) override {
    return pass([&] { return inner_->take_members(entries); });
  }
  CacheResult<void> hset_many(std::string_view key,
                              const std::vector<std::pair<std::string, std::string>>& fields) override {
    return pass([&] { return inner_->hset_many(key, fields); });
  }
  CacheResult<RedisCache::LinkOutcome> link_pair(std::string_view forward_key, std::string_view reverse_key,
                                                 std::string_view name, std::string_view id,
                                                 const std::optional<std::string>& expected) override {
    return pass([&] { return inner_->link_pair(forward_key, reverse_key, name, id, expected); });
  }
  CacheResult<bool> hdel_if(std::string_view key, std::string_view field, std::string_view value) override {
    return pass([&] { return inner_->hdel_if(key, field, value); });
  }
  CacheResult<void> set_expiring(std::string_view key, const std::string& value,
                                 std::chrono::milliseconds ttl) override {
    return pass([&] { return inner_->set_expiring(key, value, ttl); });
  }
  CacheResult<bool> exists(std::string_view key) override {
    // With the gate closed the answer is an error, which must not be read as the value being
    // absent.
    return pass([&] { return inner_->exists(key); });
  }
  CacheResult<bool> del(std::string_view key) override {
    return pass([&] { return inner_->del(key); });
  }
  CacheResult<bool> replace_expiring(std::string_view key, const std::string& value,
                                     std::chrono::milliseconds ttl) override {
    return pass([&] { return inner_->replace_expiring(key, value, ttl); });
  }
  CacheResult<bool> add_expiring(std::string_view key, const std::string& value,
                                 std::chrono::milliseconds ttl) override {
    return pass([&] { return inner_->add_expiring(key, value, ttl); });
  }
  CacheResult<bool> hold_expiring(std::string_view key, const std::string& value,
                                  std::chrono::milliseconds ttl) override {
    return pass([&] { return inner_->hold_expiring(key, value, ttl); });
  }
  CacheResult<bool> del_if_value(std::string_view key, const std::string& value) override {
    return pass([&] { return inner_->del_if_value(key, value); });
  }
  CacheResult<RedisCache::Lease> hold_lease(std::string_view key, const std::string& token,
                                            std::chrono::milliseconds ttl, bool take_if_gone, std::string_view set_key,
                                            const std::string& member) override {
    // While the gate is closed this handle does not renew the lease, so the remaining time of a
    // held lease keeps running down. The caller sees a ConnectionError, not Lease::Gone or
    // Lease::Other, and learns nothing about who holds it.
    return pass([&] { return inner_->hold_lease(key, token, ttl, take_if_gone, set_key, member); });
  }
  CacheResult<std::optional<std::vector<std::optional<std::string>>>> remove_while_absent(
      std::string_view guard, const RedisCache::Removal& r) override {
    // The closed gate is an error, distinct from the nullopt that reports an existing `guard`; in
    // both cases nothing is removed.
    return pass([&] { return inner_->remove_while_absent(guard, r); });
  }
  CacheResult<bool> sadd_marked(std::string_view set_key, const std::string& member, std::string_view mark_key,
                                const std::string& mark_value, std::chrono::milliseconds ttl) override {
    return pass([&] { return inner_->sadd_marked(set_key, member, mark_key, mark_value, ttl); });
  }
  // Forwarded without the gate, as it only supplies the message for a value that has already been
  // read.
  const char* parse_failure_text() const override { return inner_->parse_failure_text(); }

 private:
  // The return type is taken from the operation itself, so one helper serves results of every
  // kind, including CacheResult<void>: the same Unexpected converts to each of them.
  template <class F>
  auto pass(F&& op) -> decltype(op()) {
    // The gate is asked afresh on each call and its answer is not remembered, so reopening it
    // takes effect with the next operation. An operation already past this check runs to its end
    // even if the gate closes meanwhile.
    if (!gate_->open()) return base::Unexpected(CacheError::connection(std::string(RedisCache::kGateClosed)));
    return op();
  }

  // Both pointers are fixed at construction, so concurrent calls can read them without a lock.
  // Shared ownership keeps the gate alive for as long as a backend still asks it.
  const std::shared_ptr<Backend> inner_;
  const std::shared_ptr<const CacheGate> gate_;
};

}  // namespace

// Wrapping a backend that is already gated stacks the gates: the newer one is asked first, then
// the older, and the store is reached only when both are open. A backend made from the stack by
// with_own_pool keeps both, as each layer wraps the result of the one below.
std::shared_ptr<Backend> gated_backend(std::shared_ptr<Backend> inner, std::shared_ptr<const CacheGate> gate) {
  return std::make_shared<GatedBackend>(std::move(inner), std::move(gate));
}

}  // namespace redis_cache::detail
