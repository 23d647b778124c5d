#pragma once
// KeyDiscovery: the cache of the identity service's token-signing keys and
// the decision when to discover them again.
//
// While no usable key is cached every caller that needs one may start a
// discovery (failures are never cached). A cached set is used as long as it
// serves: the key whose "kid" matches the token's is used when the token
// names one and the set's keys carry ids, the first key otherwise. An unknown
// kid, or a signature that failed with the cached key, starts one new
// discovery, at most once per `rediscovery_interval` (30 s in the server); a
// new set replaces the old one only when it holds a usable key. One discovery
// runs at a time, on a thread of its own, never on a caller's: callers wait
// for it only when they ask to, each no longer than `wait_limit` (the HTTP
// client's time-out in the server), which is also the discovery's deadline.
//
// The request path never blocks here: cached() and after_failure() answer at
// once, and when_ready() calls back once the discovery a caller needs has
// ended. key_for() and key_after_failure() wait for it (callers off the
// request path).
//
// Thread-safety: every member may be called from any thread. The mutex is
// never held while `fetch` runs (it makes HTTP requests) nor while a callback
// runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "morsk/error.hpp"

namespace kiv_server::morsk {

// One entry of the published key set.
struct PublishedKey {
  std::optional<std::string> kid;
  std::optional<std::string> pem;  // nothing when the key material is unusable
};

class KeyDiscovery {
 public:
  using Clock = std::chrono::steady_clock;
  // Fetches the key set, done by `deadline`; a failure is logged by the
  // discovery.
  using Fetch = std::function<base::Result<std::vector<PublishedKey>, MorskError>(Clock::time_point deadline)>;

  using Now = std::function<Clock::time_point()>;

  // What a token naming a kid can expect now.
  enum class Readiness {
    Known,        // a key for it is cached
    Discovering,  // none is, and a discovery is in flight or due: when_ready() waits for its end
    Unknown,      // none is, and none will be discovered before the interval ends
  };

  KeyDiscovery(Fetch fetch, Clock::duration rediscovery_interval, Now now = Clock::now,
               Clock::duration wait_limit = std::chrono::seconds(30));
  // Waits for a discovery in flight (at most its deadline).
  ~KeyDiscovery();
  // Starts no discovery from now on and ends the discovery's thread, after
  // the one in flight (at most its deadline). The discovery may be kept
  // beyond this (by clients that live until the process ends): it then
  // answers from its cache only, and nothing of it runs any more.
  void shut_down();
  KeyDiscovery(const KeyDiscovery&) = delete;
  KeyDiscovery& operator=(const KeyDiscovery&) = delete;

  // The cached key for a token that names `kid` (nothing: a token without
  // one), as PEM text. Never fetches, never waits.
  std::optional<std::string> cached(std::optional<std::string_view> kid) const;
  Readiness readiness(std::optional<std::string_view> kid) const;
  // Calls `ready` once, when a key for `kid` is cached or no discovery in
  // flight or due can bring one: at once on this thread, or on the
  // discovery's thread when the one in flight, or one started now because it
  // is due, ends. Never waits.
  void when_ready(std::optional<std::string_view> kid, std::function<void()> ready);
  // After a signature failed with `failed_pem`: the key now cached for `kid`
  // when it differs (a discovery brought it since); otherwise nothing, and a
  // new discovery starts when one is due. Never waits.
  std::optional<std::string> after_failure(std::optional<std::string_view> kid, std::string_view failed_pem);

  // The key for a token that names `kid`, waiting for a discovery (in
  // flight, or started when due) at most `wait_limit`; nothing when no
  // usable key is known then.
  std::optional<std::string> key_for(std::optional<std::string_view> kid);
  // After a signature failed with `failed_pem`: the key that the key set now
  // holds for `kid`, when a new discovery (if one was due; waited for as
  // key_for does) found a different one; nothing otherwise.
  std::optional<std::string> key_after_failure(std::optional<std::string_view> kid, std::string_view failed_pem);

  // Discoveries started so far (for tests and diagnostics).
  std::uint64_t discoveries() const;

 private:
  // With mutex_ held.
  std::optional<std::string> pick_locked(std::optional<std::string_view> kid) const;
  bool due_locked() const;
  void start_locked();
  // Waits until the discovery in flight ends, or its deadline; whether it ended.
  bool wait_locked(std::unique_lock<std::mutex>& lock);
  std::optional<std::string> wait_for_key(std::optional<std::string_view> kid,
                                          std::optional<std::string_view> failed_pem);
  // On the discovery's thread.
  void discover(Clock::time_point deadline);
  base::Result<std::vector<PublishedKey>, MorskError> run_fetch(Clock::time_point deadline) const;

  const Fetch fetch_;
  const Clock::duration interval_;
  const Now now_;
  const Clock::duration wait_limit_;

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::vector<PublishedKey>> keys_;  // guarded by mutex_: set once a usable key was found
  bool in_flight_ = false;                         // guarded by mutex_
  Clock::time_point in_flight_deadline_{};         // guarded by mutex_: when the fetch in flight must be done
  std::uint64_t generation_ = 0;                   // guarded by mutex_: completed discoveries
  Clock::time_point last_completed_{};             // guarded by mutex_
  std::vector<std::function<void()>> waiting_;     // guarded by mutex_: called when the one in flight ends
  bool shut_down_ = false;                         // guarded by mutex_: no discovery starts any more
  // Declared last: its thread ends first, before what it uses goes.
  boost::asio::thread_pool worker_{1};
};

}  // namespace kiv_server::morsk
