#include "morsk/key_discovery.hpp"

#include <algorithm>
#include <exception>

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

std::optional<std::string> KeyDiscovery::key_for(std::optional<std::string_view> kid) {
  return lookup(kid, std::nullopt);
}

std::optional<std::string> KeyDiscovery::key_after_failure(std::optional<std::string_view> kid,
                                                           std::string_view failed_pem) {
  return lookup(kid, failed_pem);
}

std::uint64_t KeyDiscovery::discoveries() const {
  std::lock_guard lock(mutex_);
  return generation_ + (in_flight_ ? 1 : 0);
}

std::optional<std::string> KeyDiscovery::lookup(std::optional<std::string_view> kid,
                                                std::optional<std::string_view> failed_pem) {
  using key_discovery_detail::pick;
  std::unique_lock lock(mutex_);
  // Set once this caller has seen a discovery complete (its own or a shared
  // one): it then takes what the cache holds and starts no further one.
  bool settled = false;
  for (;;) {
    std::optional<std::string> found;
    if (keys_) found = pick(*keys_, kid);
    const bool stale = found && failed_pem && *found == *failed_pem;
    if (found && !stale) return found;
    if (settled) return std::nullopt;
    // A cached set is asked again only once per interval.
    if (keys_ && now_() - last_completed_ < interval_) return std::nullopt;
    if (in_flight_) {
      // Wait for the discovery in flight, no longer than it may take.
      const auto seen = generation_;
      if (!done_.wait_until(lock, in_flight_deadline_, [&] { return generation_ != seen; })) return std::nullopt;
      settled = true;
      continue;
    }
    in_flight_ = true;
    in_flight_deadline_ = Clock::now() + wait_limit_;
    const auto deadline = in_flight_deadline_;
    lock.unlock();
    auto outcome = run_fetch(deadline);  // HTTP requests: no lock held
    if (!outcome) key_discovery_detail::log()->error("Unexpected error while fetching public key: {}", outcome.error());
    lock.lock();
    if (outcome && key_discovery_detail::usable(*outcome)) keys_ = std::move(*outcome);
    in_flight_ = false;
    ++generation_;
    last_completed_ = now_();
    done_.notify_all();
    settled = true;
  }
}

}  // namespace kiv_server::morsk
