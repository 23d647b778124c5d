/*
 * Stores bind contexts in the router cache and follows the changes in memory for the owners of
 * this router's id range. The text form of a context key ties it together: the same text is the
 * set member, the hash field and the mirror's map key. Changes that create or move a context reach
 * the cache first and the mirror only on success, while removals clear the mirror first. A
 * snapshot of the mirror has the form that restore() writes back. The mirror's mutex guards its
 * maps alone and is not held during cache calls.
 */
#include "router/bind_collection.hpp"

#include "router/router_log.hpp"
#include "router/cache_call.hpp"

namespace tevrpc {
namespace {

// The number is written in decimal with no separator: owner 131073 gets "rpc_bind_context131073".
// Entries already in the cache are found only while both prefixes stay as they are.
std::string set_key(std::uint32_t n) { return "rpc_bind_context" + std::to_string(n); }
std::string state_key(std::uint32_t n) { return "rpc_bind_state" + std::to_string(n); }

// States only move forward: Initial is never entered again, and Unbound and Failure lead nowhere
// but to Failure. Staying in a state is refused here except for Failure, so callers that accept it
// test for it themselves.
bool transition_allowed(BindCtxState from, BindCtxState to) {
  using S = BindCtxState;
  switch (to) {
    case S::Initial: return false;
    case S::Binding: return from == S::Initial;
    case S::Bound: return from == S::Binding;
    case S::Unbinding: return from == S::Binding || from == S::Bound;
    // Bound may skip Unbinding, because the answer to an Unbind sets Unbound directly.
    case S::Unbound: return from == S::Bound || from == S::Unbinding;
    case S::Failure: return true;
  }
  return false;
}

// The maximum of T goes to the parser as the bound, so that the cast below loses nothing: 65536
// would otherwise turn into 0 as an interface id. On failure `out` keeps its value.
template <class T>
bool parse_part(std::string_view s, T& out) {
  std::uint64_t v = 0;
  if (!redis_cache::detail::parse_unsigned(s, std::numeric_limits<T>::max(), v)) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace

std::string_view bind_state_name(BindCtxState s) {
  switch (s) {
    case BindCtxState::Initial: return "Initial";
    case BindCtxState::Binding: return "Binding";
    case BindCtxState::Bound: return "Bound";
    case BindCtxState::Unbinding: return "Unbinding";
    case BindCtxState::Unbound: return "Unbound";
    case BindCtxState::Failure: break;
  }
  return "Failure";
}

// Compares with bind_state_name() instead of repeating the texts, so the two directions cannot
// drift apart.
BindCtxState bind_state_from_name(std::string_view name) {
  for (auto s : {BindCtxState::Initial, BindCtxState::Binding, BindCtxState::Bound, BindCtxState::Unbinding,
                 BindCtxState::Unbound}) {
    if (name == bind_state_name(s)) return s;
  }
  return BindCtxState::Failure;
}

void BindMirror::set(std::uint32_t n, const BindContextKey& k, BindCtxState s) {
  // With base 0x00020000, number 0x00020001 is kept, and 0x00030001 or 0 is ignored. Callers can
  // therefore pass both parties of a context without checking which is local.
  if (!mine(n)) return;
  std::lock_guard lock(mutex_);
  // `second` is true only for a new key; a mere change of state must not count the context again.
  const bool added = contexts_[n].insert_or_assign(k.text(), s).second;
  // A context stands under both its client and its server, but is counted only under the client.
  if (added && k.client_id == n) count_client(n, k.server_id, true);
}

void BindMirror::erase(std::uint32_t n, const BindContextKey& k) {
  if (!mine(n)) return;
  std::lock_guard lock(mutex_);
  auto it = contexts_.find(n);
  if (it == contexts_.end()) return;
  // Erasing a context twice must not lower the counts twice: they are unsigned and would wrap.
  const bool erased = it->second.erase(k.text()) > 0;
  if (it->second.empty()) contexts_.erase(it);
  if (erased && k.client_id == n) count_client(n, k.server_id, false);
}

// The caller holds mutex_, and calls this once for each context really added or erased. With two
// contexts at server 7 and one at 9, erasing the latter leaves `all` at 2 and drops the entry for
// 9.
void BindMirror::count_client(std::uint32_t n, std::uint32_t server, bool added) {
  auto& c = clients_[n];
  auto& with = c.by_server[server];
  if (added) {
    ++c.all;
    ++with;
    return;
  }
  --c.all;
  // `with` refers into the erased entry, and `c` into the one erased next, so neither may be used
  // after its erase.
  if (--with == 0) c.by_server.erase(server);
  if (c.all == 0) clients_.erase(n);
}

std::size_t BindMirror::as_client(std::uint32_t n) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(n);
  return it == clients_.end() ? 0 : it->second.all;
}

std::size_t BindMirror::as_client_of(std::uint32_t n, std::uint32_t server) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(n);
  if (it == clients_.end()) return 0;
  auto with = it->second.by_server.find(server);
  return with == it->second.by_server.end() ? 0 : with->second;
}

// Returns a copy, so the caller can make slow cache calls from it without blocking the mirror.
std::vector<std::pair<std::uint32_t, BindMirror::Contexts>> BindMirror::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint32_t, Contexts>> out;
  out.reserve(contexts_.size());
  for (const auto& [n, keys] : contexts_) {
    Contexts c;
    for (const auto& [k, s] : keys) c.emplace_back(k, std::string(bind_state_name(s)));
    out.emplace_back(n, std::move(c));
  }
  return out;
}

