/*
 * Refuses intervals a timer cannot take, with an error text that names the setting.
 */
#include "config/duration.hpp"

#include <fmt/format.h>

namespace kiv_server::config {

base::Result<void, std::string> check_interval(std::string_view setting, const Duration& interval) {
  if (interval.is_zero()) {
    return base::Unexpected(fmt::format("Invalid {}: the interval must be greater than zero", setting));
  }
  // At exactly kMaxIntervalSecs a single extra nanosecond is refused, so the limit itself still
  // passes.
  if (interval.secs > kMaxIntervalSecs || (interval.secs == kMaxIntervalSecs && interval.nanos > 0)) {
    return base::Unexpected(
        fmt::format("Invalid {}: the interval is longer than {} seconds", setting, kMaxIntervalSecs));
  }
  return {};
}

}  // namespace kiv_server::config
