#pragma once
// Liveness of the routers sharing one Redis cache. While it runs, a router
// keeps the value "tevrpc_router_alive:<router id>" set with an expiry and
// refreshes it well before the expiry; an orderly stop deletes it. A router
// that crashed stops refreshing, so within one expiry every other router sees
// it as gone: a name its peers held can be claimed again and no longer
// resolves to them. When a router starts with an id, whatever an earlier run
// with that id left in the cache (allocated tev ids and their identity
// records) is given back before it admits anyone.
//
// With the host's set of router ids (RouterOptions::router_id_set), a live
// router also looks for routers of that set whose value expired, and one of
// them (the one whose claim "tevrpc_router_cleanup:<router id>", set only when
// absent and with an expiry, succeeds) gives back what the dead router's peers
// held, as an orderly stop would, and its id in the set; not for one expiry
// after its own refresh failed or found its value gone (the others may not
// have refreshed since the cache came back). A router that comes
// back after it was taken for dead, or that finds its value gone because the
// cache lost its data, publishes again everything it holds (its id in the
// set, its peers' ids, names and bind contexts, the interface registry), once
// any clean-up of it has ended.
//
// The refresh runs on a thread and a Redis connection of its own
// (LivenessKeeper), so that no amount of the router's cache work delays it;
// it renews the value only while the router's runtime runs (a timer of the
// runtime beats each period): a router whose runtime stopped or hangs lapses
// as one that crashed.
// A refresh that finds the value gone (it lapsed while the router ran, or the
// cache lost it) marks in the same step the router's own clean-up claim as
// held by itself, unless another router holds it: from then on no other
// router begins to give back what this router's peers hold, and this one
// writes it all again and lets the claim go. A router whose value lapsed and
// that another router has begun to clean up for waits for that clean-up to
// end, which stops early once it sees this router alive again.
//
// A router on a memory cache is alone: it needs none of this, and every
// holder it asks about is alive. Blocking helpers (cache calls); callable from
// any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/router_shared.hpp"

namespace tevrpc {

// The time a LivenessKeeper goes by and its waits between refreshes: the
// steady clock (this one), or a clock of a test's own that it moves on.
class LivenessClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LivenessClock() = default;
  virtual Clock::time_point now() const { return Clock::now(); }
  // Waits on `cv` (`lock` holds its mutex) until `done` or `at`; done's value.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point at,
                          const std::function<bool()>& done) {
    return cv.wait_until(lock, at, done);
  }
};

// The refreshes of one router's liveness value. Thread-safe.
class LivenessKeeper {
 public:
  using Clock = LivenessClock::Clock;
  // `cache`: the router's; the refreshes take a connection of their own to
  // its store. `clock`: what the keeper's times and waits go by.
  LivenessKeeper(redis_cache::RedisCache cache, TevId base, const RouterOptions& options,
                 std::shared_ptr<LivenessClock> clock = std::make_shared<LivenessClock>());
  // Stops the refreshes (waits for one under way, at most the cache's time-out).
  ~LivenessKeeper();
  LivenessKeeper(const LivenessKeeper&) = delete;
  LivenessKeeper& operator=(const LivenessKeeper&) = delete;

  // Marks the router alive through the router's cache (blocking), then
  // refreshes every liveness_refresh. Once.
  void start();
  // The router stopped in order: no refresh from now on, and the value goes.
  // Blocking.
  void mark_gone();
  bool gone() const { return gone_.load(); }
  // The router is stopping in order and giving back what its peers hold:
  // the value is still renewed (no other router takes it for dead
  // meanwhile), but the router no longer publishes again nor cleans up
  // after others (keep_alive).
  void leave() { leaving_ = true; }
  bool leaving() const { return leaving_.load(); }
  // The router's runtime runs: the refreshes go on for one expiry from now.
  void beat() { beat_ = ticks(clock_->now()); }
  // True when a refresh found the value gone since the last call.
  bool take_lost() { return lost_.exchange(false); }
  // Whether this router judges no other router dead now: for one expiry
  // after a refresh failed or found the value gone (the others may not have
  // refreshed theirs since).
  bool quiet() const { return clock_->now() < time_point(quiet_until_.load()); }
  // quiet(), once a refresh under way has ended: one that writes the value
  // again tells only then whether it found it gone, so a judge that saw this
  // router's value there looks here after. Blocking (at most a refresh): for
  // the cache pool's threads, never the runtime's.
  bool quiet_after_refresh() {
    std::lock_guard lock(mutex_);
    return quiet();
  }

