#pragma once
// KeyDiscovery: the cache of the identity service's token-signing keys and
// the decision when to discover them again.
//
// The first call discovers the key set; while no usable key is cached every
// call tries again (failures are never cached). A cached set is used as long
// as it serves: the key whose "kid" matches the token's is used when the
// token names one and the set's keys carry ids, the first key otherwise. An
// unknown kid, or a signature that failed with the cached key, starts one new
// discovery, at most once per `rediscovery_interval` (30 s in the server); a
// new set replaces the old one only when it holds a usable key. Concurrent
// callers share one discovery in flight. A discovery is given `wait_limit`
// (the HTTP client's time-out in the server) as its deadline, and no caller
// waits for one longer than that.
//
// Thread-safety: every member may be called from any thread. The mutex is
// never held while `fetch` runs (it makes HTTP requests); callers that arrive
// meanwhile wait for its outcome instead of starting another discovery, and
// get no key when it is not done by its deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  KeyDiscovery(Fetch fetch, Clock::duration rediscovery_interval, Now now = Clock::now,
               Clock::duration wait_limit = std::chrono::seconds(30));

  // The key for a token that names `kid` (nothing: a token without one), as
  // PEM text; nothing when no usable key is known.
  std::optional<std::string> key_for(std::optional<std::string_view> kid);

  // After a signature failed with `failed_pem`: the key that the key set now
  // holds for `kid`, when a new discovery (if one was due) found a different
  // one; nothing otherwise.
  std::optional<std::string> key_after_failure(std::optional<std::string_view> kid, std::string_view failed_pem);

  // Discoveries started so far (for tests and diagnostics).
  std::uint64_t discoveries() const;

 private:
  std::optional<std::string> lookup(std::optional<std::string_view> kid,
                                    std::optional<std::string_view> failed_pem);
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
};

}  // namespace kiv_server::morsk
