#include "db/outage_log.hpp"

#include "db/log.hpp"

namespace kiv_server::db {
namespace {

long long outage_seconds(OutageLog::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void OutageLog::failure(const std::string& text, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!down_.exchange(true)) {
    started_ = last_line_ = now;
    since_line_ = 0;
    total_ = 1;
    db_log()->error("Database connection failed: {}", text);
    return;
  }
  ++total_;
  ++since_line_;
  if (now - last_line_ < period_) return;
  db_log()->warn("Database still unreachable after {} s: {} failed connections since the last report; last: {}",
                 outage_seconds(now - started_), since_line_, text);
  last_line_ = now;
  since_line_ = 0;
}

void OutageLog::success(Clock::time_point begun, Clock::time_point now) {
  if (!down_.load()) return;
  std::lock_guard lock(mutex_);
  if (!down_.load() || begun < started_) return;
  down_.store(false);
  db_log()->info("Database connection restored after {} s ({} failed connections)", outage_seconds(now - started_),
                 total_);
}

}  // namespace kiv_server::db
