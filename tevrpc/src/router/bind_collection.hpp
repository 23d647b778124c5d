#pragma once
// BindCollection: the bind contexts of one owner (a peer's tev id, or 0 for
// the peer that stands for the other routers) kept in the router cache:
//   set  "rpc_bind_context<n>": the key text "client:server:iface" of every context
//   hash "rpc_bind_state<n>":   key text -> state name
// Every operation takes the key number n of the collection it works on, so one
// owner's collection also reaches its partner's collection in the same cache.
// Blocking (cache calls); holds no lock; safe to use from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "redis_cache/redis_cache.hpp"
#include "tevrpc/error.hpp"

namespace tevrpc {

enum class BindCtxState { Initial, Binding, Bound, Unbinding, Unbound, Failure };

std::string_view bind_state_name(BindCtxState s);
// Any text other than the five first names, "Failure" included, reads as Failure.
BindCtxState bind_state_from_name(std::string_view name);
// True when a context in state `s` may move to Unbinding (or is there): a
// context that goes while in such a state is announced to its partner.
bool may_unbind(BindCtxState s);

struct BindContextKey {
  std::uint32_t client_id = 0;
  std::uint32_t server_id = 0;
  std::uint16_t iface_id = 0;

  std::string text() const;
  // Exactly three ":"-separated unsigned decimals, all non-zero.
  static std::optional<BindContextKey> parse(std::string_view text);
  bool operator==(const BindContextKey&) const = default;
};

// A router's own copy of the bind contexts of its peers (the numbers of its
// tev-id range), kept in step by every BindCollection that shares it: what
// the router writes again when the cache lost them. Thread-safe.
class BindMirror {
 public:
  explicit BindMirror(std::uint32_t tev_id_base) : base_(tev_id_base) {}

  void set(std::uint32_t n, const BindContextKey& k, BindCtxState s);
  void erase(std::uint32_t n, const BindContextKey& k);
  // Per number: its contexts as (key text, state name).
  using Contexts = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<std::uint32_t, Contexts>> snapshot() const;

  // The contexts of `n` in which it is the client: in all, and those with `server`.
  std::size_t as_client(std::uint32_t n) const;
  std::size_t as_client_of(std::uint32_t n, std::uint32_t server) const;

 private:
  bool mine(std::uint32_t n) const { return n != 0 && (n & 0xFFFF0000u) == base_; }

  // The contexts of one number as the client.
  struct ClientCount {
    std::size_t all = 0;
    std::unordered_map<std::uint32_t, std::size_t> by_server;
  };
  void count_client(std::uint32_t n, std::uint32_t server, bool added);

  const std::uint32_t base_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::map<std::string, BindCtxState>> contexts_;  // guarded by mutex_
  std::unordered_map<std::uint32_t, ClientCount> clients_;                           // guarded by mutex_
};

class BindCollection {
 public:
  // `mirror`, when given, follows every change this collection makes.
  BindCollection(redis_cache::RedisCache cache, std::uint32_t n, std::shared_ptr<BindMirror> mirror = nullptr)
      : cache_(std::move(cache)), n_(n), mirror_(std::move(mirror)) {}

  std::uint32_t key_number() const { return n_; }

  base::Result<std::vector<BindContextKey>, TevRpcError> list(std::uint32_t n) const;
  // A cache failure counts as not contained.
  bool contains(std::uint32_t n, const BindContextKey& k) const;
  // Creates the context in state Bound; TevRpcFailure(AlreadyBound) when present.
  base::Result<void, TevRpcError> add(std::uint32_t n, const BindContextKey& k) const;
  // Creates each context (n, key) that n's collection lacks, in state Bound,
  // in one cache step; one already there keeps its state. Each is created
  // whole or not at all; a failure leaves those before it created.
  base::Result<void, TevRpcError> add_missing(
      const std::vector<std::pair<std::uint32_t, BindContextKey>>& contexts) const;
  // True when the context is in `to` afterwards; false when it has no state or
  // the move is not allowed.
  base::Result<bool, TevRpcError> transition(std::uint32_t n, const BindContextKey& k, BindCtxState to) const;
  base::Result<void, TevRpcError> remove(std::uint32_t n, const BindContextKey& k) const;
  // Removes every context (n, key) of `contexts` in one cache step; for each,
  // the state it had (nullopt: none, or a context that was not there).
  base::Result<std::vector<std::optional<BindCtxState>>, TevRpcError> take(
      const std::vector<std::pair<std::uint32_t, BindContextKey>>& contexts) const;
  // What take() removes for `contexts`, as the entries of a cache step of
  // the caller's own, in that order; nothing else is touched.
  static std::vector<redis_cache::RedisCache::MemberField> entries(
      const std::vector<std::pair<std::uint32_t, BindContextKey>>& contexts);
  // Tells the mirror that `contexts` are gone (a caller's own step took them).
  void forget(const std::vector<std::pair<std::uint32_t, BindContextKey>>& contexts) const;
  // Writes the contexts `contexts` (key text, state name) of `n` again.
  base::Result<void, TevRpcError> restore(std::uint32_t n, const BindMirror::Contexts& contexts) const;

 private:
  redis_cache::RedisCache cache_;
  std::uint32_t n_;
  std::shared_ptr<BindMirror> mirror_;
};

}  // namespace tevrpc
