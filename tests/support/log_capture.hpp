#pragma once
// LogCapture: routes every log target to a memory sink while alive (logging is
// off again afterwards). Lines read "<target> <level> <text>".

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace support {

class LogCapture {
 public:
  explicit LogCapture(std::size_t capacity = 1024)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
    sink_->set_pattern("%n %l %v");
    base::set_logger_factory([sink = sink_](const std::string& target) {
      auto l = std::make_shared<spdlog::logger>(target, sink);
      l->set_level(spdlog::level::trace);
      return l;
    });
  }
  ~LogCapture() { base::set_logger_factory(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that contain `part`.
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }

  // Every line kept so far, without its line end.
  std::vector<std::string> lines() const {
    auto all = sink_->last_formatted();
    for (auto& l : all) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace support
