// The native entry point: runs kiv_server::main on the main thread and turns
// its outcome into the exit status (101 after a fatal stop).

#include <csignal>
#include <exception>
#include <iostream>

#include "config/config.hpp"
#include "entry.hpp"
#include "config/fatal_stop.hpp"
#include "logging/setup.hpp"
#include "router/router.hpp"
#include "server.hpp"

namespace kiv_server {

int main(int argc, char** argv) {
  config::Config config = config::Config::load(argc, argv);
  logging::setup(config.log_level, config.log_config);
  return run_entry<router::Router, KivServer>(std::move(config));
}

}  // namespace kiv_server

int main(int argc, char** argv) {
  // A peer that closes while the server writes to it (hiredis writes with
  // write()) must give that write its error, not end the process: before any
  // connection is made.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return kiv_server::main(argc, argv);
  } catch (const kiv_server::config::FatalStop& e) {
    std::cerr << e.what() << std::endl;
    return kiv_server::config::kFatalStopStatus;
  } catch (const std::exception& e) {
    std::cerr << "Fatal error: " << e.what() << std::endl;
    return kiv_server::config::kFatalStopStatus;
  }
}
