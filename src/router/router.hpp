#pragma once
// Router: the router host. create() configures it on the calling thread (the
// router cache, memory in OnPrem mode or Redis in a Cloud cluster, and the
// NATS bridge of a cluster); run() spawns the RPC router on the runtime;
// stop() signals it to stop. The RPC router itself is not available in this
// build yet: run() fails with a clear error and nothing listens.
//
// Thread-safety: create, run and stop are called from the main thread.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "config/config.hpp"
#include "router/server_link.hpp"

namespace kiv_server::router {

class Router {
 public:
  static constexpr std::string_view kNoRedis = "Cannot configure router. Redis informations are needed in cluster mode";
  static constexpr std::string_view kNoNats = "Cannot configure router. Nats informations are needed in cluster mode";
  static constexpr std::string_view kConfigurationFailed = "An error occurred during configuration: ";
  static constexpr std::string_view kRunTwice = "Funtion run can't be called twice.";
  static constexpr std::string_view kSpawnFailed = "Failed to spawn router: ";

  // `blocking_pool` is the program's pool for blocking work; the RPC router
  // runs its cache calls there (RouterOptions::cache_pool).
  static base::Result<Router, std::string> create(config::Config config, boost::asio::any_io_executor executor,
                                                  std::shared_ptr<boost::asio::thread_pool> blocking_pool);
  base::Result<void, std::string> run();
  static void stop(Router&& router);

  // The server's own peer's way in (see ServerLink); copies share one link.
  const ServerLink& server_link() const { return server_link_; }

 private:
  struct State {
    bool ran = false;
  };
  Router(config::Config config, config::Config handshake_config, boost::asio::any_io_executor executor,
         std::shared_ptr<boost::asio::thread_pool> blocking_pool);

  config::Config config_;            // the host's own copy
  config::Config handshake_config_;  // the copy inside the HTTP handshake check
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::thread_pool> blocking_pool_;
  std::unique_ptr<State> state_;
  ServerLink server_link_;
};

}  // namespace kiv_server::router
