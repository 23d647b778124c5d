// The native entry point: runs kiv_server::main on the main thread and turns
// its outcome into the exit status (101 after a fatal stop).

#include <exception>
#include <iostream>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "config/config.hpp"
#include "entry.hpp"
#include "fatal_stop.hpp"
#include "router/router.hpp"
#include "server.hpp"

namespace kiv_server {

namespace {

// Console logging at the configured level.
void set_up_logging(const config::Config& config) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %^%l%$ %n - %v");
  const auto level = config.log_level;
  base::set_logger_factory([sink, level](const std::string& target) {
    auto l = std::make_shared<spdlog::logger>(target, sink);
    l->set_level(level);
    l->flush_on(spdlog::level::trace);
    return l;
  });
}

}  // namespace

int main(int argc, char** argv) {
  config::Config config = config::Config::load(argc, argv);
  set_up_logging(config);
  return run_entry<router::Router, KivServer>(std::move(config));
}

}  // namespace kiv_server

int main(int argc, char** argv) {
  try {
    return kiv_server::main(argc, argv);
  } catch (const kiv_server::FatalStop& e) {
    std::cerr << e.what() << std::endl;
    return kiv_server::kFatalStopStatus;
  } catch (const std::exception& e) {
    std::cerr << "Fatal error: " << e.what() << std::endl;
    return kiv_server::kFatalStopStatus;
  }
}
