#pragma once
// The logging facade. Every record has a target: the module path of the code
// that logs ("kiv_server::tev", "tevrpc::async_router"). A component holds its
// logger once:
//
//   static const auto& log = base::logger("tevrpc::async_router");
//   log->info("[C{}] peer admitted", id);
//
// The logging set-up decides, per target, the level and where records go (it
// installs a LoggerFactory); until then records go to the console at info.
// Thread-safe. Never log tokens, passwords or keys.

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

// Builds the logger of one target. Installed by the logging set-up.
using LoggerFactory = std::function<LoggerPtr(const std::string& target)>;

// Replaces the factory and rebuilds the sinks and level of every logger made so
// far, so that loggers held in statics follow the new configuration.
void set_logger_factory(LoggerFactory factory);

}  // namespace base
