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
// callers share one discovery in flight.
//
// Thread-safety: every member may be called from any thread. The mutex is
// never held while `fetch` runs (it makes HTTP requests); callers that arrive
// meanwhile wait for its outcome instead of starting another discovery.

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

namespace kiv_server::morsk {

// One entry of the published key set.
struct PublishedKey {
  std::optional<std::string> kid;
  std::optional<std::string> pem;  // nothing when the key material is unusable
};

class KeyDiscovery {
 public:
  using Clock = std::chrono::steady_clock;
  // Fetches the key set; a failure is a text that is logged by the discovery.
  using Fetch = std::function<base::Result<std::vector<PublishedKey>, std::string>()>;

  using Now = std::function<Clock::time_point()>;

  KeyDiscovery(Fetch fetch, Clock::duration rediscovery_interval, Now now = Clock::now);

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
  base::Result<std::vector<PublishedKey>, std::string> run_fetch() const;

  const Fetch fetch_;
  const Clock::duration interval_;
  const Now now_;

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::vector<PublishedKey>> keys_;  // guarded by mutex_: set once a usable key was found
  bool in_flight_ = false;                         // guarded by mutex_
  std::uint64_t generation_ = 0;                   // guarded by mutex_: completed discoveries
  Clock::time_point last_completed_{};             // guarded by mutex_
};

}  // namespace kiv_server::morsk
