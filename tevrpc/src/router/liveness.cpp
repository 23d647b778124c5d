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
// it to expire, and the clean-up to another router. (LivenessKeeper's claims
// of its own router last as long.)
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

// The partners to tell of the bind contexts of the dead router's peers
// `ids`: all but those of the dead router itself; none on a cache failure.
std::optional<std::vector<BindNotice>> dead_peers_partners(const TevRpcRouterShared& router, std::span<const TevId> ids,
                                                           TevId dead_base) {
  std::vector<BindNotice> out;
  for (TevId id : ids) {
    auto contexts = router.bind_collection(id).list(id);
    if (!contexts) {
      router_log()->warn("Unable to read the bind contexts of peer {}: {}", tev_id_hex(id), contexts.error().debug());
      return std::nullopt;
    }
    for (const auto& k : *contexts) {
      const TevId partner = id == k.client_id ? k.server_id : k.client_id;
      if (!in_range(partner, dead_base)) out.push_back({k, partner});
    }
  }
  return out;
}

// Gives back the dead router's peers `ids` as their leaving would have
// (their partners were told already): their bind contexts, then their
// records. False once a step failed: the peer it was at is left whole from
// that step on (what refers to its records stays), and so are the peers
// after it, for the next clean-up.
bool give_back_dead_peers(const TevRpcRouterShared& router, std::span<const TevId> ids) {
  for (TevId id : ids) {
    const auto contexts_of = router.bind_collection(id);
    auto contexts = contexts_of.list(id);
    if (!contexts) return false;
    bool taken = true;
    (void)take_contexts(
        contexts_of, id, *contexts, [](TevId, auto) { return false; }, &taken);
    if (!taken || !give_back_id(router.cache, id)) return false;
  }
  return true;
}

// Records name <-> id again unless the name went to another peer meanwhile;
// false on a cache failure.
bool publish_identity(const redis_cache::RedisCache& cache, const std::string& name, TevId id) {
  const std::string id_text = std::to_string(id);
  auto linked = cache.link_pair(kIdentitiesRecords, kTevAddressRecords, name, id_text, std::nullopt);
  if (!linked) return false;
  if (!linked->conflict) return true;
  auto holder = find_identity(cache, name);
  if (!holder) return false;
  if (*holder && **holder == id) {
    return cache.link_pair(kIdentitiesRecords, kTevAddressRecords, name, id_text, id_text).has_value();
  }
  router_log()->warn("Identity {} is held by peer {} now; it is not published again for peer {}", printable(name),
                     *holder ? tev_id_hex(**holder) : std::string("?"), tev_id_hex(id));
  return true;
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

LivenessKeeper::LivenessKeeper(redis_cache::RedisCache cache, TevId base, const RouterOptions& options,
                               std::shared_ptr<LivenessClock> clock)
    : cache_(std::move(cache)),
      base_(base),
      ttl_(options.liveness_ttl),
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

void LivenessKeeper::start() {
  beat();
  if (auto r = cache_.set_expiring(liveness_key(base_), "1", ttl_); !r) {
    router_log()->warn("Unable to mark the router alive in the cache: {}", r.error().debug());
  }
  thread_ = std::thread([this] { run(); });
}

void LivenessKeeper::run() {
  std::optional<redis_cache::RedisCache> own;
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return stop_ || gone_; };
  for (auto next = clock_->now() + period_;; next += period_) {
    if (clock_->wait_until(lock, cv_, next, ended)) return;
    // A refresh that took longer than a period is followed by the next at once.
    next = std::max(next, clock_->now() - period_);
    refresh(own);
  }
}

void LivenessKeeper::refresh(std::optional<redis_cache::RedisCache>& own) {
  const auto since_beat = clock_->now() - time_point(beat_.load());
  if (since_beat > ttl_) {
    if (!stalled_) {
      router_log()->warn("The router's runtime has not run for {} ms: its liveness value is left to lapse",
                         std::chrono::duration_cast<std::chrono::milliseconds>(since_beat).count());
    }
    stalled_ = true;
    return;
  }
  stalled_ = false;
  if (!own) {
    auto made = cache_.with_own_pool(1);
    if (!made) {
      router_log()->warn("Unable to mark the router alive in the cache: {}", made.error().debug());
      note_trouble();
      return;
    }
    own.emplace(std::move(made).value());
  }
  const auto id = static_cast<std::uint16_t>(base_ >> 16);
  auto r = own->renew_or_mark(liveness_key(base_), "1", ttl_, cleanup_key(id), std::to_string(id), 4 * ttl_);
  if (!r) {
    router_log()->warn("Unable to mark the router alive in the cache: {}", r.error().debug());
    note_trouble();
    return;
  }
  if (*r == redis_cache::RedisCache::Renewal::Kept) return;
  note_trouble();
  lost_ = true;
}

void LivenessKeeper::mark_gone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  (void)cache_.del(liveness_key(base_));
  cv_.notify_all();
}

