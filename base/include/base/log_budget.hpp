#pragma once
// LogBudget: the warning and error lines that one source of traffic (a peer's
// connection, the bridge from other routers) may cause: the first kBurst of
// every window, then, at the next line after the window, one line with the
// count of those left out. Cheap; only used on paths that log.
//
// Thread-safe: allow() and settle() from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace base {

class LogBudget {
 public:
  static constexpr int kBurst = 5;
  static constexpr std::chrono::seconds kWindow{5};

  // `log` receives the count lines, each starting with `who`; it must outlive the budget.
  explicit LogBudget(const LoggerPtr& log, std::string who = {}) : log_(log), who_(std::move(who)) {}
  void set_who(std::string who) {
    std::lock_guard lock(mutex_);
    who_ = std::move(who);
  }
  // True when a line may be written now.
  bool allow() {
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t left_out = 0;
    std::string who;
    bool ok = false;
    {
      std::lock_guard lock(mutex_);
      if (now - window_start_ >= kWindow) {
        left_out = suppressed_;
        who = who_;
        suppressed_ = 0;
        used_ = 0;
        window_start_ = now;
      }
      if (used_ < kBurst) {
        ++used_;
        ok = true;
      } else {
        ++suppressed_;
      }
    }
    if (left_out > 0) log_->warn("{}{} similar log lines left out", who, left_out);
    return ok;
  }
  // Writes the count of lines left out, if any (at the source's end).
  void settle() {
    std::uint64_t left_out = 0;
    std::string who;
    {
      std::lock_guard lock(mutex_);
      left_out = suppressed_;
      suppressed_ = 0;
      who = who_;
    }
    if (left_out > 0) log_->warn("{}{} similar log lines left out", who, left_out);
  }

 private:
  const LoggerPtr& log_;
  std::mutex mutex_;
  std::string who_;                                     // guarded by mutex_
  std::chrono::steady_clock::time_point window_start_;  // guarded by mutex_
  int used_ = 0;                                        // guarded by mutex_
  std::uint64_t suppressed_ = 0;                        // guarded by mutex_
};

}  // namespace base
