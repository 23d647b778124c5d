#pragma once
// OutageLog: how the pool reports a database it cannot reach, in a few lines
// however many callers fail. The first failure logs the start of the outage
// (error, with the driver's text); while it lasts, at most one line per
// period (warning) gives the failures since the line before and the latest
// text; the first success after it logs its end (info) with its length and
// the failures in all. Only an attempt begun after the outage started can end
// it: one already under way when the database went away may still succeed.
//
// Thread-safety: any thread. success() is one atomic load while nothing is
// down (it runs on every check-out).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace kiv_server::db {

class OutageLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultPeriod{10};

  explicit OutageLog(Clock::duration period = kDefaultPeriod) : period_(period) {}

  // A failed connection attempt or check, with the driver's text.
  void failure(const std::string& text, Clock::time_point now = Clock::now());
  // A connection opened or checked by an attempt begun at `begun`. One begun
  // before the current outage started tells nothing of the database now and
  // leaves the outage on.
  void success(Clock::time_point begun, Clock::time_point now = Clock::now());

 private:
  const Clock::duration period_;
  std::atomic<bool> down_{false};
  std::mutex mutex_;
  Clock::time_point started_;    // the outage's first failure; guarded by mutex_
  Clock::time_point last_line_;  // guarded by mutex_
  std::size_t since_line_ = 0;   // guarded by mutex_
  std::size_t total_ = 0;        // guarded by mutex_
};

}  // namespace kiv_server::db
