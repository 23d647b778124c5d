/*
 * Limits new identities with a count per caller and token buckets per source and for all callers.
 * take checks all three before it deducts from them, so a refusal uses up nothing, and give_back
 * reverses a successful take. Expired shares and full buckets are removed by a sweep that runs
 * inside take.
 */
#include "tev/identity_quota.hpp"

#include <algorithm>
#include <iterator>

#include "base/source.hpp"

namespace kiv_server::tev {

namespace {

// The bucket's key: the caller's source (its IPv4 address, or its IPv6 /64),
// so that the hosts of one IPv6 network draw on one bucket; empty when the
// address is not known.
std::string source_key(const std::string& address) { return base::Source::parse(address).to_string(); }

}  // namespace

void IdentityQuota::Bucket::refill(Clock::time_point now, double burst, double per_second) {
  // take reads the clock before it locks, so a thread may arrive with an older time than the last
  // refill; the bucket then stays as it is. Otherwise fractions are kept: 10 tokens after 25 s at
  // 0.1 per second become 12.5.
  if (now <= filled_at) return;
  const double seconds = std::chrono::duration<double>(now - filled_at).count();
  tokens = std::min(burst, tokens + seconds * per_second);
  filled_at = now;
}

IdentityQuota::IdentityQuota(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), all_{limits.burst, now_()}, next_sweep_(all_.filled_at) {}

void IdentityQuota::sweep(Clock::time_point now) {
  // Looked for once a minute: shares whose window has passed, and addresses
  // whose bucket is full again, go.
  if (now < next_sweep_) return;
  std::erase_if(callers_, [&](const auto& e) { return now - e.second.since >= limits_.caller_window; });
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    it->second.refill(now, limits_.address_burst, limits_.address_per_second);
    // A full bucket can go because take creates a missing one full.
    it = it->second.tokens >= limits_.address_burst ? addresses_.erase(it) : std::next(it);
  }
  next_sweep_ = now + std::chrono::minutes(1);
}

bool IdentityQuota::take(std::uint32_t caller, const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  all_.refill(now, limits_.burst, limits_.per_second);
  // Must run before the lookup below, as it may erase the entry the iterator would point to.
  sweep(now);
  auto it = callers_.find(caller);
  // The window starts with the caller's first take and does not slide. The sweep runs only once a
  // minute, so an expired share can still be here and is restarted.
  if (it != callers_.end() && now - it->second.since >= limits_.caller_window) it->second = Share{0, now};
  if (it != callers_.end() && it->second.taken >= limits_.per_caller) return false;
  if (all_.tokens < 1.0) return false;
  Bucket* from = nullptr;
  if (const auto source = source_key(address); !source.empty()) {
    from = &addresses_.try_emplace(source, Bucket{limits_.address_burst, now}).first->second;
    from->refill(now, limits_.address_burst, limits_.address_per_second);
    if (from->tokens < 1.0) return false;
    from->tokens -= 1.0;
  }
  all_.tokens -= 1.0;
  if (it == callers_.end()) it = callers_.emplace(caller, Share{0, now}).first;
  ++it->second.taken;
  return true;
}

void IdentityQuota::give_back(std::uint32_t caller, const std::string& address) {
  std::lock_guard lock(mutex_);
  all_.tokens = std::min(limits_.burst, all_.tokens + 1.0);
  // A missing bucket was swept because it was full, so there is nothing to return to it.
  if (auto a = addresses_.find(source_key(address)); a != addresses_.end()) {
    a->second.tokens = std::min(limits_.address_burst, a->second.tokens + 1.0);
  }
  auto it = callers_.find(caller);
  // The share may be gone already, through forget or the sweep.
  if (it == callers_.end()) return;
  if (--it->second.taken == 0) callers_.erase(it);
}

void IdentityQuota::forget(std::uint32_t caller) {
  std::lock_guard lock(mutex_);
  // The source's bucket stays as it is, so reconnecting does not renew that allowance.
  callers_.erase(caller);
}

}  // namespace kiv_server::tev
