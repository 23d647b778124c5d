#pragma once
// TevRpcRouterShared: the state that every task of one router shares, held by
// reference counting. Lock order: the peer table's lock before a slot's lock
// or a record's lock; no lock is held across a suspension or a cache call.
//
// Cache calls block: they run on cache_pool through blocking(). Lambdas handed
// to it never capture a reference-counted handle on this state (the pool would
// then risk dropping the last one on its own thread).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/shares.hpp"
#include "redis_cache/redis_cache.hpp"
#include "router/handling_turns.hpp"
#include "router/ifaces.hpp"
#include "router/peer_record.hpp"
#include "router/queue_ledger.hpp"
#include "router/setup_lane.hpp"
#include "tevrpc/router.hpp"

namespace tevrpc {

namespace net = boost::asio;

// A reader-writer lock over an optional value.
template <class T>
class Slot {
 public:
  void set(T v) {
    std::unique_lock lock(mutex_);
    value_ = std::move(v);
  }
  // Runs f(const T&) under the read lock when set; returns whether it was set.
  template <class F>
  bool with(F&& f) const {
    std::shared_lock lock(mutex_);
    if (!value_) return false;
    f(*value_);
    return true;
  }
  std::optional<T> copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
};

// The tev ids of this router's range that it holds for its peers, admitted
// or being admitted: for its own range the router's word, whatever the
// cache says (a cache that lost its records would offer them again).
// Thread-safe.
class HeldIds {
 public:
  // True when `id` was free here and is now held.
  bool try_hold(TevId id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  void release(TevId id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }
  bool holds(TevId id) const {
    std::lock_guard lock(mutex_);
    return ids_.count(id) > 0;
  }
  std::vector<TevId> snapshot() const {
    std::lock_guard lock(mutex_);
    return {ids_.begin(), ids_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<TevId> ids_;  // guarded by mutex_
};

class LivenessKeeper;

// The host's own connections' Binds and Unbinds that wait for their bind
// bookkeeping before they go on (forward_msg), at most kMaxWaiting in all,
// shared out by the source of the peer each goes to (the peer whose Bind or
// Unbind it answers, who caused the work): past its share, that source's
// peer holding the most is closed. What waits for a peer goes when it leaves.
struct BindBook {
  static constexpr std::size_t kMaxWaiting = 4096;
  const base::Shares waiting{kMaxWaiting};
  LogBudget log{"[bind bookkeeping] "};
};

struct TevRpcRouterShared {
  TevRpcRouterShared(redis_cache::RedisCache c, std::unique_ptr<TevRpcIfaces> i, TevId base, RouterOptions o)
      : cache(std::move(c)),
        ifaces(std::move(i)),
        tev_id_base(base),
        options(o),
        bind_mirror(std::make_shared<BindMirror>(base)),
        cache_pool(o.cache_pool),
        proof_turns(cache_pool ? std::optional(net::make_strand(*cache_pool)) : std::nullopt) {}

  const redis_cache::RedisCache cache;
  const std::unique_ptr<TevRpcIfaces> ifaces;
  const TevId tev_id_base;
  const RouterOptions options;
  const std::shared_ptr<HeldIds> held_ids = std::make_shared<HeldIds>();
  // Ids of peers that left whose records a cache failure kept from being
  // given back whole: still held and allocated, given back later
  // (give_back_unreleased in liveness.hpp).
  const std::shared_ptr<HeldIds> unreleased_ids = std::make_shared<HeldIds>();
  const std::shared_ptr<BindMirror> bind_mirror;

  // A bind collection over the cache that keeps the mirror in step.
  BindCollection bind_collection(TevId n) const { return BindCollection(cache, n, bind_mirror); }

  mutable std::shared_mutex peers_mutex;
  std::unordered_map<TevId, RouterPeerRecordPtr> peers;  // guarded by peers_mutex

  Slot<RouterPeerRecordPtr> multi_router_peer;
  Slot<HttpHandshakeCallback> http_handshake_callback;
  Slot<PeerAddedCallback> peer_added_callback;
  Slot<PeerRemovedCallback> peer_removed_callback;

  // Where the router's tasks run; set by spawn.
  mutable std::mutex executor_mutex;
  std::optional<net::any_io_executor> executor;  // guarded by executor_mutex

  // The bytes queued for all peers together, by the source charged.
  const std::shared_ptr<QueueLedger> queue_ledger = std::make_shared<QueueLedger>(options.max_queued_bytes);
  // The memory of what waits for the host's own connections, by source (HostQueue).
  const base::Shares host_waiting{std::max<std::uint64_t>(options.max_host_waiting_bytes, kMaxMessageSize)};
  // The bytes that arrived of the messages still arriving from the peers, by source.
  const base::Shares inbound_budget{std::max<std::uint64_t>(options.max_inbound_bytes, kMaxMessageSize)};

  // Liveness in a shared Redis cache (liveness.hpp); set by spawn, before
  // the router's tasks start.
  std::shared_ptr<LivenessKeeper> liveness;

  // Lines that messages from other routers may cause in the log.
  LogBudget inbox_log_budget{"[remote] "};

  // True when `name` may be given to in-process connections only.
  bool is_reserved(std::string_view name) const {
    for (const auto& r : options.reserved_names) {
      if (r == name) return true;
    }
    return false;
  }

  // The host's (RouterOptions::cache_pool); spawn() refuses to start without it.
  const std::shared_ptr<net::thread_pool> cache_pool;
  // Verify's checks take their turns here, one at a time on cache_pool: each
  // is mostly a signature check, work for a processor rather than a wait, and
  // a burst of them on every thread of the pool takes the processors that the
  // connection lanes forward with. The pool's other work runs beside them.
  // (None without a pool.)
  std::optional<net::strand<net::thread_pool::executor_type>> proof_turns;
  // The host's own connections' Binds and Unbinds waiting for their bookkeeping.
  BindBook bind_book;
  // The turns of the connection lanes among the connections with messages to handle.
  const HandlingTurns handling_turns{options.connection_executors};
  // The peers' set-up work and their lookups on cache_pool, each served in
  // turns by the peer's source (see setup_lane.hpp).
  const std::shared_ptr<SetupLane> setup_lane = std::make_shared<SetupLane>(kSetupJobsAtOnce);
  const std::shared_ptr<SetupLane> lookup_lane = std::make_shared<SetupLane>(kLookupJobsAtOnce);
  // The cache work of removing peers that left, one slice at a time on
  // cache_pool whatever the number of peers leaving: the pool's other
  // threads stay free for admission, Resolve and the rest. (A peer's
  // removal keeps its turn through its slices: remove_peer.)
  const std::shared_ptr<SetupLane> removal_lane = std::make_shared<SetupLane>(1);

  bool is_local(TevId id) const { return (id & 0xFFFF0000u) == tev_id_base; }

  RouterPeerRecordPtr find_peer(TevId id) const {
    std::shared_lock lock(peers_mutex);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
  }

  // Runs `job` on cache_pool through base::run_blocking and completes on the
  // caller's executor with its result. Callers pass a named lambda
  // (std::move(job)): GCC 12 destroys a lambda temporary of a co_await
  // expression twice.
  template <class F>
  auto blocking(F job) {
    return base::run_blocking(*cache_pool, std::move(job));
  }
  // Like blocking(), for the set-up work of `peer`: once it has a turn in
  // setup_lane, in its source's turn.
  template <class F>
  auto blocking_setup(F job, const RouterPeerRecord& peer) {
    return run_in_lane(setup_lane, *cache_pool, std::move(job), peer.source(), peer.tev_id());
  }
  // Like blocking(), for the cache work of a request of `peer`: once it has a
  // turn in lookup_lane, in its source's turn.
  template <class F>
  auto blocking_lookup(F job, const RouterPeerRecord& peer) {
    return run_in_lane(lookup_lane, *cache_pool, std::move(job), peer.source(), peer.tev_id());
  }
  // Like blocking(), for a slice of a removal: once it has a turn in removal_lane.
  template <class F>
  auto blocking_removal(F job) {
    return run_in_lane(removal_lane, *cache_pool, std::move(job));
  }
  // Like blocking(), for Verify's check: in its turn (proof_turns).
  template <class F>
  auto blocking_in_turn(F job) {
    return base::run_blocking(*proof_turns, std::move(job));
  }
};

// Like TevRpcRouterShared::blocking(), for a caller that may stop waiting (a
// time-out cancels it): cancelled, it resumes at once with nullopt, and the
// job's result, when it comes, is handed to `late` on the pool. With a
// `lane`, the job waits for a turn in it first, in the turn of `source`
// (a wait cancelled there leaves nothing to hand over). Neither lambda may
// capture a reference-counted handle on the router's state.
template <class F, class Late>
net::awaitable<std::optional<std::invoke_result_t<F&>>> blocking_or_abandon(net::thread_pool& pool, F job, Late late,
                                                                            std::shared_ptr<SetupLane> lane = nullptr,
                                                                            base::Source source = {}) {
  using R = std::invoke_result_t<F&>;
  using Channel = net::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>;
  std::optional<SetupLane::Turn> turn;
  if (lane) {
    auto taken = co_await lane->take_turn(source);
    if (!taken) co_return std::nullopt;
    turn.emplace(std::move(*taken));
  }
  auto ch = std::make_shared<Channel>(co_await net::this_coro::executor, 1);
  net::post(pool, [ch, job = std::move(job), late, turn = std::move(turn)]() mutable {
    std::optional<R> r(job());
    // A refused send leaves `r` as it was: the waiter is gone.
    if (!ch->try_send(boost::system::error_code{}, std::move(r))) late(std::move(*r));
  });
  auto [ec, r] = co_await ch->async_receive(net::as_tuple(net::use_awaitable));
  if (!ec && r) co_return std::move(r);
  ch->close();
  // A result that came in meanwhile is nobody's now.
  (void)ch->try_receive([&](boost::system::error_code e, std::optional<R> v) {
    if (!e && v) net::post(pool, [late, v = std::move(v)]() mutable { late(std::move(*v)); });
  });
  co_return std::nullopt;
}

using SharedPtr = std::shared_ptr<TevRpcRouterShared>;

// Peers that forwarded messages were queued for and that are not flushed yet:
// the sender's task flushes them before it waits on anything, so that the
// messages of one burst leave in one write per destination.
using FlushList = std::vector<RouterPeerRecordPtr>;

// Flushes (RouterPeerRecord::flush_now) and empties `list`.
void flush_all(FlushList& list, const net::any_io_executor& ex);

// The value that a connected peer's task owns.
struct RouterPeer {
  RouterPeerRecordPtr record;
  PeerIdentity identity;
  SharedPtr router;
  // Made through the host's InProcessConnector: may hold reserved names.
  bool designated = false;
  FlushList to_flush{};
};

// Message processing of one message from a connected peer. Fails only when an
// answer cannot be handed to the peer's sink.
net::awaitable<TevRpcResult<void>> process_msg(RouterPeer& peer, TevRpcMessage m);

// The part of process_msg for Call, Result and Http, which never suspends:
// true when `m` was one of them (forwarded, or dropped for a foreign source).
// The destinations are left in peer.to_flush.
bool forward_at_once(RouterPeer& peer, TevRpcMessage& m, const net::any_io_executor& ex);

// Delivers a message to its destination (a local peer or the multi-router
// peer); answers undeliverable requests. Never fails.
// `budget` holds the lines that the sender's traffic may cause (the sender's
// own; the inbox's, for messages from other routers, when null). Local peers
// written to are added to `later` when given (the caller flushes them), else
// flushed at once.
// `sender`: the record of the local peer that sent `m`, when known: a request
// is charged to it (QueueLedger), and one it sent a host connection waits in
// the host's queue in its source's turn, or is answered failed (Unavailable)
// when its source is at its share there.
// `book_apart`: for a sender whose task carries answers to everyone (the
// host's own connection), a Bind or Unbind waits for its bind bookkeeping
// apart (BindBook), behind the others of the host for the same peer, rather
// than the sender's task waiting: its context is in the cache before the
// answer reaches its client, and the host's other answers go on meanwhile.
net::awaitable<void> forward_msg(SharedPtr router, TevRpcMessage m, LogBudget* budget = nullptr,
                                 FlushList* later = nullptr, RouterPeerRecordPtr sender = nullptr,
                                 bool book_apart = false);

// forward_msg for the kinds that need no bind bookkeeping (Call, Result,
// Http); does not suspend.
void route_msg(const SharedPtr& router, TevRpcMessage m, const net::any_io_executor& ex, LogBudget* budget,
               FlushList* later, RouterPeerRecord* sender = nullptr);

// Takes the peer out of the table and cleans up everything it owned. The
// host's peer-removed callback is told only of a peer that was `announced`
// to its peer-added callback.
net::awaitable<void> remove_peer(SharedPtr router, TevId id, PeerIdentity identity, bool announced = true);

// Once `rec` left the table: no bind bookkeeping of its contexts starts any
// more, what the host sent it waiting for its own is dropped, and this waits
// for the jobs already running; what its removal lists is then all there is.
net::awaitable<void> settle_bind_bookkeeping(RouterPeerRecord& rec);

// Reserves a free tev id of this router in "allocated_tev_id" (blocking):
// never one that `held` holds, and `held` holds the one returned. The first
// cache failure ends the draws.
TevRpcResult<TevId> allocate_tev_id(const redis_cache::RedisCache& cache, HeldIds& held, TevId base, int max_draws);

// A bind context to undo for the partner of a peer that is gone.
struct BindNotice {
  BindContextKey key;
  TevId partner;
};
// Takes the bind contexts `keys` of peer `id` out of both collections of each
// (its own and its partner's) in one cache step, through `contexts`; a
// failure is logged. Returns the partners to tell: those of the contexts for
// which tell(partner, the state the context had) is true. Blocking. With
// `taken`, it is set false when a cache step failed (those contexts stay).
std::vector<BindNotice> take_contexts(const BindCollection& contexts, TevId id, std::span<const BindContextKey> keys,
                                      const std::function<bool(TevId partner, std::optional<BindCtxState>)>& tell,
                                      bool* taken = nullptr);
// Tells each partner that its context is gone: an Unbind to a local peer, or
// through the multi-router peer to one of another router.
net::awaitable<void> tell_partners(const SharedPtr& router, const std::vector<BindNotice>& notices);

// The Handshake answer (accepted) or refusal (failure flags, dst 0).
TevRpcMessage make_handshake_answer(TevId base, TevId dst, std::uint16_t flags);

}  // namespace tevrpc
