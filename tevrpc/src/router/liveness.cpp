#include "router/liveness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <span>

#include "base/spawn.hpp"
#include "router/identity_records.hpp"
#include "router/router_log.hpp"

namespace tevrpc {

namespace {
constexpr std::string_view kAllocated = "allocated_tev_id";
// Ids written in one cache call when the router publishes again.
constexpr std::size_t kIdsPerCall = 512;

bool in_range(TevId id, TevId base) { return (id & 0xFFFF0000u) == base; }

// A claim outlives a clean-up that takes long; a claimer that died leaves
// it to expire, and the clean-up to another router.
std::chrono::milliseconds claim_ttl(const RouterOptions& o) { return 4 * o.liveness_ttl; }

redis_cache::CacheResult<std::vector<TevId>> allocated_in(const redis_cache::RedisCache& cache, TevId base) {
  auto members = cache.smembers(kAllocated);
  if (!members) return base::Unexpected(std::move(members).error());
  std::vector<TevId> out;
  for (const auto& m : *members) {
    std::uint64_t v = 0;
    if (!redis_cache::detail::parse_unsigned(m, 0xFFFFFFFFu, v)) continue;
    if (in_range(static_cast<TevId>(v), base)) out.push_back(static_cast<TevId>(v));
  }
  return out;
}

// What a step of a dead router's clean-up found and did.
struct DeadStep {
  enum class Outcome { Done, Alive, Failed } outcome = Outcome::Failed;
  std::vector<BindNotice> notices;  // the partners of the contexts it removed, to tell
};

// One step of the clean-up of the dead router of `dead_base`: reads what its
// peers `ids` hold (their bind contexts and names), then removes all of it
// in one Redis script that does nothing once the dead router's liveness
// value exists again. Done: the partners to tell are those of the removed
// contexts that were bound (or binding), but for the dead router's own.
DeadStep take_dead_peers(const TevRpcRouterShared& router, std::span<const TevId> ids, TevId dead_base) {
  DeadStep out;
  redis_cache::RedisCache::Removal removal;
  std::vector<std::pair<TevId, BindContextKey>> contexts;  // (the dead peer, the context), one a context
  std::vector<std::pair<std::uint32_t, BindContextKey>> both;
  for (TevId id : ids) {
    auto listed = router.bind_collection(id).list(id);
    if (!listed) {
      router_log()->warn("Unable to read the bind contexts of peer {}: {}", tev_id_hex(id), listed.error().debug());
      return out;
    }
    for (const auto& k : *listed) {
      contexts.emplace_back(id, k);
      both.emplace_back(id, k);
      both.emplace_back(id == k.client_id ? k.server_id : k.client_id, k);
    }
    auto name = find_address(router.cache, id);
    if (!name) {
      router_log()->warn("Unable to read the name of peer {}: {}", tev_id_hex(id), name.error().debug());
      return out;
    }
    const auto id_text = std::to_string(id);
    if (*name) {
      removal.hdel_if.push_back({std::string(kIdentitiesRecords), **name, id_text});
      removal.hdel_if.push_back({std::string(kTevAddressRecords), id_text, **name});
    }
    removal.srem.emplace_back(std::string(kAllocated), id_text);
  }
  removal.take = BindCollection::entries(both);
  auto taken = router.cache.remove_while_absent(liveness_key(dead_base), removal);
  if (!taken) {
    router_log()->warn("Unable to give back the records of a dead router's peers: {}", taken.error().debug());
    return out;
  }
  if (!*taken) {
    out.outcome = DeadStep::Outcome::Alive;
    return out;
  }
  out.outcome = DeadStep::Outcome::Done;
  router.bind_collection(0).forget(both);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const auto& state = (**taken)[2 * i];  // the dead peer's own view of the context
    const auto& [id, k] = contexts[i];
    const TevId partner = id == k.client_id ? k.server_id : k.client_id;
    if (state && may_unbind(bind_state_from_name(*state)) && !in_range(partner, dead_base)) {
      out.notices.push_back({k, partner});
    }
  }
  return out;
}

// Records name <-> id again unless the name went to another peer meanwhile:
// Published, HeldByOther (the other peer's id in `holder`), or Failed.
enum class Republished { Published, HeldByOther, Failed };
Republished publish_identity(const redis_cache::RedisCache& cache, const std::string& name, TevId id, TevId& holder) {
  const std::string id_text = std::to_string(id);
  auto linked = cache.link_pair(kIdentitiesRecords, kTevAddressRecords, name, id_text, std::nullopt);
  if (!linked) return Republished::Failed;
  if (!linked->conflict) return Republished::Published;
  auto found = find_identity(cache, name);
  if (!found) return Republished::Failed;
  if (*found && **found != id) {
    holder = **found;
    return Republished::HeldByOther;
  }
  const auto expected = *found ? std::optional(id_text) : std::nullopt;
  return cache.link_pair(kIdentitiesRecords, kTevAddressRecords, name, id_text, expected) ? Republished::Published
                                                                                          : Republished::Failed;
}

bool stopped(const TevRpcRouterShared& router) { return router.liveness && router.liveness->gone(); }

// Runs `job(from, to)` on the cache pool for each slice of [0, count); false
// as soon as one slice returns false, or once the router stopped in order
// (what it gave back stays given back).
template <class Job>
net::awaitable<bool> in_slices(const SharedPtr& router, std::size_t count, std::size_t slice, Job job) {
  for (std::size_t from = 0; from < count; from += slice) {
    if (stopped(*router)) co_return false;
    const std::size_t to = std::min(count, from + slice);
    auto part = [job, from, to] { return job(from, to); };
    if (!co_await router->blocking(std::move(part))) co_return false;
  }
  co_return true;
}

}  // namespace

