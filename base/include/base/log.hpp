#pragma once
// The logging facade. Every record has a target: the module path of the code
// that logs ("kiv_server::tev", "tevrpc::async_router"). A component holds its
// logger once, in a function that KIV_LOGGER defines:
//
//   inline KIV_LOGGER(router_log, "tevrpc::async_router")  // in a header
//   router_log()->info("[C{}] peer admitted", id);
//
// spdlog carries the records from the call site to whatever the installed
// factory routes them to (the framework in base/log/framework.hpp installs
// one). Until a factory is installed the level is off and records are lost.
//
// Thread-safe: loggers are used from every thread; installing a factory
// re-routes every logger while others log. Never log tokens, passwords or keys.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace base {

using LoggerPtr = std::shared_ptr<spdlog::logger>;

// Returns the logger of `target`, creating it through the installed factory on
// first use. The returned pointer stays valid for the life of the process.
const LoggerPtr& logger(std::string_view target);

// Builds the logger of one target: its sinks and level are what count.
using LoggerFactory = std::function<LoggerPtr(const std::string& target)>;

// Replaces the factory and re-routes every logger made so far (loggers held in
// statics follow the new configuration). Safe while other threads log: each
// logger switches its sinks atomically. A null factory turns logging off.
void set_logger_factory(LoggerFactory factory);

}  // namespace base

// Defines `name()`, which returns the logger of `target`, looked up on its
// first call only. Put `inline` before it in a header, `static` where the
// function is to stay in its file outside an anonymous namespace.
#define KIV_LOGGER(name, target)                                         \
  const ::base::LoggerPtr& name() {                                      \
    static const ::base::LoggerPtr& kiv_logger = ::base::logger(target); \
    return kiv_logger;                                                   \
  }
