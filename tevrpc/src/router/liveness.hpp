#pragma once
// Liveness of the routers sharing one Redis cache. A router holds its id
// under a lease: the value "tevrpc_router_alive:<router id>", set to a token
// of the router's own start (RouterOptions::liveness_token) with an expiry
// (liveness_ttl), renewed every liveness_refresh on a thread and a Redis
// connection of its own (LivenessKeeper), so that no amount of the router's
// cache work delays it; it renews only while the router's runtime runs (a
// timer of the runtime beats), so a router whose runtime stopped or hangs
// lapses as one that crashed.
//
// The router acts for its peers only while it holds the lease: for
// liveness_ttl less a margin (a fifth of it) from the moment it sent a
// renewal that Redis confirmed, which is before the value can expire in
// Redis. Past that without a confirmed renewal (Redis cut away or stalled, or
// the router itself stalled), it stops before any other router may take it
// for dead: its handle on the cache closes (every call fails at once, a
// CacheGate), it closes every peer (guard_lease), and its host delivers
// nothing from other routers. A renewal that finds the value its own opens
// it all again, and the router gives back what its closed peers left in the
// cache. One that finds the value gone takes it again at once (so that a
// clean-up of this router by another stops at its next step), closes the
// peers if it has not yet, and then opens. One that finds another token
// (another router drew this id while this one was away) ends the router's
// service for good: its peers stay closed and it takes nothing more.
//
// A value gone while the lease still held (the cache lost its data) is taken
// again at once, and everything the router holds is written again (its id in
// the set, its peers' tev ids, names and bind contexts, the interface
// registry); a peer whose name another peer took meanwhile is closed, so that
// it identifies again.
//
// When a router starts with an id, whatever an earlier run with that id left
// in the cache (allocated tev ids and their identity records) is given back
// before it admits anyone.
//
// With the host's set of router ids (RouterOptions::router_id_set), a live
// router also looks for routers of that set whose value expired, and one of
// them (the one whose claim "tevrpc_router_cleanup:<router id>", set only
// when absent and with an expiry, succeeds) gives back what the dead router's
// peers held and its id in the set, as an orderly stop would: each step in
// one Redis script that does nothing once the dead router's value exists
// again, and only then are the partners of what it removed told. Not for one
// expiry after its own refresh failed or found its value gone (the others
// may not have refreshed since the cache came back).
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

// One router's lease, and the gate of its handle on the cache: open while
// the lease is held. Thread-safe.
class LivenessKeeper final : public redis_cache::CacheGate {
 public:
  using Clock = LivenessClock::Clock;
  enum class State {
    Starting,   // not asked yet: open (the router is being built)
    Held,       // held until held_until()
    Lapsed,     // lapsed, the peers closed: waiting for Redis
    Reclaimed,  // taken again after it lapsed: open once the peers are closed
    Lost,       // another router holds the id: closed for good
  };
  // `cache`: the router's, without its gate; the refreshes take a
  // connection of their own to its store. `clock`: what the keeper's times
  // and waits go by.
  LivenessKeeper(redis_cache::RedisCache cache, TevId base, const RouterOptions& options,
                 std::shared_ptr<LivenessClock> clock = std::make_shared<LivenessClock>());
  // Stops the refreshes (waits for one under way, at most its time-out).
  ~LivenessKeeper() override;
  LivenessKeeper(const LivenessKeeper&) = delete;
  LivenessKeeper& operator=(const LivenessKeeper&) = delete;

  // Takes the lease (its own token, or none there) through the router's
  // cache and starts the refreshes. Blocking; once. False when another
  // token holds it (or the cache failed: then the refreshes try again).
  bool start();
  // The gate: the lease is held now.
  bool open() const override;
  State state() const;
  bool lost() const { return state() == State::Lost; }
  // Until when the lease holds (in state Held).
  Clock::time_point held_until() const { return time_point(held_until_.load()); }
  // True when the router must close its peers now: the lease lapsed (or was
  // taken again after it lapsed, or by another) and they were not closed
  // since. fenced() once they are.
  bool must_fence() const;
  void fenced();
  // `wake` is called (from any thread, with no lock of the router held)
  // whenever must_fence() or the state may have changed; it replaces the
  // one before.
  void on_change(std::function<void()> wake);

  // The router stopped in order: no refresh from now on, and the value goes
  // (while it is still this router's). Blocking. The gate is closed from then on.
  void mark_gone();
  // No refresh from now on; the value is left to lapse. The gate is closed
  // from then on. Blocking: waits for a refresh under way (at most its
  // time-out) and ends the refreshing thread, so that nothing of the keeper
  // runs (nor logs) once the router's stop is over, whoever still holds it.
  void stop_refreshing();
  // Waits at most `limit` for a refresh under way to end; false when one
  // still is. Once the router leaves (leave()), a refresh that starts no
  // longer takes the value back, so after this wait the value may go for
  // good. Blocking.
  bool settle_refresh(std::chrono::milliseconds limit);
  bool gone() const { return gone_.load(); }
  // The router is stopping in order and giving back what its peers hold:
  // the lease is still renewed (no other router takes it for dead
  // meanwhile), but not taken again once lapsed, and the router no longer
  // publishes again nor cleans up after others (keep_alive).
  void leave() { leaving_ = true; }
  bool leaving() const { return leaving_.load(); }
  // The router's runtime runs: the refreshes go on for one expiry from now.
  void beat() { beat_ = ticks(clock_->now()); }
  // True when a refresh found the value gone while the lease held (the
  // cache lost it) since the last call.
  bool take_lost() { return lost_.exchange(false); }
  // Whether this router judges no other router dead now: for one expiry
  // after a refresh failed or found the value gone (the others may not have
  // refreshed theirs since).
  bool quiet() const { return clock_->now() < time_point(quiet_until_.load()); }
  // quiet(), once a refresh under way has ended: one that writes the value
  // again tells only then whether it found it gone, so a judge that saw this
  // router's value there looks here after. Blocking (at most a refresh): for
  // the cache pool's threads, never the runtime's.
  bool quiet_after_refresh();
  const std::string& token() const { return token_; }

