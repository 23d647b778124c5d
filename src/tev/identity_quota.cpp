#include "tev/identity_quota.hpp"

#include <algorithm>

namespace kiv_server::tev {

IdentityQuota::IdentityQuota(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), tokens_(limits.burst), filled_at_(now_()), next_sweep_(filled_at_) {}

void IdentityQuota::refill(Clock::time_point now) {
  if (now <= filled_at_) return;
  const double seconds = std::chrono::duration<double>(now - filled_at_).count();
  tokens_ = std::min(limits_.burst, tokens_ + seconds * limits_.per_second);
  filled_at_ = now;
}

bool IdentityQuota::take(std::uint32_t caller) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  refill(now);
  // Shares whose window has passed go (looked for once a minute): the map
  // never outgrows what the bucket gives out in a window.
  if (now >= next_sweep_) {
    std::erase_if(callers_, [&](const auto& e) { return now - e.second.since >= limits_.caller_window; });
    next_sweep_ = now + std::chrono::minutes(1);
  }
  auto it = callers_.find(caller);
  if (it != callers_.end() && now - it->second.since >= limits_.caller_window) it->second = Share{0, now};
  if (it != callers_.end() && it->second.taken >= limits_.per_caller) return false;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  if (it == callers_.end()) it = callers_.emplace(caller, Share{0, now}).first;
  ++it->second.taken;
  return true;
}

void IdentityQuota::give_back(std::uint32_t caller) {
  std::lock_guard lock(mutex_);
  tokens_ = std::min(limits_.burst, tokens_ + 1.0);
  auto it = callers_.find(caller);
  if (it == callers_.end()) return;
  if (--it->second.taken == 0) callers_.erase(it);
}

void IdentityQuota::forget(std::uint32_t caller) {
  std::lock_guard lock(mutex_);
  callers_.erase(caller);
}

}  // namespace kiv_server::tev
