// The native entry point: raises the open-file limit to the hard limit, runs
// kiv_server::main on the main thread and turns its outcome into the exit
// status (101 after a fatal stop).

#include <csignal>
#include <exception>
#include <iostream>

#include "base/io_lanes.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "config/config.hpp"
#include "config/fatal_stop.hpp"
#include "config/load.hpp"
#include "entry.hpp"
#include "logging/setup.hpp"
#include "router/router.hpp"
#include "server.hpp"

namespace kiv_server {

namespace {

// How the open-file limit went up and is divided (base::OpenFileShares).
void log_open_files(const base::RaisedLimit& raised) {
  const auto& log = base::logger("kiv_server");
  if (raised.error) {
    log->warn("The open-file limit of {} could not be raised to the hard limit: {}", raised.before, *raised.error);
  }
  const auto shares = base::OpenFileShares::current();
  log->info(
      "Open-file limit {} (raised from {}): {} places for the RPC and REST connections, each listener keeping {} "
      "of them, {} for the rest",
      shares.limit, raised.before, shares.places, shares.floor, shares.reserved);
  if (shares.squeezed()) {
    log->warn(
        "The open-file limit of {} leaves the server's clients (database, Redis, NATS, outside services) {} "
        "descriptors, fewer than the {} they may need: raise the hard limit",
        shares.limit, shares.reserved, shares.needed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything holds a descriptor: every share of them is taken from the raised limit.
  const auto raised = base::raise_open_file_limit();
  std::vector<config::LoadRecord> loader_records;
  config::Config config = config::load_process_config(argc, argv, loader_records);
  logging::setup(config.log_level, config.log_config);
  // What the loader found wrong (a value that does not parse, a setting the
  // mode does not use), now that it can be written.
  for (const auto& r : loader_records) base::logger("kiv_server::config")->log(r.level, "{}", r.text);
  // What the rest of the process holds is kept from the listeners, which are made later.
  base::OpenFileShares::use(descriptor_use(config, base::IoLanes::default_count()));
  log_open_files(raised);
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