// Holds for Binding, Bound and Unbinding; the last needs its own test because the table refuses a
// move to the same state.
bool may_unbind(BindCtxState s) {
  return s == BindCtxState::Unbinding || transition_allowed(s, BindCtxState::Unbinding);
}

std::string BindContextKey::text() const { return fmt::format("{}:{}:{}", client_id, server_id, iface_id); }

std::optional<BindContextKey> BindContextKey::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto colon = text.find(':', start);
    // Empty parts are kept, so "1:2:" has three parts and "1:2" only two.
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  BindContextKey k;
  // A part that does not read counts as 0, which makes the text no key.
  if (!parse_part(parts[0], k.client_id)) k.client_id = 0;
  if (!parse_part(parts[1], k.server_id)) k.server_id = 0;
  if (!parse_part(parts[2], k.iface_id)) k.iface_id = 0;
  if (k.client_id == 0 || k.server_id == 0 || k.iface_id == 0) return std::nullopt;
  return k;
}

base::Result<std::vector<BindContextKey>, TevRpcError> BindCollection::list(std::uint32_t n) const {
  auto members = cache_.smembers(set_key(n));
  if (!members) return base::Unexpected(router_detail::from_cache(members.error()));
  std::vector<BindContextKey> out;
  for (const auto& m : *members) {
    // Members that are not valid keys are skipped without an error.
    if (auto k = BindContextKey::parse(m)) out.push_back(*k);
  }
  return out;
}

bool BindCollection::contains(std::uint32_t n, const BindContextKey& k) const {
  auto r = cache_.sismember(set_key(n), k.text());
  return r && *r;
}

base::Result<void, TevRpcError> BindCollection::add(std::uint32_t n, const BindContextKey& k) const {
  auto text = k.text();
  auto present = cache_.sismember(set_key(n), text);
  if (!present) return base::Unexpected(router_detail::from_cache(present.error()));
  if (*present) return base::Unexpected(TevRpcError::tevrpc_failure(TevRpcErrorCode::AlreadyBound));
  if (auto r = cache_.sadd(set_key(n), text); !r) return base::Unexpected(router_detail::from_cache(r.error()));
  if (auto r = cache_.hset(state_key(n), text, bind_state_name(BindCtxState::Bound)); !r) {
    return base::Unexpected(router_detail::from_cache(r.error()));
  }
  if (mirror_) mirror_->set(n, k, BindCtxState::Bound);
  return {};
}

base::Result<void, TevRpcError> BindCollection::add_missing(
    const std::vector<std::pair<std::uint32_t, BindContextKey>>& contexts) const {
  std::vector<redis_cache::RedisCache::NewMember> entries;
  entries.reserve(contexts.size());
  for (const auto& [n, k] : contexts) {
    auto text = k.text();
    entries.push_back({set_key(n), text, state_key(n), text, std::string(bind_state_name(BindCtxState::Bound))});
  }
  // The answer has one flag per entry, in the order of `contexts`.
  auto added = cache_.add_new_members(entries);
  if (!added) return base::Unexpected(router_detail::from_cache(added.error()));
  if (mirror_) {
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      // A context that was already there keeps its state in the mirror too.
      if ((*added)[i]) mirror_->set(contexts[i].first, contexts[i].second, BindCtxState::Bound);
    }
  }
  return {};
}

