// Removal of a peer that left: the peer table, the host's callback, identity
// records, bind contexts (telling each partner), the allocated id.
// The table's lock is held only to take the entry out: cache calls and sends
// happen after it is released, so that a slow cache never stalls the router.

#include <span>

#include "router/router_log.hpp"
#include "router/cache_call.hpp"
#include "router/identity_records.hpp"
#include "router/liveness.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "router/router_shared.hpp"

namespace tevrpc {
namespace {

void log_identity_error(const std::string& name, const TevRpcError& e) {
  router_log()->error("Unable to remove identity record {}, got error: {}", printable(name), e.debug());
}

// Deletes the records of `name` unless they now belong to another peer,
// then the reverse record of `id`, so that a later holder of the recycled id
// is never taken for this peer. False once a step failed: what it had not
// reached stays whole (the reverse record still leads to the name) for a
// later try, and the id stays allocated meanwhile.
bool clear_identity(const redis_cache::RedisCache& cache, const std::string& name, TevId id) {
  auto holder = find_identity(cache, name);
  if (!holder) {
    log_identity_error(name, holder.error());
    return false;
  }
  if (*holder && **holder != id) {
    log_identity_error(name, TevRpcError::internal(fmt::format("Identity {} already belongs to another peer {}",
                                                               printable(name), **holder)));
    if (auto r = remove_address(cache, id); !r) {
      log_identity_error(name, r.error());
      return false;
    }
    return true;
  }
  if (auto r = remove_identity_if_held(cache, name, id); !r) {
    log_identity_error(name, r.error());
    return false;
  }
  router_log()->debug("Identity {} removed", printable(name));
  return true;
}

// A router that holds no lease on its id touches nothing in the cache: what
// peer `id` held is given back later (give_back_unreleased), by this router
// once it holds its lease again, or by another router's clean-up; its id
// stays held meanwhile. True when so.
bool keep_for_later(TevRpcRouterShared& router, TevId id) {
  if (!router.liveness || router.liveness->open()) return false;
  router.unreleased_ids->try_hold(id);
  return true;
}

}  // namespace

std::vector<BindNotice> take_contexts(const BindCollection& contexts, TevId id, std::span<const BindContextKey> keys,
                                      const std::function<bool(TevId partner, std::optional<BindCtxState>)>& tell,
                                      bool* taken) {
  // Contexts taken in one cache call, at most (a peer that serves many
  // clients may hold many).
  constexpr std::size_t kPerCall = 1024;
  std::vector<BindNotice> out;
  for (std::size_t from = 0; from < keys.size(); from += kPerCall) {
    const auto part = keys.subspan(from, std::min(kPerCall, keys.size() - from));
    std::vector<std::pair<TevId, BindContextKey>> both;
    both.reserve(2 * part.size());
    for (const auto& k : part) {
      both.emplace_back(id, k);
      both.emplace_back(id == k.client_id ? k.server_id : k.client_id, k);
    }
    auto states = contexts.take(both);
    if (!states) {
      router_log()->error("BindCollection returned error: {}", states.error().debug());
      if (taken != nullptr) *taken = false;
      continue;
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      const TevId partner = both[2 * i + 1].first;
      if (tell(partner, (*states)[2 * i])) out.push_back({part[i], partner});
    }
  }
  return out;
}

net::awaitable<void> tell_partners(const SharedPtr& router, const std::vector<BindNotice>& notices) {
  for (const auto& n : notices) {
    if (auto partner = router->find_peer(n.partner)) {
      partner->send_unbind(n.key.client_id, n.key.server_id, n.key.iface_id);
      RouterPeerRecord::flush_soon(partner, co_await net::this_coro::executor);
      continue;
    }
    // A local partner that is not in the table has left already: no other
    // router can reach it either.
    const bool sent = !router->is_local(n.partner) && router->multi_router_peer.with([&](const RouterPeerRecordPtr& multi) {
      (void)multi->send_msg(make_unbind_notice(n.partner, n.key.client_id, n.key.server_id, n.key.iface_id));
    });
    if (!sent) router_log()->warn("No peer found with tev id {}", n.partner);
  }
}

namespace {

// Takes the contexts `listed` of peer `id` slice by slice, each slice's cache
// work through `run` (a job on the cache pool), and tells the partners of
// those that were bound (or binding). True when every slice was taken.
template <class Run>
net::awaitable<bool> take_listed_in_slices(const SharedPtr& router, TevId id, std::vector<BindContextKey> listed,
                                           Run run) {
  const auto keys = std::make_shared<const std::vector<BindContextKey>>(std::move(listed));
  const std::size_t slice = std::max<std::size_t>(1, router->options.cache_slice);
  const auto contexts = router->bind_collection(id);
  bool whole = true;
  for (std::size_t from = 0; from < keys->size(); from += slice) {
    const std::size_t count = std::min(slice, keys->size() - from);
    auto part = [contexts, id, keys, from, count] {
      bool taken = true;
      auto notices = take_contexts(
          contexts, id, std::span(*keys).subspan(from, count),
          [](TevId, std::optional<BindCtxState> s) { return s && may_unbind(*s); }, &taken);
      return std::make_pair(taken, std::move(notices));
    };
    auto [taken, notices] = co_await run(std::move(part));
    whole = whole && taken;
    co_await tell_partners(router, notices);
  }
  co_return whole;
}

// A turn of the removal lane held through the steps of one removal. It is
// given back on the cache pool, as a turn that goes with its job is: never
// from the frame of a removal destroyed with the router's runtime, whose
// waiters for the lane may be going with it.
class RemovalTurn {
 public:
  RemovalTurn(SetupLane::Turn turn, std::shared_ptr<net::thread_pool> pool)
      : turn_(std::move(turn)), pool_(std::move(pool)) {}
  RemovalTurn(const RemovalTurn&) = delete;
  RemovalTurn& operator=(const RemovalTurn&) = delete;
  ~RemovalTurn() { net::post(*pool_, [turn = std::move(turn_)] {}); }

