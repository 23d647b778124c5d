#pragma once
// Duration: a time span of whole seconds and nanoseconds, as the configuration
// writes it. A plain value; safe to copy between threads.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kiv_server::config {

struct Duration {
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below kNanosPerSec once normalised

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }
  // Saturates at the largest span instead of wrapping; check_interval refuses
  // such a span as too long.
  static constexpr Duration from_minutes(std::uint64_t min) {
    constexpr std::uint64_t kMax = UINT64_MAX / 60;
    return Duration{min > kMax ? UINT64_MAX : min * 60, 0};
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  // The span as a chrono duration. Only for spans that check_interval
  // accepted (they fit in std::chrono::nanoseconds with room to add to a
  // clock's now()).
  constexpr std::chrono::nanoseconds to_chrono() const {
    return std::chrono::seconds(static_cast<std::int64_t>(secs)) + std::chrono::nanoseconds(nanos);
  }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

// The longest interval a timer can be set to: half of what
// std::chrono::nanoseconds holds, so that now() + interval cannot overflow.
inline constexpr std::uint64_t kMaxIntervalSecs =
    static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 2 / Duration::kNanosPerSec);

// Checks an interval that a timer will be set to: zero is refused, and so is a
// span longer than kMaxIntervalSecs (a count of minutes that overflowed when
// turned into seconds saturates and is refused here too). The error text names
// `setting`, e.g. "Invalid ldap.sync_interval: the interval must be greater
// than zero".
base::Result<void, std::string> check_interval(std::string_view setting, const Duration& interval);

}  // namespace kiv_server::config
