/*
 * Keeps one key set and refreshes it on a single worker thread. A caller looks in the cache under
 * the mutex; when that does not serve and a discovery is due, start_locked() posts discover(),
 * which fetches, stores a usable set, wakes blocked callers and then runs the queued callbacks.
 * `in_flight_` keeps a second discovery from starting beside the first, and `generation_` tells a
 * waiter that the one it waited for has ended.
 */
#include "morsk/key_discovery.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>

#include "base/log.hpp"

namespace kiv_server::morsk {
namespace key_discovery_detail {

KIV_LOGGER(log, "kiv_server::morsk_client")

// The key for `kid`: matched by id when the set's keys carry ids, else the
// first key as published.
std::optional<std::string> pick(const std::vector<PublishedKey>& keys, std::optional<std::string_view> kid) {
  bool ids = std::any_of(keys.begin(), keys.end(), [](const PublishedKey& k) { return k.kid.has_value(); });
  if (kid && ids) {
    for (const auto& k : keys) {
      if (k.kid && *k.kid == *kid) return k.pem;
    }
    // No fallback to the first key here: an unknown id must give nothing, so that the caller goes
    // on to a new discovery.
    return std::nullopt;
  }
  if (keys.empty()) return std::nullopt;
  return keys.front().pem;
}

bool usable(const std::vector<PublishedKey>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const PublishedKey& k) { return k.pem.has_value(); });
}

}  // namespace key_discovery_detail

base::Result<std::vector<PublishedKey>, MorskError> KeyDiscovery::run_fetch(Clock::time_point deadline) const {
  try {
    return fetch_(deadline);
  } catch (const std::exception& e) {  // never leave the discovery marked in flight
    return base::Unexpected(MorskError::internal(e.what()));
  }
}

KeyDiscovery::KeyDiscovery(Fetch fetch, Clock::duration rediscovery_interval, Now now, Clock::duration wait_limit)
    : fetch_(std::move(fetch)), interval_(rediscovery_interval), now_(std::move(now)), wait_limit_(wait_limit) {}

KeyDiscovery::~KeyDiscovery() { worker_.join(); }

void KeyDiscovery::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  // Joined with the mutex released: discover() needs it to finish, and holding it here would
  // deadlock.
  worker_.join();
}

std::optional<std::string> KeyDiscovery::pick_locked(std::optional<std::string_view> kid) const {
  return keys_ ? key_discovery_detail::pick(*keys_, kid) : std::nullopt;
}

bool KeyDiscovery::due_locked() const {
  if (in_flight_ || shut_down_) return false;
  // Without a usable key every caller may try; a cached set is asked again
  // only once per interval.
  return !keys_ || now_() - last_completed_ >= interval_;
}

// The caller has checked that none is in flight. The flag is set before the lock goes, so the next
// caller joins this discovery.
void KeyDiscovery::start_locked() {
  in_flight_ = true;
  // Taken from the real clock, not from `now_`, because wait_locked() waits on it; `now_` serves
  // only to measure the interval.
  in_flight_deadline_ = Clock::now() + wait_limit_;
  boost::asio::post(worker_, [this, deadline = in_flight_deadline_] { discover(deadline); });
}

void KeyDiscovery::discover(Clock::time_point deadline) {
  auto outcome = run_fetch(deadline);  // HTTP requests: no lock held
  if (!outcome) key_discovery_detail::log()->error("Unexpected error while fetching public key: {}", outcome.error());
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    // A failed or unusable outcome leaves the cached set in place. The completion time below moves
    // on all the same, so with a set cached at a 30 s interval, a failure at 100 s allows the next
    // try at 130 s.
    if (outcome && key_discovery_detail::usable(*outcome)) keys_ = std::move(*outcome);
    in_flight_ = false;
    ++generation_;
    last_completed_ = now_();
    // Taken out under the lock and called after it, so a callback may call back into this object.
    ready.swap(waiting_);
  }
  done_.notify_all();
  for (auto& r : ready) r();
}

std::optional<std::string> KeyDiscovery::cached(std::optional<std::string_view> kid) const {
  std::lock_guard lock(mutex_);
  return pick_locked(kid);
}

KeyDiscovery::Readiness KeyDiscovery::readiness(std::optional<std::string_view> kid) const {
  std::lock_guard lock(mutex_);
  if (pick_locked(kid)) return Readiness::Known;
  return in_flight_ || due_locked() ? Readiness::Discovering : Readiness::Unknown;
}

void KeyDiscovery::when_ready(std::optional<std::string_view> kid, std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (!pick_locked(kid) && (in_flight_ || due_locked())) {
      if (!in_flight_) start_locked();
      // Queued under the same lock as the start, so discover() cannot collect the callbacks before
      // this one is in.
      waiting_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

std::optional<std::string> KeyDiscovery::after_failure(std::optional<std::string_view> kid,
                                                       std::string_view failed_pem) {
  std::lock_guard lock(mutex_);
  auto found = pick_locked(kid);
  if (found && *found != failed_pem) return found;
  if (due_locked()) start_locked();
  return std::nullopt;
}

bool KeyDiscovery::wait_locked(std::unique_lock<std::mutex>& lock) {
  // The count is compared instead of `in_flight_`, which may be true again for a later discovery
  // by the time this thread wakes.
  const auto seen = generation_;
  return done_.wait_until(lock, in_flight_deadline_, [&] { return generation_ != seen; });
}

std::optional<std::string> KeyDiscovery::wait_for_key(std::optional<std::string_view> kid,
                                                      std::optional<std::string_view> failed_pem) {
  std::unique_lock lock(mutex_);
  // The cached key, unless it is the one that just failed; used before and after the wait.
  auto fresh = [&]() -> std::optional<std::string> {
    auto found = pick_locked(kid);
    if (found && failed_pem && *found == *failed_pem) return std::nullopt;
    return found;
  };
  if (auto found = fresh()) return found;
  // A failed signature asks again only once per interval, also without a cached set.
  if (!in_flight_ && !(failed_pem ? keys_ && now_() - last_completed_ >= interval_ : due_locked())) {
    return std::nullopt;
  }
  if (!in_flight_) start_locked();
  if (!wait_locked(lock)) return std::nullopt;
  // Looks again whatever the outcome was: if the set still holds the failed key, the answer is
  // nothing.
  return fresh();
}

std::optional<std::string> KeyDiscovery::key_for(std::optional<std::string_view> kid) {
  return wait_for_key(kid, std::nullopt);
}

std::optional<std::string> KeyDiscovery::key_after_failure(std::optional<std::string_view> kid,
                                                           std::string_view failed_pem) {
  return wait_for_key(kid, failed_pem);
}

std::uint64_t KeyDiscovery::discoveries() const {
  std::lock_guard lock(mutex_);
  // With two completed and one in flight this gives 3.
  return generation_ + (in_flight_ ? 1 : 0);
}

}  // namespace kiv_server::morsk