std::string liveness_key(TevId id) { return "tevrpc_router_alive:" + std::to_string(id >> 16); }

std::string cleanup_key(std::uint16_t router_id) { return "tevrpc_router_cleanup:" + std::to_string(router_id); }

bool router_is_alive(const redis_cache::RedisCache& cache, TevId id) {
  if (!cache.is_redis()) return true;
  auto alive = cache.exists(liveness_key(id));
  return !alive || *alive;
}

bool give_back_id(const redis_cache::RedisCache& cache, TevId id) {
  const auto id_text = std::to_string(id);
  auto name = find_address(cache, id);
  if (!name) return false;
  // Each step only once the one before it is done: the reverse record
  // leads to the name, and the allocated id to both.
  if (*name && !cache.hdel_if(kIdentitiesRecords, **name, id_text)) return false;
  if (!remove_address(cache, id)) return false;
  return cache.srem(kAllocated, id).has_value();
}

boost::asio::awaitable<void> give_back_unreleased(SharedPtr router) {
  for (const TevId id : router->unreleased_ids->snapshot()) {
    auto list = [contexts = router->bind_collection(id), id] { return contexts.list(id); };
    auto listed = co_await router->blocking_removal(std::move(list));
    if (!listed || !co_await take_contexts_in_slices(router, id, std::move(listed).value())) continue;
    auto rest = [cache = router->cache, id] { return give_back_id(cache, id); };
    if (!co_await router->blocking_removal(std::move(rest))) continue;
    router->held_ids->release(id);
    router->unreleased_ids->release(id);
    router_log()->info("The records of peer {} are given back", tev_id_hex(id));
  }
}

std::size_t give_back_stale_ids(const redis_cache::RedisCache& cache, TevId base) {
  auto ids = allocated_in(cache, base);
  if (!ids) {
    router_log()->warn("Unable to read the allocated tev ids: {}", ids.error().debug());
    return 0;
  }
  for (TevId id : *ids) {
    if (!give_back_id(cache, id)) router_log()->warn("Unable to give back tev id {}", tev_id_hex(id));
  }
  if (!ids->empty()) router_log()->info("Gave back {} tev ids left by an earlier run of this router", ids->size());
  return ids->size();
}

