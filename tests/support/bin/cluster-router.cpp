// cluster-router LISTENER_URL REDIS_HOST NATS_HOST NATS_USER NATS_PASSWORD
//
// Runs one router host of a cluster (the program's router, with its Redis
// cache and its NATS bridge, without the rest of the server) on
// LISTENER_URL, so that a test or a measurement can see one router's process
// alone (its resident memory, its log). Prints one line ("ready router_id=N")
// once it accepts peers, and runs until SIGTERM or SIGINT. With
// CLUSTER_ROUTER_LOG=FILE the log goes to FILE at info level, as the
// program's does by default; else it is off. CLUSTER_ROUTER_LIVENESS=TTL/REFRESH
// (milliseconds) sets the router's lease on its id; CLUSTER_ROUTER_ID=N has
// it reserve that id rather than draw one.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "router/router.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: cluster-router LISTENER_URL REDIS_HOST NATS_HOST NATS_USER NATS_PASSWORD\n");
    return 2;
  }
  if (const char* file = std::getenv("CLUSTER_ROUTER_LOG")) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    base::set_logger_factory([sink](const std::string& target) {
      auto l = std::make_shared<spdlog::logger>(target, sink);
      l->set_level(spdlog::level::info);
      return l;
    });
  }
  auto config = support::server_config();
  config.mode = kiv_server::config::StartupMode::Cloud;
  config.kiv_router.listener_url = argv[1];
  config.kiv_router.redis_host = argv[2];
  config.kiv_router.nats_host = argv[3];
  config.kiv_router.nats_username = argv[4];
  config.kiv_router.nats_password = argv[5];

  // The router cache pool has the program's four threads.
  support::TestRuntime rt({.threads = 4, .blocking_threads = 4});
  kiv_server::router::RouterHostOptions options;
  if (const char* liveness = std::getenv("CLUSTER_ROUTER_LIVENESS")) {
    const std::string text = liveness;
    const auto slash = text.find('/');
    options.liveness_ttl = std::chrono::milliseconds(std::stol(text.substr(0, slash)));
    if (slash != std::string::npos)
      options.liveness_refresh = std::chrono::milliseconds(std::stol(text.substr(slash + 1)));
  }
  if (const char* id = std::getenv("CLUSTER_ROUTER_ID")) options.router_id = static_cast<std::uint16_t>(std::stoul(id));
  auto router = kiv_server::router::Router::create(config, rt.executor(), rt.pool(), options);
  if (!router) {
    std::fprintf(stderr, "cluster-router: %s\n", router.error().c_str());
    return 1;
  }
  if (auto ran = router->run(); !ran) {
    std::fprintf(stderr, "cluster-router: %s\n", ran.error().c_str());
    return 1;
  }
  std::cout << "ready router_id=" << router->router_id() << std::endl;

  boost::asio::io_context signals_ctx;
  boost::asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([](const auto&, int) {});
  signals_ctx.run();
  kiv_server::router::Router::stop(std::move(*router));
  rt.stop();
  return 0;
}