 private:
  void run();
  // One refresh; mutex_ held.
  void refresh(std::optional<redis_cache::RedisCache>& own);
  void note_trouble() { quiet_until_ = ticks(clock_->now() + ttl_); }
  // The times kept in atomics, as the clock's ticks.
  static Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  static Clock::time_point time_point(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

  const redis_cache::RedisCache cache_;
  const TevId base_;
  const std::chrono::milliseconds ttl_;
  const std::chrono::milliseconds period_;
  const std::shared_ptr<LivenessClock> clock_;
  std::atomic<bool> lost_{false};
  std::atomic<Clock::rep> quiet_until_{0};
  std::atomic<Clock::rep> beat_{0};
  // Held by a refresh and by mark_gone (a refresh under way ends before the
  // value goes); never by gone(), which the runtime's threads call.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mutex_
  bool stalled_ = false;  // run() only: the last refresh found the runtime stalled
  std::atomic<bool> gone_{false};  // set under mutex_
  std::atomic<bool> leaving_{false};
  std::thread thread_;  // last: it uses the members above
};

// The liveness key of the router whose tev-id range holds `id`.
std::string liveness_key(TevId id);
// The key of the claim to clean up after the router `router_id`.
std::string cleanup_key(std::uint16_t router_id);

// False only when the cache says the router of `id` is gone; a cache error
// counts as alive.
bool router_is_alive(const redis_cache::RedisCache& cache, TevId id);

// Gives back what the cache holds for `id`: its name (while still its own),
// its reverse record and the allocated id, in that order, each step only
// once the one before it is done; false when a step failed (what it had not
// reached is left whole, so that a later try finds it).
bool give_back_id(const redis_cache::RedisCache& cache, TevId id);

// Takes the bind contexts `listed` of peer `id` (which left) out of both
// collections in slices on the removal lane, and tells the partners of those
// that were bound (or binding). False when a slice failed in the cache
// (those contexts stay).
boost::asio::awaitable<bool> take_contexts_in_slices(SharedPtr router, TevId id, std::vector<BindContextKey> listed);

// Gives back again, on the removal lane, what a cache failure kept when peers
// of this router left (TevRpcRouterShared::unreleased_ids): for each, its
// bind contexts (their partners told), then give_back_id; an id given back
// whole is released. Those that fail again stay for the next try.
boost::asio::awaitable<void> give_back_unreleased(SharedPtr router);

// Gives back the allocated ids of the range of `base` (left by an earlier run
// with the same router id); returns how many.
std::size_t give_back_stale_ids(const redis_cache::RedisCache& cache, TevId base);

// Deletes the router's liveness value; later refreshes are skipped.
void mark_gone(TevRpcRouterShared& router);

// The routers of the host's set whose liveness value is gone and whose
// clean-up this router has claimed.
std::vector<std::uint16_t> claim_dead_routers(TevRpcRouterShared& router);
// Gives back what the peers of the dead router `dead` held (telling their
// bind partners), then its id in the host's set, then the claim.
boost::asio::awaitable<void> clean_up_router(SharedPtr router, std::uint16_t dead);
// Writes again what this router holds, holding its own clean-up claim
// meanwhile; false when the cache failed or a clean-up of this router is
// still running (the caller tries again later).
boost::asio::awaitable<bool> publish_again(SharedPtr router);

// Each refresh period, until the runtime stops or mark_gone: beats for the
// keeper (on a coroutine of its own), publishes again after the keeper found
// the value gone, and looks for dead routers.
boost::asio::awaitable<void> keep_alive(SharedPtr router);

}  // namespace tevrpc