 private:
  SetupLane::Turn turn_;
  std::shared_ptr<net::thread_pool> pool_;
};

}  // namespace

// The cache work runs in the router's removal lane, so that peers leaving
// (many at once, or one with many bind contexts) take one thread of the cache
// pool at most: admission and the answers to the other peers never wait
// behind their work. A removal keeps the lane's turn through all its steps
// (in slices, the pool's thread given back between them), and the removals
// waiting take their turns by the source of their peer: peers that left are
// let go one after another, each as soon as its own steps are done, rather
// than each one's last step waiting behind every other's first.
net::awaitable<void> remove_peer(SharedPtr router, TevId id, PeerIdentity identity, bool announced) {
  RouterPeerRecordPtr rec;
  {
    std::unique_lock lock(router->peers_mutex);
    auto it = router->peers.find(id);
    if (it != router->peers.end()) {
      rec = std::move(it->second);
      router->peers.erase(it);
    }
  }
  if (!rec) {
    router_log()->warn("Unable to remove peer {}", tev_id_hex(id));
    co_return;
  }
  if (announced) router->peer_removed_callback.with([&](const PeerRemovedCallback& cb) { cb(id, identity, rec->source_address()); });
  // Nothing of its bind bookkeeping runs after its contexts are listed,
  // here or, when its records are kept for later, by the give-back then.
  co_await settle_bind_bookkeeping(*rec);
  if (keep_for_later(*router, id)) co_return;

  auto taken = co_await router->removal_lane->take_turn(rec->source(), id);
  if (!taken) throw boost::system::system_error(net::error::operation_aborted);
  const RemovalTurn turn(std::move(*taken), router->cache_pool);
  // Each step on the pool while the turn is held.
  auto in_turn = [&router](auto job) { return router->blocking(std::move(job)); };

  const auto cache = router->cache;
  // Identity records, then the bind contexts to take.
  struct First {
    bool identity_cleared;
    base::Result<std::vector<BindContextKey>, TevRpcError> contexts;
  };
  auto first = [cache, rec, id, identity] {
    const bool cleared = !identity || clear_identity(cache, identity->first, id);
    return First{cleared, rec->bind_contexts().list(id)};
  };
  auto [whole, listed] = co_await in_turn(std::move(first));
  if (!listed) {
    router_log()->error("Unable to clear bind contexts. Got error: {}", listed.error().debug());
    whole = false;
  } else {
    const bool taken = co_await take_listed_in_slices(router, id, std::move(listed).value(), in_turn);
    whole = whole && taken;
  }

  auto held = router->held_ids;
  auto last = [cache, id, held, whole] {
    // Last: from here on the id may be given to a new peer.
    if (!whole) return false;
    if (auto r = cache.srem("allocated_tev_id", id); !r) {
      router_log()->error("Unable to remove allocated tev id {}, got error: {}", tev_id_hex(id), r.error().debug());
      return false;
    }
    held->release(id);
    return true;
  };
  if (!co_await in_turn(std::move(last))) {
    // What a cache failure kept is given back later (give_back_unreleased):
    // the id stays allocated and held until then, so that no new peer gets
    // it while a name or a context still leads to it.
    router->unreleased_ids->try_hold(id);
    router_log()->warn("The records of peer {} could not all be given back: tried again later", tev_id_hex(id));
    co_return;
  }
  router_log()->trace("Peer {} removed", tev_id_hex(id));
}

net::awaitable<bool> take_contexts_in_slices(SharedPtr router, TevId id, std::vector<BindContextKey> listed) {
  // Each slice in its own turn of the removal lane.
  auto in_lane = [&router](auto job) { return router->blocking_removal(std::move(job)); };
  co_return co_await take_listed_in_slices(router, id, std::move(listed), in_lane);
}

RouterReleaser TevRpcRouter::releaser() const { return RouterReleaser(shared_); }

std::size_t RouterReleaser::release_all(const std::function<void()>& notices_sent,
                                        std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<TevId> ids;
  {
    std::unique_lock lock(shared_->peers_mutex);
    for (auto& [id, rec] : shared_->peers) ids.push_back(id);
  }
  // The peers are closed first, whatever the cache does.
  close_peers(*shared_);
  {
    std::unique_lock lock(shared_->peers_mutex);
    shared_->peers.clear();
  }
  // With those of peers that left, which a cache failure kept.
  const auto unreleased = shared_->unreleased_ids->snapshot();
  ids.insert(ids.end(), unreleased.begin(), unreleased.end());
  const auto keeper = shared_->liveness;
  // What is left goes to another router's clean-up once this one's lease
  // lapses: the router stays in the set, and stops renewing.
  auto leave_the_rest = [&](std::size_t given, std::string_view why) {
    router_log()->warn("The records of {} peers are left to another router's clean-up: {}", ids.size() - given, why);
    if (keeper) keeper->stop_refreshing();
    return given;
  };
  if (keeper && !keeper->open()) return leave_the_rest(0, "this router holds no lease on its id");
  // A connection of its own, with a short time-out: a stalled cache holds
  // the stop up for one call at most.
  auto own = shared_->cache.with_own_pool(1, kCallLimit);
  if (!own) return leave_the_rest(0, own.error().display());
  const auto& cache = *own;
  // The router stays alive, and in the host's set of router ids, until
  // what its peers hold is given back: a stop cut short at any point is
  // then cleaned up by another router as a crash is.
  if (keeper) keeper->leave();
  const TevRpcRouterShared& router = *shared_;
  constexpr std::size_t kSlice = 64;
  std::size_t given = 0;
  for (std::size_t from = 0; from < ids.size(); from += kSlice) {
    if (std::chrono::steady_clock::now() >= deadline) return leave_the_rest(given, "the stop's time is up");
    const auto slice = std::span(ids).subspan(from, std::min(kSlice, ids.size() - from));
    // A partner on another router is told, as when a peer leaves, before
    // the context goes: a stop cut short between the two leaves the context
    // to the clean-up, which tells again. The local ones are given back here
    // too.
    std::vector<std::vector<BindContextKey>> contexts;
    for (const TevId id : slice) {
      if (std::chrono::steady_clock::now() >= deadline) return leave_the_rest(given, "the stop's time is up");
      auto listed = BindCollection(cache, id, router.bind_mirror).list(id);
      if (!listed) return leave_the_rest(given, listed.error().display());
      for (const auto& k : *listed) {
        const TevId partner = id == k.client_id ? k.server_id : k.client_id;
        if (router.is_local(partner)) continue;
        shared_->multi_router_peer.with([&](const RouterPeerRecordPtr& multi) {
          (void)multi->send_msg(make_unbind_notice(partner, k.client_id, k.server_id, k.iface_id));
        });
      }
      contexts.emplace_back(std::move(listed).value());
    }
    if (notices_sent) notices_sent();
    for (std::size_t i = 0; i < slice.size(); ++i) {
      // Each peer's calls may take their time-out each: the stop's time is
      // looked at before each peer, not only each slice.
      if (std::chrono::steady_clock::now() >= deadline) return leave_the_rest(given, "the stop's time is up");
      const TevId id = slice[i];
      bool taken = true;
      (void)take_contexts(
          BindCollection(cache, id, router.bind_mirror), id, contexts[i], [](TevId, auto) { return false; }, &taken);
      if (!taken || !give_back_id(cache, id)) return leave_the_rest(given, "a cache failure");
      shared_->held_ids->release(id);
      shared_->unreleased_ids->release(id);
      ++given;
    }
  }
  if (!ids.empty()) router_log()->info("Gave back the records of {} peers", given);
  if (!router.options.router_id_set.empty()) {
    const auto own_id = static_cast<std::uint16_t>(router.tev_id_base >> 16);
    if (auto r = cache.srem(router.options.router_id_set, own_id); !r) {
      router_log()->error("Unable to release the router id {}: {}", own_id, r.error().debug());
    }
  }
  if (keeper) {
    // Its last word in the cache, once no renewal that began before it left
    // can write the value again: then the router touches it no more.
    if (!keeper->settle_refresh(kCallLimit)) router_log()->warn("A renewal of the router's lease is still under way");
    (void)cache.del_if_value(liveness_key(router.tev_id_base), keeper->token());
    keeper->stop_refreshing();
  }
  return given;
}

}  // namespace tevrpc
