// Removal of a peer that left: the peer table, the host's callback, identity
// records, bind contexts (after telling each partner), the allocated id.
// The table's lock is held only to take the entry out: cache calls and sends
// happen after it is released, so that a slow cache never stalls the router.

#include "router/router_log.hpp"
#include "router/cache_call.hpp"
#include "router/identity_records.hpp"
#include "router/liveness.hpp"
#include <boost/asio/this_coro.hpp>

#include "router/router_shared.hpp"

namespace tevrpc {
namespace {

void log_identity_error(const std::string& name, const TevRpcError& e) {
  router_log()->error("Unable to remove identity record {}, got error: {}", printable(name), e.debug());
}

// Deletes the records of `name` unless they now belong to another peer; the
// reverse record of `id` goes in every case, so that a later holder of the
// recycled id is never taken for this peer.
void clear_identity(const redis_cache::RedisCache& cache, const std::string& name, TevId id) {
  auto holder = find_identity(cache, name);
  if (!holder) {
    log_identity_error(name, holder.error());
    (void)remove_address(cache, id);
    return;
  }
  if (*holder && **holder != id) {
    log_identity_error(name, TevRpcError::internal(fmt::format("Identity {} already belongs to another peer {}",
                                                               printable(name), **holder)));
    (void)remove_address(cache, id);
    return;
  }
  if (auto r = remove_identity_if_held(cache, name, id); !r) {
    log_identity_error(name, r.error());
  } else {
    router_log()->debug("Identity {} removed", printable(name));
  }
}

}  // namespace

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
  if (announced) router->peer_removed_callback.with([&](const PeerRemovedCallback& cb) { cb(id, identity); });

  const auto cache = router->cache;
  // Identity records, then the contexts to announce (moved to Unbinding).
  auto job = [cache, rec, id, identity] {
    if (identity) clear_identity(cache, identity->first, id);
    std::vector<BindNotice> out;
    auto contexts = rec->bind_contexts().list(id);
    if (!contexts) return out;
    for (const auto& k : *contexts) {
      auto moved = rec->bind_contexts().transition(id, k, BindCtxState::Unbinding);
      if (!moved || !*moved) continue;
      out.push_back({k, id == k.client_id ? k.server_id : k.client_id});
    }
    return out;
  };
  auto notices = co_await router->blocking(std::move(job));
  co_await tell_partners(router, notices);

  auto held = router->held_ids;
  auto cleanup = [cache, rec, id, held] {
    auto contexts = rec->bind_contexts().list(id);
    if (!contexts) {
      router_log()->error("Unable to clear bind contexts. Got error: {}", contexts.error().debug());
    } else {
      for (const auto& k : *contexts) {
        TevId partner = id == k.client_id ? k.server_id : k.client_id;
        for (TevId n : {id, partner}) {
          if (auto r = rec->bind_contexts().remove(n, k); !r) {
            router_log()->error("BindCollection returned error: {}", r.error().debug());
          }
        }
      }
    }
    // Last: from here on the id may be given to a new peer.
    held->release(id);
    if (auto r = cache.srem("allocated_tev_id", id); !r) {
      router_log()->error("Unable to remove allocated tev id {}, got error: {}", tev_id_hex(id), r.error().debug());
    }
    return true;
  };
  co_await router->blocking(std::move(cleanup));
  router_log()->trace("Peer {} removed", tev_id_hex(id));
}

RouterReleaser TevRpcRouter::releaser() const { return RouterReleaser(shared_); }

std::size_t RouterReleaser::release_all() const {
  std::vector<RouterPeerRecordPtr> records;
  {
    std::unique_lock lock(shared_->peers_mutex);
    for (auto& [id, rec] : shared_->peers) records.push_back(std::move(rec));
    shared_->peers.clear();
  }
  const auto& cache = shared_->cache;
  mark_gone(*shared_);
  for (const auto& rec : records) {
    const TevId id = rec->tev_id();
    if (auto contexts = rec->bind_contexts().list(id)) {
      for (const auto& k : *contexts) {
        const TevId partner = id == k.client_id ? k.server_id : k.client_id;
        // A partner on another router is told, as when a peer leaves; the
        // local ones are given back here too.
        if (!shared_->is_local(partner)) {
          shared_->multi_router_peer.with([&](const RouterPeerRecordPtr& multi) {
            (void)multi->send_msg(make_unbind_notice(partner, k.client_id, k.server_id, k.iface_id));
          });
        }
        for (TevId n : {id, partner}) (void)rec->bind_contexts().remove(n, k);
      }
    }
    shared_->held_ids->release(id);
    give_back_id(cache, id);
  }
  if (!records.empty()) router_log()->info("Gave back the records of {} peers", records.size());
  return records.size();
}

}  // namespace tevrpc
