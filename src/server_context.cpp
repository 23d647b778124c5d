/*
 * Builds the context by moving each argument into its member, and defines its copying and moving.
 * The constructor does not take the TevServer: KivServer::create sets tev_server afterwards,
 * because TevServer::create itself needs a context.
 */
#include "server_context.hpp"

namespace kiv_server {

// The parameters share the members' names, so inside the initializers a name means the parameter;
// a constructor body reading one would see a moved-from value.
ServerContext::ServerContext(config::Config config,
                             std::shared_ptr<const std::optional<varnu::VarnuClient>> async_varnu_client,
                             std::shared_ptr<const std::optional<varnu::SyncVarnuClient>> varnu_client,
                             webrtc::RylClient ryl_client, morsk::MorskClient morsk_client,
                             std::optional<analytics::KeenClient> analytics_client,
                             webrtc::WebrtcProvider webrtc_provider, std::string public_ice_servers_json,
                             db::Repositories repositories, std::shared_ptr<boost::asio::thread_pool> blocking_pool)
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

// Memberwise: copies share what the shared pointers hold, such as the blocking pool.
ServerContext::ServerContext(const ServerContext& other) = default;
ServerContext& ServerContext::operator=(const ServerContext& other) = default;
// Declared noexcept whatever the members do: one whose move throws would end the process.
ServerContext::ServerContext(ServerContext&&) noexcept = default;
ServerContext& ServerContext::operator=(ServerContext&&) noexcept = default;
ServerContext::~ServerContext() = default;

}  // namespace kiv_server