void close_peers(TevRpcRouterShared& router) {
  std::vector<RouterPeerRecordPtr> peers;
  {
    std::shared_lock lock(router.peers_mutex);
    peers.reserve(router.peers.size());
    for (const auto& [id, rec] : router.peers) peers.push_back(rec);
  }
  for (const auto& rec : peers) {
    if (auto account = rec->queue_account()) account->close();
  }
}

namespace {

std::chrono::milliseconds lease_margin(std::chrono::milliseconds ttl) { return ttl / 5; }

// A refresh waits at most this long for Redis, so that a stalled Redis holds
// up neither the next refresh nor the router's stop.
std::chrono::milliseconds refresh_timeout(std::chrono::milliseconds ttl) {
  return std::clamp(lease_margin(ttl), std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
}

}  // namespace

LivenessKeeper::LivenessKeeper(redis_cache::RedisCache cache, TevId base, const RouterOptions& options,
                               std::shared_ptr<LivenessClock> clock)
    : cache_(std::move(cache)),
      base_(base),
      token_(options.liveness_token),
      set_(options.router_id_set),
      ttl_(options.liveness_ttl),
      held_for_(options.liveness_ttl - lease_margin(options.liveness_ttl)),
      period_(options.liveness_refresh),
      clock_(std::move(clock)) {}

LivenessKeeper::~LivenessKeeper() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LivenessKeeper::on_change(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

void LivenessKeeper::changed() {
  std::function<void()> wake;
  {
    std::lock_guard lock(wake_mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

bool LivenessKeeper::start() {
  beat();
  {
    std::unique_lock lock(mutex_);
    under_way(true);
    ask(lock, cache_, true, "Unable to take the router's lease in the cache");
    under_way(false);
    if (state_.load() == State::Starting) {
      // Not taken: the router serves nobody until a renewal takes it.
      state_ = State::Lapsed;
      router_log()->warn("This router holds no lease yet: it admits no peer until it takes one");
    }
  }
  changed();
  thread_ = std::thread([this] { run(); });
  return state() == State::Held;
}

bool LivenessKeeper::open() const {
  // A router that stopped renewing touches the cache no more: what is left
  // of a removal under way at its stop fails at once, not a call's time-out each.
  if (gone_.load()) return false;
  const auto s = state_.load();
  if (s == State::Starting) return true;
  return s == State::Held && clock_->now() < held_until();
}

LivenessKeeper::State LivenessKeeper::state() const { return state_.load(); }

bool LivenessKeeper::must_fence() const {
  switch (state_.load()) {
    case State::Held: return clock_->now() >= held_until();
    case State::Reclaimed: return true;
    case State::Lost: return !fenced_lost_.load();
    case State::Starting:
    case State::Lapsed: break;
  }
  return false;
}

void LivenessKeeper::fenced() {
  {
    std::lock_guard lock(mutex_);
    switch (state_.load()) {
      case State::Held:
        // A renewal may have come while the peers were closed.
        if (clock_->now() >= held_until()) state_ = State::Lapsed;
        break;
      case State::Reclaimed: state_ = State::Held; break;
      case State::Lost: fenced_lost_ = true; break;
      case State::Starting:
      case State::Lapsed: break;
    }
  }
  changed();
}

void LivenessKeeper::found(redis_cache::RedisCache::Lease lease, Clock::time_point sent) {
  using Lease = redis_cache::RedisCache::Lease;
  const auto before = state_.load();
  if (before == State::Lost) return;
  const bool was_held = before == State::Held && sent < held_until();
  switch (lease) {
    case Lease::Kept:
      held_until_ = ticks(sent + held_for_);
      if (before != State::Reclaimed) state_ = State::Held;
      if (before == State::Lapsed) {
        router_log()->warn("This router holds its lease again: it serves peers again");
      }
      return;
    case Lease::Taken:
      held_until_ = ticks(sent + held_for_);
      if (before == State::Starting) {
        state_ = State::Held;
        return;
      }
      note_trouble();
      if (was_held) {
        // Gone while the lease held: the cache lost it. Nothing of this
        // router was given back by another; it writes it all again.
        lost_ = true;
        state_ = State::Held;
        return;
      }
      // Lapsed: another router may have begun to give back what its peers
      // held. They are closed (now, if they were not yet) before it serves again.
      state_ = before == State::Lapsed ? State::Held : State::Reclaimed;
      router_log()->warn("This router's lease had lapsed: it took it again{}",
                         before == State::Lapsed ? "" : " and closes its peers");
      return;
    case Lease::Gone:
      // Only while the router stops in order: it takes nothing again.
      if (state_ == State::Held) held_until_ = 0;
      return;
    case Lease::Other:
      state_ = State::Lost;
      router_log()->error(
          "Another router holds the id of this router ({}): this router stops serving its peers and serves none "
          "from now on",
          base_ >> 16);
      return;
  }
}

void LivenessKeeper::run() {
  std::optional<redis_cache::RedisCache> own;
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return stop_ || gone_ || state_ == State::Lost; };
  auto next = clock_->now() + period_;
  while (true) {
    if (clock_->wait_until(lock, cv_, next, ended)) return;
    // A refresh that took longer than a period is followed by the next at once.
    next = std::max(next + period_, clock_->now());
    const auto before = state_.load();
    const auto until = held_until_.load();
    // A runtime that did not beat is asked again soon: it may have just
    // come back from a stall, with its beat still to come.
    under_way(true);
    const bool beat = refresh(lock, own);
    under_way(false);
    if (!beat) next = std::min(next, clock_->now() + period_ / 10);
    if (state_.load() != before || held_until_.load() != until) {
      lock.unlock();
      changed();
      lock.lock();
    }
  }
}

void LivenessKeeper::under_way(bool refreshing) {
  refreshing_ = refreshing;
  if (!refreshing) refreshed_.notify_all();
}

bool LivenessKeeper::quiet_after_refresh() {
  std::unique_lock lock(mutex_);
  refreshed_.wait(lock, [this] { return !refreshing_; });
  return quiet();
}

void LivenessKeeper::ask(std::unique_lock<std::mutex>& lock, const redis_cache::RedisCache& via, bool take,
                         std::string_view failed) {
  const auto sent = clock_->now();
  lock.unlock();
  auto r = via.hold_lease(liveness_key(base_), token_, ttl_, take, set_, std::to_string(base_ >> 16));
  lock.lock();
  if (!r) {
    router_log()->warn("{}: {}", failed, r.error().debug());
    note_trouble();
    return;
  }
  found(*r, sent);
}

bool LivenessKeeper::refresh(std::unique_lock<std::mutex>& lock, std::optional<redis_cache::RedisCache>& own) {
  const auto since_beat = clock_->now() - time_point(beat_.load());
  if (since_beat > ttl_) {
    if (!stalled_) {
      router_log()->warn("The router's runtime has not run for {} ms: its liveness value is left to lapse",
                         std::chrono::duration_cast<std::chrono::milliseconds>(since_beat).count());
    }
    stalled_ = true;
    return false;
  }
  stalled_ = false;
  if (!own) {
    lock.unlock();
    auto made = cache_.with_own_pool(1, refresh_timeout(ttl_));
    lock.lock();
    if (!made) {
      router_log()->warn("Unable to mark the router alive in the cache: {}", made.error().debug());
      note_trouble();
      return true;
    }
    own.emplace(std::move(made).value());
  }
  ask(lock, *own, !leaving_, "Unable to mark the router alive in the cache");
  return true;
}

void LivenessKeeper::mark_gone() {
  {
    // A refresh under way ends before the value goes, and none starts after.
    std::unique_lock lock(mutex_);
    refreshed_.wait(lock, [this] { return !refreshing_; });
    gone_ = true;
  }
  cv_.notify_all();
  (void)cache_.del_if_value(liveness_key(base_), token_);
  changed();
}

void LivenessKeeper::stop_refreshing() {
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  cv_.notify_all();
  changed();
  if (thread_.joinable()) thread_.join();
}

bool LivenessKeeper::settle_refresh(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return refreshed_.wait_for(lock, limit, [this] { return !refreshing_; });
}

std::vector<std::uint16_t> claim_dead_routers(TevRpcRouterShared& router) {
  std::vector<std::uint16_t> out;
  auto members = router.cache.smembers(router.options.router_id_set);
  if (!members) return out;
  const auto own = static_cast<std::uint16_t>(router.tev_id_base >> 16);
  for (const auto& m : *members) {
    std::uint64_t v = 0;
    if (!redis_cache::detail::parse_unsigned(m, 0xFFFF, v) || v == own) continue;
    const auto id = static_cast<std::uint16_t>(v);
    const TevId base = static_cast<TevId>(id) << 16;
    // A cache error counts as alive, here as everywhere.
    if (router_is_alive(router.cache, base)) continue;
    auto claimed = router.cache.add_expiring(cleanup_key(id), std::to_string(own), claim_ttl(router.options));
    if (!claimed || !*claimed) continue;
    // The claim is let go when the other router is back between the two
    // looks: alive after all.
    if (router_is_alive(router.cache, base)) {
      (void)router.cache.del_if_value(cleanup_key(id), std::to_string(own));
      continue;
    }
    // It is let go, and nobody judged, when the cache may have lost values
    // since this router's last refresh, for the others may not have
    // refreshed theirs yet: this router's own value is gone too (looked at
    // after the other's), or a refresh of it failed or found it gone within
    // the last expiry (quiet(); a refresh under way that writes it again
    // tells so only once it ended, hence quiet_after_refresh()). Nobody is
    // judged until this router's next refresh has seen its value gone and
    // waited one expiry.
    const bool own_gone = !router_is_alive(router.cache, router.tev_id_base);
    if (own_gone || (router.liveness && router.liveness->quiet_after_refresh())) {
      (void)router.cache.del_if_value(cleanup_key(id), std::to_string(own));
      break;
    }
    out.push_back(id);
  }
  return out;
}

boost::asio::awaitable<void> clean_up_router(SharedPtr router, std::uint16_t dead) {
  const TevId base = static_cast<TevId>(dead) << 16;
  const auto cache = router->cache;
  // The claim goes only while it is this router's: it may have expired.
  const std::string claimer = std::to_string(static_cast<std::uint16_t>(router->tev_id_base >> 16));
  auto release = [cache, dead, claimer] { return cache.del_if_value(cleanup_key(dead), claimer).has_value(); };
  router_log()->warn("Router {} is gone: giving back what its peers held", dead);
  auto list = [cache, base] { return allocated_in(cache, base); };
  auto ids = co_await router->blocking(std::move(list));
  if (!ids) {
    router_log()->warn("Unable to read the allocated tev ids: {}", ids.error().debug());
    co_await router->blocking(release);
    co_return;
  }
  const auto shared_ids = std::make_shared<const std::vector<TevId>>(std::move(*ids));
  const TevRpcRouterShared* r = router.get();
  const std::size_t slice = std::max<std::size_t>(1, router->options.cache_slice);
  for (std::size_t from = 0; from < shared_ids->size(); from += slice) {
    const std::size_t to = std::min(shared_ids->size(), from + slice);
    const auto part = std::span(*shared_ids).subspan(from, to - from);
    // Removed first, told after: a partner is told only of what is gone,
    // and nothing goes once the router is alive again (it gives back the
    // rest itself). A clean-up cut short between the two leaves those
    // partners untold; their calls to the peers that are gone fail.
    auto step = [r, part, base] { return take_dead_peers(*r, part, base); };
    auto done = co_await router->blocking(std::move(step));
    if (done.outcome != DeadStep::Outcome::Done) {
      router_log()->warn("Router {} {}: its clean-up stops", dead,
                         done.outcome == DeadStep::Outcome::Alive
                             ? "is alive again"
                             : "could not be given back whole (a cache failure); the rest is left");
      co_await router->blocking(release);
      co_return;
    }
    co_await tell_partners(router, done.notices);
  }
  auto finish = [cache, set = router->options.router_id_set, dead, base] {
    redis_cache::RedisCache::Removal id_in_set;
    id_in_set.srem.emplace_back(set, std::to_string(dead));
    return cache.remove_while_absent(liveness_key(base), id_in_set);
  };
  auto finished = co_await router->blocking(std::move(finish));
  co_await router->blocking(release);
  if (finished && *finished) {
    router_log()->info("Router {} is given back: its id and the records of {} peers", dead, shared_ids->size());
  } else {
    router_log()->warn("Router {} is alive again, or the cache failed: its id stays", dead);
  }
}

namespace {
// The records of publish_again.
boost::asio::awaitable<bool> publish_records(SharedPtr router);
}  // namespace

boost::asio::awaitable<bool> publish_again(SharedPtr router) {
  const auto cache = router->cache;
  const auto own = static_cast<std::uint16_t>(router->tev_id_base >> 16);
  auto first = [cache, own, set = router->options.router_id_set] {
    return set.empty() || cache.sadd(set, own).has_value();
  };
  co_return co_await router->blocking(std::move(first)) && co_await publish_records(router);
}

namespace {

boost::asio::awaitable<bool> publish_records(SharedPtr router) {
  const auto cache = router->cache;
  const std::size_t slice = std::max<std::size_t>(1, router->options.cache_slice);

  // The ids this router's peers hold; one that left meanwhile goes again.
  auto held = router->held_ids;
  auto ids = std::make_shared<const std::vector<TevId>>(held->snapshot());
  auto publish_ids = [cache, held, ids](std::size_t from, std::size_t to) {
    const std::vector<TevId> part(ids->begin() + static_cast<std::ptrdiff_t>(from),
                                  ids->begin() + static_cast<std::ptrdiff_t>(to));
    if (!cache.sadd(kAllocated, part)) return false;
    for (TevId id : part) {
      if (!held->holds(id)) (void)cache.srem(kAllocated, id);
    }
    return true;
  };
  if (!co_await in_slices(router, ids->size(), kIdsPerCall, publish_ids)) co_return false;

  // Their names. A peer whose name another peer took meanwhile is closed,
  // so that it identifies again.
  auto names = std::make_shared<std::vector<std::pair<std::string, TevId>>>();
  {
    std::shared_lock lock(router->peers_mutex);
    for (const auto& [id, rec] : router->peers) {
      if (auto name = rec->claim()) names->emplace_back(std::move(*name), id);
    }
  }
  TevRpcRouterShared* r = router.get();
  auto publish_names = [r, cache, names](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& [name, id] = (*names)[i];
      if (!r->find_peer(id)) continue;
      TevId holder = 0;
      const auto done = publish_identity(cache, name, id, holder);
      if (done == Republished::Failed) return false;
      if (done == Republished::HeldByOther) {
        router_log()->warn(
            "Identity {} is held by peer {} now: peer {}, which held it, is closed so that it "
            "identifies again",
            printable(name), tev_id_hex(holder), tev_id_hex(id));
        if (auto rec = r->find_peer(id)) {
          if (auto account = rec->queue_account()) account->close();
        }
        continue;
      }
      // Left meanwhile: its leaving may have cleared the name before this.
      if (!r->find_peer(id)) {
        (void)cache.hdel_if(kIdentitiesRecords, name, std::to_string(id));
        (void)remove_address(cache, id);
      }
    }
    return true;
  };
  if (!co_await in_slices(router, names->size(), slice, publish_names)) co_return false;

  // The interface registry.
  const TevRpcIfaces* table = router->ifaces.get();
  auto ifaces = std::make_shared<const std::vector<std::string>>(table->names());
  auto publish_ifaces = [table, ifaces](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (!table->publish((*ifaces)[i])) return false;
    }
    return true;
  };
  if (!co_await in_slices(router, ifaces->size(), slice, publish_ifaces)) co_return false;

  // The bind contexts of its peers.
  auto contexts =
      std::make_shared<const std::vector<std::pair<TevId, BindMirror::Contexts>>>(router->bind_mirror->snapshot());
  auto publish_contexts = [collection = router->bind_collection(0), contexts](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (!collection.restore((*contexts)[i].first, (*contexts)[i].second)) return false;
    }
    return true;
  };
  if (!co_await in_slices(router, contexts->size(), slice, publish_contexts)) co_return false;

  router_log()->info("Published again the records of {} peers, {} names, {} interfaces, {} peers' bind contexts",
                     ids->size(), names->size(), ifaces->size(), contexts->size());
  co_return true;
}

// Beats for the keeper each refresh period until it stops: nothing else
// runs here, so that the router's cache work never holds it up.
boost::asio::awaitable<void> beat(SharedPtr router) {
  namespace net = boost::asio;
  net::steady_timer timer(co_await net::this_coro::executor);
  LivenessKeeper& keeper = *router->liveness;
  while (!keeper.gone()) {
    keeper.beat();
    timer.expires_after(router->options.liveness_refresh);
    co_await timer.async_wait(net::use_awaitable);
  }
}

}  // namespace

boost::asio::awaitable<void> keep_alive(SharedPtr router) {
  namespace net = boost::asio;
  const auto ex = co_await net::this_coro::executor;
  net::co_spawn(ex, beat(router), base::log_exceptions(router_log(), "Router liveness beat"));
  net::steady_timer timer(ex);
  LivenessKeeper& keeper = *router->liveness;
  bool lost = false;
  while (true) {
    timer.expires_after(router->options.liveness_refresh);
    co_await timer.async_wait(net::use_awaitable);
    if (keeper.gone()) co_return;
    if (keeper.leaving() || !keeper.open()) continue;
    co_await give_back_unreleased(router);
    if (keeper.take_lost() && !lost) {
      router_log()->warn("This router's liveness value was gone from the cache: publishing its records again");
      lost = true;
    }
    if (lost) lost = !co_await publish_again(router);
    // Dead routers are looked for in the host's set of ids, and not while
    // this router's own value may be among those the cache lost (quiet()).
    const bool judges_others = !router->options.router_id_set.empty() && !keeper.quiet();
    if (!judges_others) continue;
    TevRpcRouterShared* r = router.get();
    auto find = [r] { return claim_dead_routers(*r); };
    for (const auto dead : co_await router->blocking(std::move(find))) {
      net::co_spawn(net::make_strand(ex), clean_up_router(router, dead),
                    base::log_exceptions(router_log(), "Router clean-up task"));
    }
  }
}

boost::asio::awaitable<void> guard_lease(SharedPtr router) {
  namespace net = boost::asio;
  const auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex);
  LivenessKeeper& keeper = *router->liveness;
  // The keeper's word comes through this strand, as the checks below run:
  // a word that comes before a wait starts is seen by the check before it.
  keeper.on_change([weak = std::weak_ptr<net::steady_timer>(timer), ex] {
    net::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  while (!keeper.gone()) {
    if (keeper.must_fence()) {
      router_log()->warn("This router {}: it closes its peers",
                         keeper.lost() ? "lost its id to another router" : "holds no lease on its id now");
      close_peers(*router);
      keeper.fenced();
      continue;
    }
    switch (keeper.state()) {
      case LivenessKeeper::State::Held: timer->expires_at(keeper.held_until()); break;
      // A peer whose admission was under way when the lease lapsed is
      // closed at the next look.
      case LivenessKeeper::State::Lapsed:
      case LivenessKeeper::State::Lost:
        close_peers(*router);
        timer->expires_after(router->options.liveness_refresh);
        break;
      case LivenessKeeper::State::Starting:
      case LivenessKeeper::State::Reclaimed: timer->expires_after(router->options.liveness_refresh); break;
    }
    co_await timer->async_wait(base::use_nothrow);
  }
}

}  // namespace tevrpc