base::Result<bool, TevRpcError> BindCollection::transition(std::uint32_t n, const BindContextKey& k,
                                                           BindCtxState to) const {
  auto text = k.text();
  auto stored = cache_.hget<std::string>(state_key(n), text);
  if (!stored) return base::Unexpected(router_detail::from_cache(stored.error()));
  if (!stored->has_value()) return false;
  // An unreadable stored state becomes Failure here, so only a move to Failure still succeeds.
  auto current = bind_state_from_name(**stored);
  // Tested before the table, which would refuse most such moves; nothing is written.
  if (current == to) return true;
  if (!transition_allowed(current, to)) {
    router_log()->debug(
        "BindCtx Transition failed. State has not been changed: {} -> {} (clientId={} - serverId={} - ifaceId={})",
        bind_state_name(current), bind_state_name(to), k.client_id, k.server_id, k.iface_id);
    return false;
  }
  router_log()->debug("BindCtx Transition: {} -> {} (clientId={} - serverId={} - ifaceId={})", bind_state_name(current),
                    bind_state_name(to), k.client_id, k.server_id, k.iface_id);
  if (auto r = cache_.hset(state_key(n), text, bind_state_name(to)); !r) {
    return base::Unexpected(router_detail::from_cache(r.error()));
  }
  if (mirror_) mirror_->set(n, k, to);
  return true;
}

base::Result<void, TevRpcError> BindCollection::remove(std::uint32_t n, const BindContextKey& k) const {
  // Done before the cache calls, so that a later snapshot does not bring the context back even if
  // they fail.
  if (mirror_) mirror_->erase(n, k);
  auto text = k.text();
  auto present = cache_.sismember(set_key(n), text);
  if (!present) return base::Unexpected(router_detail::from_cache(present.error()));
  // Removing an absent context counts as success.
  if (!*present) return {};
  if (auto r = cache_.srem(set_key(n), text); !r) return base::Unexpected(router_detail::from_cache(r.error()));
  if (auto r = cache_.hdel(state_key(n), {text}); !r) return base::Unexpected(router_detail::from_cache(r.error()));
  return {};
}

std::vector<redis_cache::RedisCache::MemberField> BindCollection::entries(
    const std::vector<std::pair<std::uint32_t, BindContextKey>>& contexts) {
  std::vector<redis_cache::RedisCache::MemberField> out;
  out.reserve(contexts.size());
  for (const auto& [n, k] : contexts) {
    auto text = k.text();
    out.push_back({set_key(n), text, state_key(n), text});
  }
  return out;
}

void BindCollection::forget(const std::vector<std::pair<std::uint32_t, BindContextKey>>& contexts) const {
  if (!mirror_) return;
  for (const auto& [n, k] : contexts) mirror_->erase(n, k);
}

base::Result<std::vector<std::optional<BindCtxState>>, TevRpcError> BindCollection::take(
    const std::vector<std::pair<std::uint32_t, BindContextKey>>& contexts) const {
  forget(contexts);
  auto taken = cache_.take_members(entries(contexts));
  if (!taken) return base::Unexpected(router_detail::from_cache(taken.error()));
  std::vector<std::optional<BindCtxState>> out;
  out.reserve(taken->size());
  for (const auto& state : *taken) {
    // Keeps "no state" (nullopt) apart from a state text that does not read, which becomes
    // Failure.
    out.push_back(state ? std::optional(bind_state_from_name(*state)) : std::nullopt);
  }
  return out;
}

base::Result<void, TevRpcError> BindCollection::restore(std::uint32_t n, const BindMirror::Contexts& contexts) const {
  if (contexts.empty()) return {};
  std::vector<std::string> keys;
  for (const auto& [k, s] : contexts) keys.push_back(k);
  // The states go in before the set members, so a context is not listed before its state is
  // written. States already stored for these keys are overwritten.
  if (auto r = cache_.hset_many(state_key(n), contexts); !r) {
    return base::Unexpected(router_detail::from_cache(r.error()));
  }
  if (auto r = cache_.sadd(set_key(n), keys); !r) return base::Unexpected(router_detail::from_cache(r.error()));
  return {};
}

}  // namespace tevrpc
