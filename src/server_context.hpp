#pragma once
// ServerContext: the server-wide record that KivServer builds once from the
// Config and hands by value to every route handler, middleware, RPC procedure
// and background service. Copying it duplicates every text and parsed URL and
// shares every object with state (PKI clients, HTTP connection state, caches,
// database pool and repositories, RPC peer state, the pool for blocking work)
// through reference-counted handles, so all copies reach the same services.
//
// Thread-safety: each holder owns its copy; copies may be made and dropped on
// any thread. The shared objects guard their own state.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "analytics/keen_client.hpp"
#include "base/owned_copy.hpp"
#include "config/config.hpp"
#include "db/repositories.hpp"
#include "morsk/morsk_client.hpp"
#include "varnu/varnu_client.hpp"
#include "webrtc/ryl_client.hpp"
#include "webrtc/webrtc_provider.hpp"

namespace kiv_server {

namespace tev {
class TevServer;
}

struct ServerContext {
  config::Config config;
  std::shared_ptr<const std::optional<varnu::VarnuClient>> async_varnu_client;
  std::shared_ptr<const std::optional<varnu::SyncVarnuClient>> varnu_client;
  webrtc::RylClient ryl_client;
  morsk::MorskClient morsk_client;
  std::optional<analytics::KeenClient> analytics_client;
  webrtc::WebrtcProvider webrtc_provider;
  std::string public_ice_servers_json;
  db::Repositories repositories;
  // The one pool for blocking work (database, directory, files): reached
  // through base::run_blocking, never from a runtime thread directly. The
  // entry owns its life (stopped after the services).
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  // A copy of the server's own RPC peer; absent in every copy taken before it
  // existed, so nesting never goes deeper than one level. Copied with the
  // context: a new TevServer sharing the peer state.
  base::OwnedCopy<tev::TevServer> tev_server;

  ServerContext(config::Config config, std::shared_ptr<const std::optional<varnu::VarnuClient>> async_varnu_client,
                std::shared_ptr<const std::optional<varnu::SyncVarnuClient>> varnu_client, webrtc::RylClient ryl_client,
                morsk::MorskClient morsk_client, std::optional<analytics::KeenClient> analytics_client,
                webrtc::WebrtcProvider webrtc_provider, std::string public_ice_servers_json,
                db::Repositories repositories, std::shared_ptr<boost::asio::thread_pool> blocking_pool);

  // The copy: member by member, the TevServer copied into a new owned one.
  ServerContext(const ServerContext& other);
  ServerContext& operator=(const ServerContext& other);
  ServerContext(ServerContext&&) noexcept;
  ServerContext& operator=(ServerContext&&) noexcept;
  ~ServerContext();

  ServerContext clone() const { return *this; }
};

}  // namespace kiv_server
