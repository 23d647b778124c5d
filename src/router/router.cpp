#include "router/router.hpp"

#include "base/quoted.hpp"

namespace kiv_server::router {

Router::Router(config::Config config, config::Config handshake_config, boost::asio::any_io_executor executor,
               std::shared_ptr<boost::asio::thread_pool> blocking_pool)
    : config_(std::move(config)),
      handshake_config_(std::move(handshake_config)),
      executor_(std::move(executor)),
      blocking_pool_(std::move(blocking_pool)),
      state_(std::make_unique<State>()) {}

base::Result<Router, std::string> Router::create(config::Config config, boost::asio::any_io_executor executor,
                                                 std::shared_ptr<boost::asio::thread_pool> blocking_pool) {
  const auto& r = config.kiv_router;
  const bool cluster = config.mode == config::StartupMode::Cloud;
  if (cluster && !r.redis_host) return base::Unexpected(std::string(kNoRedis));
  auto failed = [](std::string_view cause) {
    return base::Unexpected(std::string(kConfigurationFailed) + base::quoted(cause));
  };
  if (cluster) {
    if (!r.nats_host || !r.nats_username || !r.nats_password) return failed(kNoNats);
    // The shared router cache and the NATS bridge of a cluster come with the
    // cache library and the bridge; without them a cluster router can't be set up.
    return failed("Connection error: the Redis router cache is not available in this build");
  }
  config::Config handshake = config;
  return Router(std::move(config), std::move(handshake), std::move(executor), std::move(blocking_pool));
}

base::Result<void, std::string> Router::run() {
  if (state_->ran) return base::Unexpected(std::string(kRunTwice));
  state_->ran = true;
  return base::Unexpected(std::string(kSpawnFailed) + "the RPC router is not available in this build");
}

void Router::stop(Router&& router) {
  Router released = std::move(router);
  (void)released;
}

}  // namespace kiv_server::router
