#pragma once
// KivServer: the server object. create() builds every service object on the
// calling thread in a fixed order; start() fills the service cell, then starts
// the server's own RPC peer and the HTTP server on the runtime; stop() stops
// them in that order. Holds the TevServer, the HTTP server and its own
// ServerContext (which holds a copy of the TevServer).
//
// Thread-safety: create, start and stop run on the main thread.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "config/config.hpp"
#include "http/http_server.hpp"
#include "router/server_link.hpp"
#include "server_context.hpp"
#include "services/service_cell.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server {

// One variant per service error, each printing its own text first.
class ServicesError {
 public:
  enum class Kind { TokenServiceError, AccountServiceError, TevServiceError, EventServiceError };
  ServicesError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind() const { return kind_; }
  std::string display() const { return cause_; }

 private:
  Kind kind_;
  std::string cause_;
};

class KivServer {
 public:
  static constexpr std::string_view kNoMorskUrl = "No morsk url supplied in the configurations";
  static constexpr std::string_view kNoExternalUrl = "No external url supplied in the configuration";
  static constexpr std::string_view kNoDatabase = "Cannot start Kiv-Server without a database";
  static constexpr std::string_view kServicesIncomplete =
      "Kiv-Server cannot start without fully initializing its services";

  // Throws FatalStop when the database pool can't be created. `blocking_pool`
  // goes into the ServerContext; `link` is the router host's way in for the
  // server's own peer.
  static base::Result<KivServer, std::string> create(config::Config config,
                                                     std::shared_ptr<boost::asio::thread_pool> blocking_pool,
                                                     router::ServerLink link);
  // Throws FatalStop when the services can't all be started.
  base::Result<void, std::string> start(boost::asio::io_context& runtime);
  static void stop(KivServer&& server);

  // Fills `cell` under its exclusive lock, in order: audit events, public
  // then private token key, account service, the TevServer copy.
  static base::Result<void, ServicesError> start_services(services::ServiceCell& cell,
                                                          boost::asio::any_io_executor executor, ServerContext context,
                                                          tev::TevServer tev_server);

  const ServerContext& context() const { return context_; }

 private:
  KivServer(tev::TevServer tev_server, http::HttpServer http_server, ServerContext context);

  tev::TevServer tev_server_;
  http::HttpServer http_server_;
  ServerContext context_;
};

}  // namespace kiv_server
