#pragma once
// Capturing log records in tests: MemoryAppender keeps "LEVEL target message"
// for each record; LogCapture installs it for one target (and the targets
// below it) at every level, and turns logging off again when it goes.
// Header-only. Logging is process-wide: one LogCapture at a time.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace test_support {

class MemoryAppender final : public base::log::Appender {
 public:
  base::Result<void, base::log::Error> append(const base::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {} {}", base::log::level_name(r.level), r.target, r.message));
    return {};
  }
  void flush() override {}
  std::string debug() const override { return "MemoryAppender"; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  explicit LogCapture(std::string target) : appender_(std::make_shared<MemoryAppender>()) {
    auto entry = std::make_shared<base::log::AppenderEntry>();
    entry->name = "capture";
    entry->appender = appender_;
    base::log::Configuration config;
    config.appenders.push_back(std::move(entry));
    config.loggers.push_back({std::move(target), base::log::LevelFilter::Trace, {"capture"}, false});
    base::log::install(std::move(config));
  }
  ~LogCapture() { base::log::install(base::log::Configuration{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() { return appender_->lines(); }
  void clear() { appender_->clear(); }

 private:
  std::shared_ptr<MemoryAppender> appender_;
};

}  // namespace test_support
