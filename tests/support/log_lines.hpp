#pragma once
// LogLines: a log appender that keeps "LEVEL target message" of each record,
// for tests of log texts. capture_logs() installs one as the only appender.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace support {

class LogLines final : public base::log::Appender {
 public:
  base::Result<void, base::log::Error> append(const base::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {} {}", base::log::level_name(r.level), r.target, r.message));
    return {};
  }
  void flush() override {}
  std::string debug() const override { return "LogLines"; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a configuration whose root logger writes records at `level` and
// above to a new LogLines only, and returns it.
inline std::shared_ptr<LogLines> capture_logs(base::log::LevelFilter level = base::log::LevelFilter::Warn) {
  auto lines = std::make_shared<LogLines>();
  base::log::Configuration c;
  auto e = std::make_shared<base::log::AppenderEntry>();
  e->name = "lines";
  e->appender = lines;
  c.appenders.push_back(e);
  c.root_level = level;
  c.root_appenders = {"lines"};
  base::log::install(std::move(c));
  return lines;
}

}  // namespace support
