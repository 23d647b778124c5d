#include "server_context.hpp"

#include "tev/tev_server.hpp"

namespace kiv_server {

ServerContext::ServerContext(config::Config config,
                             std::shared_ptr<const std::optional<varnu::VarnuClient>> async_varnu_client,
                             std::shared_ptr<const std::optional<varnu::SyncVarnuClient>> varnu_client,
                             services::ryl::RylClient ryl_client, morsk::MorskClient morsk_client,
                             std::optional<analytics::KeenClient> analytics_client,
                             services::webrtc::WebrtcProvider webrtc_provider, std::string public_ice_servers_json,
                             db::Repositories repositories,
                             std::shared_ptr<boost::asio::thread_pool> blocking_pool)
    : config(std::move(config)),
      async_varnu_client(std::move(async_varnu_client)),
      varnu_client(std::move(varnu_client)),
      ryl_client(std::move(ryl_client)),
      morsk_client(std::move(morsk_client)),
      analytics_client(std::move(analytics_client)),
      webrtc_provider(std::move(webrtc_provider)),
      public_ice_servers_json(std::move(public_ice_servers_json)),
      repositories(std::move(repositories)),
      blocking_pool(std::move(blocking_pool)) {}

ServerContext::ServerContext(const ServerContext& other)
    : config(other.config),
      async_varnu_client(other.async_varnu_client),
      varnu_client(other.varnu_client),
      ryl_client(other.ryl_client),
      morsk_client(other.morsk_client),
      analytics_client(other.analytics_client),
      webrtc_provider(other.webrtc_provider),
      public_ice_servers_json(other.public_ice_servers_json),
      repositories(other.repositories),
      blocking_pool(other.blocking_pool),
      tev_server(other.tev_server ? std::make_unique<tev::TevServer>(*other.tev_server) : nullptr) {}

ServerContext& ServerContext::operator=(const ServerContext& other) {
  if (this != &other) *this = ServerContext(other);
  return *this;
}

ServerContext::ServerContext(ServerContext&&) noexcept = default;
ServerContext& ServerContext::operator=(ServerContext&&) noexcept = default;
ServerContext::~ServerContext() = default;

}  // namespace kiv_server