void mark_gone(TevRpcRouterShared& router) {
  if (router.liveness) {
    router.liveness->mark_gone();
  } else if (router.cache.is_redis()) {
    (void)router.cache.del(liveness_key(router.tev_id_base));
  }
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
    // looks: alive after all, and it waits for no claim.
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
  // The claim goes only while it is this router's: a router that came back
  // may hold it since this one's lapsed.
  const std::string claimer = std::to_string(static_cast<std::uint16_t>(router->tev_id_base >> 16));
  router_log()->warn("Router {} is gone: giving back what its peers held", dead);
  auto list = [cache, base] { return allocated_in(cache, base); };
  auto ids = co_await router->blocking(std::move(list));
  if (!ids) {
    router_log()->warn("Unable to read the allocated tev ids: {}", ids.error().debug());
    auto release = [cache, dead, claimer] { return cache.del_if_value(cleanup_key(dead), claimer).has_value(); };
    co_await router->blocking(std::move(release));
    co_return;
  }
  const auto shared_ids = std::make_shared<const std::vector<TevId>>(std::move(*ids));
  const TevRpcRouterShared* r = router.get();
  const std::size_t slice = std::max<std::size_t>(1, router->options.cache_slice);
  auto give_up = [&](std::string_view why) {
    router_log()->warn("Router {} {}: its clean-up stops", dead, why);
    auto release = [cache, dead, claimer] { return cache.del_if_value(cleanup_key(dead), claimer).has_value(); };
    return router->blocking(std::move(release));
  };
  for (std::size_t from = 0; from < shared_ids->size(); from += slice) {
    const std::size_t to = std::min(shared_ids->size(), from + slice);
    const auto part = std::span(*shared_ids).subspan(from, to - from);
    // A router that comes back meanwhile writes again what it holds once
    // the claim is gone: the rest is left to it. The partners are told
    // before their contexts go: a clean-up cut short after this leaves the
    // contexts for the next one, which tells them again, never a context
    // gone untold.
    auto partners = [r, part, base]() -> std::optional<std::optional<std::vector<BindNotice>>> {
      if (router_is_alive(r->cache, base)) return std::nullopt;
      return dead_peers_partners(*r, part, base);
    };
    auto notices = co_await router->blocking(std::move(partners));
    if (!notices) {
      co_await give_up("is alive again");
      co_return;
    }
    if (!*notices) {
      co_await give_up("could not be read in the cache");
      co_return;
    }
    co_await tell_partners(router, **notices);
    auto give_back = [r, part, base]() -> std::optional<bool> {
      if (router_is_alive(r->cache, base)) return std::nullopt;
      return give_back_dead_peers(*r, part);
    };
    auto given = co_await router->blocking(std::move(give_back));
    if (!given) {
      co_await give_up("is alive again");
      co_return;
    }
    if (!*given) {
      co_await give_up("could not be given back whole (a cache failure); the rest is left");
      co_return;
    }
  }
  auto finish = [cache, set = router->options.router_id_set, dead, claimer] {
    (void)cache.srem(set, dead);
    return cache.del_if_value(cleanup_key(dead), claimer).has_value();
  };
  co_await router->blocking(std::move(finish));
  router_log()->info("Router {} is given back: its id and the records of {} peers", dead, shared_ids->size());
}

namespace {
// The records of publish_again.
boost::asio::awaitable<bool> publish_records(SharedPtr router);
}  // namespace

boost::asio::awaitable<bool> publish_again(SharedPtr router) {
  const auto cache = router->cache;
  const auto own = static_cast<std::uint16_t>(router->tev_id_base >> 16);
  // A clean-up of this router (another took it for dead) ends first; this
  // router then holds the claim itself, so that none begins until it has
  // written everything again.
  auto first = [cache, own, ttl = claim_ttl(router->options), set = router->options.router_id_set] {
    auto held = cache.hold_expiring(cleanup_key(own), std::to_string(own), ttl);
    if (!held || !*held) return false;
    return set.empty() || cache.sadd(set, own).has_value();
  };
  const bool holds = co_await router->blocking(std::move(first));
  const bool published = holds && co_await publish_records(router);
  auto release = [cache, own] { return cache.del_if_value(cleanup_key(own), std::to_string(own)).has_value(); };
  co_await router->blocking(std::move(release));
  co_return published;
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

  // Their names.
  auto names = std::make_shared<std::vector<std::pair<std::string, TevId>>>();
  {
    std::shared_lock lock(router->peers_mutex);
    for (const auto& [id, rec] : router->peers) {
      if (auto name = rec->claim()) names->emplace_back(std::move(*name), id);
    }
  }
  const TevRpcRouterShared* r = router.get();
  auto publish_names = [r, cache, names](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& [name, id] = (*names)[i];
      if (!r->find_peer(id)) continue;
      if (!publish_identity(cache, name, id)) return false;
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

}  // namespace

namespace {

// Beats for the keeper each refresh period until mark_gone: nothing else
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
    if (keeper.leaving()) continue;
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

}  // namespace tevrpc