 private:
  void run();
  // One refresh, under way (refreshing_) from its start to its verdict;
  // `lock` holds mutex_ but while the store is asked. False when the
  // runtime did not beat (it is asked again soon).
  bool refresh(std::unique_lock<std::mutex>& lock, std::optional<redis_cache::RedisCache>& own);
  // Asks the store for the lease through `via` (`take`: take it when gone)
  // and does what its verdict says; `lock` holds mutex_ but while the store
  // is asked. `failed` starts the line a failure logs.
  void ask(std::unique_lock<std::mutex>& lock, const redis_cache::RedisCache& via, bool take, std::string_view failed);
  // Marks a refresh under way, or ended (and wakes who waits for its end); mutex_ held.
  void under_way(bool refreshing);
  // What a verdict of the store does; mutex_ held, `sent` when it was asked.
  void found(redis_cache::RedisCache::Lease lease, Clock::time_point sent);
  void note_trouble() { quiet_until_ = ticks(clock_->now() + ttl_); }
  void changed();
  // The times kept in atomics, as the clock's ticks.
  static Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  static Clock::time_point time_point(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

  const redis_cache::RedisCache cache_;
  const TevId base_;
  const std::string token_;
  const std::string set_;
  const std::chrono::milliseconds ttl_;
  const std::chrono::milliseconds held_for_;  // ttl_ less the margin
  const std::chrono::milliseconds period_;
  const std::shared_ptr<LivenessClock> clock_;
  std::atomic<bool> lost_{false};
  std::atomic<Clock::rep> quiet_until_{0};
  std::atomic<Clock::rep> beat_{0};
  std::atomic<State> state_{State::Starting};  // changed under mutex_
  std::atomic<Clock::rep> held_until_{0};      // changed under mutex_
  std::atomic<bool> fenced_lost_{false};       // the peers were closed once the lease was another's
  std::mutex wake_mutex_;
  std::function<void()> wake_;  // guarded by wake_mutex_
  // Guards the changes of the state and whether a refresh is under way;
  // never held while the store is asked, nor by open(), which every cache
  // call asks.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;              // guarded by mutex_
  // A refresh is under way, from its start to its verdict: mark_gone,
  // settle_refresh and quiet_after_refresh wait for its end (refreshed_).
  bool refreshing_ = false;  // guarded by mutex_
  std::condition_variable refreshed_;
  bool stalled_ = false;           // run() only: the last refresh found the runtime stalled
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

// Gives back again, on the removal lane, what a cache failure (or the lease's
// lapse) kept when peers of this router left (TevRpcRouterShared::unreleased_ids):
// for each, its bind contexts (their partners told), then give_back_id; an id
// given back whole is released. Those that fail again stay for the next try.
boost::asio::awaitable<void> give_back_unreleased(SharedPtr router);

// Gives back the allocated ids of the range of `base` (left by an earlier run
// with the same router id); returns how many.
std::size_t give_back_stale_ids(const redis_cache::RedisCache& cache, TevId base);

// Closes the connection of every peer of the router, each of which then
// leaves as a peer whose connection ended.
void close_peers(TevRpcRouterShared& router);

// The routers of the host's set whose liveness value is gone and whose
// clean-up this router has claimed.
std::vector<std::uint16_t> claim_dead_routers(TevRpcRouterShared& router);
// Gives back what the peers of the dead router `dead` held, then its id in
// the host's set, each step only while its value is still gone, telling the
// partners of what each step removed; then lets the claim go.
boost::asio::awaitable<void> clean_up_router(SharedPtr router, std::uint16_t dead);
// Writes again what this router holds; a peer whose name another holds now
// is closed. False when the cache failed (the caller tries again later).
boost::asio::awaitable<bool> publish_again(SharedPtr router);

// Each refresh period, until the runtime stops or the keeper stops refreshing: beats for the
// keeper (on a coroutine of its own), gives back what peers that left kept,
// publishes again after the keeper found the value gone, and looks for dead
// routers.
boost::asio::awaitable<void> keep_alive(SharedPtr router);
// Closes the router's peers whenever its lease lapses (LivenessKeeper::
// must_fence), at once: a timer at the lease's end, and the keeper's word.
boost::asio::awaitable<void> guard_lease(SharedPtr router);

}  // namespace tevrpc
