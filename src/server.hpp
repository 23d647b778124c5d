#pragma once
// KivServer: the server object. create() builds every service object on the
// calling thread in a fixed order; start() fills the service cell, then starts
// the server's own RPC peer and the HTTP server on the runtime; stop() stops
// them in that order. Holds the TevServer, the HTTP server and its own
// ServerContext (which holds a copy of the TevServer).
//
// Thread-safety: create, start and stop run on the main thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/open_files.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "http/http_server.hpp"
#include "router/server_link.hpp"
#include "server_context.hpp"
#include "services/service_cell.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server {

// The descriptors the process may hold at once besides its listeners'
// connections, from its configuration: the database pool (a connection to
// each server named, per client), the Redis pools and NATS of a cluster's
// router, the outside services' exchanges (the REST requests' outside-service
// threads and the blocking pool), the web files and logs, and the event loops
// (the connection lanes and the pools). The open-file split reserves them
// (base::OpenFileShares::use).
base::DescriptorUse descriptor_use(const config::Config& config, std::size_t lanes);

// The error of start_services: one variant per service, carrying the debug
// form of the service's own error. Its debug form is the variant's name
// followed by that form in parentheses ("TokenServiceError(PublicKeyIsMissing)").
class ServicesError {
 public:
  enum class Kind { TokenServiceError, EventServiceError, AccountServiceError, TevServiceError };
  ServicesError(Kind kind, std::string cause_debug) : kind_(kind), cause_debug_(std::move(cause_debug)) {}
  Kind kind() const { return kind_; }
  std::string debug() const;

 private:
  Kind kind_;
  std::string cause_debug_;
};

class KivServer {
 public:
  static constexpr std::string_view kNoMorskUrl = "No morsk url supplied in the configurations";
  static constexpr std::string_view kNoExternalUrl = "No external url supplied in the configuration";
  static constexpr std::string_view kNoDatabase = "Cannot start Kiv-Server without a database";
  static constexpr std::string_view kServicesIncomplete =
      "Kiv-Server cannot start without fully initializing its services";

  // Throws FatalStop when the database pool can't be created (within the
  // pool's check-out time-out). `blocking_pool` goes into the ServerContext;
  // `link` is the router host's way in for the server's own peer.
  static base::Result<KivServer, std::string> create(config::Config config,
                                                     std::shared_ptr<boost::asio::thread_pool> blocking_pool,
                                                     router::ServerLink link, http::HttpServerOptions http = {},
                                                     base::PoolSettings database = {});
  // Throws FatalStop when the services can't all be started.
  // The REST listener serves its connections on `lanes` when given (see
  // http::RestListener), and takes their places from `places` when given
  // (the pool the program's listeners share).
  base::Result<void, std::string> start(boost::asio::io_context& runtime,
                                        std::vector<boost::asio::any_io_executor> lanes = {},
                                        std::optional<base::ListenerPlaces> places = std::nullopt);
  // The same on an executor of the runtime.
  base::Result<void, std::string> start(boost::asio::any_io_executor executor,
                                        std::vector<boost::asio::any_io_executor> lanes = {},
                                        std::optional<base::ListenerPlaces> places = std::nullopt);
  // Stops the HTTP server, then the server's peer, then writes the buffered
  // audit events. Database work has kDatabaseStopBudget from the start of the
  // stop; what cannot finish by then is dropped. The HTTP server accepts no
  // more connections and closes its idle ones at once, and its requests in
  // progress have the same budget to answer. Returns the stop's last step, to
  // run once the blocking work has ended: it logs, in one line, how much
  // database work was dropped.
  static std::function<void()> stop(KivServer&& server);
  static constexpr std::chrono::seconds kDatabaseStopBudget{5};

  // Fills `cell` under its exclusive lock, in order: audit events, public
  // then private token key, account service, the TevServer copy.
  static base::Result<void, ServicesError> start_services(services::ServiceCell& cell,
                                                          boost::asio::any_io_executor executor, ServerContext context,
                                                          tev::TevServer tev_server);

  // The RPC interfaces the server's own peer serves, for the router host to
  // register before it accepts any peer.
  static std::vector<tevrpc::TevRpcIfaceDef> server_interfaces() { return tev::server_interfaces(); }

  const ServerContext& context() const { return context_; }
  const http::HttpServer& http_server() const { return http_server_; }

 private:
  KivServer(tev::TevServer tev_server, http::HttpServer http_server, ServerContext context);

  tev::TevServer tev_server_;
  http::HttpServer http_server_;
  ServerContext context_;
};

}  // namespace kiv_server
