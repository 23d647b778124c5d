#pragma once
// HttpServer: the REST server. create() builds the request handling once (the
// middleware chain: static files below "/web/" except the page routes, CORS on
// every path, authentication on every path but the public ones; then the
// controllers by base path); start() opens the listener on every IPv4
// interface, port 10255, and stop() closes it. Each request runs where its
// work belongs (RequestRunner): routes that wait on nothing are answered on
// the runtime thread that read them, file reads on a small pool, and routes
// that wait on the database or outside services on a bounded pool of the
// server's own, apart from the pool of the RPC side, so that slow REST work (a
// stalled database) never holds up the routing of peers nor the other routes.
//
// The same handling answers the HTTP requests that peers send over the RPC
// network (peer_dispatch()), marked as coming from the sending peer, limited
// to 5 seconds each and to a few in progress per peer, and sharing the places
// of the requests that wait on the database or outside services by the
// address the peer connected from.
//
// Thread-safety: create, start and stop on one thread (the server's main
// thread); the dispatch and the listener serve any number of requests at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/open_files.hpp"
#include "base/result.hpp"
#include "base/source.hpp"
#include "http/app.hpp"
#include "http/middlewares/auth.hpp"
#include "http/request_runner.hpp"
#include "server_context.hpp"
#include "tev/http_dispatch.hpp"

namespace kiv_server::http {

class RestListener;

struct HttpServerOptions {
  std::string host = "0.0.0.0";  // every IPv4 interface
  unsigned short port = 10255;
  std::filesystem::path web_root = "./host/www/";  // relative to the working directory
  std::chrono::milliseconds peer_request_limit{5'000};
  // Requests waiting on the database or outside services at once; more are
  // answered 503 at once.
  std::size_t max_blocking_requests = 64;
  // Threads of the requests that wait on the database alone; create() sets it
  // to the database pool's size when the context has a pool.
  std::size_t database_threads = 20;
  // One peer's bridged requests in progress at once; more are answered 503.
  std::size_t max_requests_per_peer = 8;
  // The source a bridged request counts against among the requests' places:
  // that of the address its sender connected from (none when unknown: a peer
  // inside the process or on another router).
  std::function<base::Source(std::uint32_t tev_id)> peer_source{};
};

// The middleware chain in its order, and the controllers in mount order.
std::vector<MiddlewareEntry> load_middlewares(const ServerContext& context, const HttpServerOptions& options);
std::vector<Controller> load_controllers(const ServerContext& context, const HttpServerOptions& options);

// The request authenticator as the chain mounts it (the client registration
// judges credentials with one too).
std::shared_ptr<const middlewares::AuthMiddleware> make_authenticator(const ServerContext& context);

// The administrator guard as a route guard: refuses requests bridged from
// peers; peer_admin_guard admits them (the routes peers use).
Guard admin_guard(const ServerContext& context);
Guard peer_admin_guard(const ServerContext& context);

// tev::HttpRequest <-> Request: the request is marked as coming from the
// sending peer, and its "Tev-Src-Id" is the sender's tev id in decimal
// (replacing any the peer sent); its source is `source`. Nothing else is added.
Request request_from_peer(tev::HttpRequest request, base::Source source = {});
tev::HttpResponse response_to_peer(Response response);

class HttpServer {
 public:
  static base::Result<HttpServer, std::string> create(const ServerContext& context, HttpServerOptions options = {});
  // Serves `app` (tests).
  HttpServer(HttpAppPtr app, HttpServerOptions options);

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  const HttpAppPtr& app() const { return app_; }

  // Handles one request bridged from a peer; see tev/http_dispatch.hpp.
  tev::HttpDispatch peer_dispatch() const;

  // Opens the listener on `executor`, its connections on `lanes` when given
  // (see RestListener), their places taken from `places` when given (the
  // pool the program's listeners share). Fails with the listener's error
  // text ("Unable to bind the http listener on 0.0.0.0:10255: ...").
  base::Result<void, std::string> start(boost::asio::any_io_executor executor,
                                        std::vector<boost::asio::any_io_executor> lanes = {},
                                        std::optional<base::ListenerPlaces> places = std::nullopt);
  // Closes the listener and its connections (when running), then ends the
  // handler pools, waiting for running handlers, also when the listener never
  // ran (requests bridged from peers run there). With `drain_by`, an orderly
  // stop: no connection is accepted any more and the idle ones close at
  // once, while those within a request have until then to answer it (and
  // close after the answer); what is still open then closes. Blocks the
  // calling thread meanwhile. Afterwards bridged requests get no handler and
  // end at their limit, and start() cannot be used again. The destructor
  // does the same without waiting: the pools' threads never outlive the
  // server. Call it while the executors the handlers complete on still run.
  void stop(std::optional<std::chrono::steady_clock::time_point> drain_by = std::nullopt);
  bool running() const;
  // The bound port while running.
  unsigned short port() const;
  // The address the listener binds (HttpServerOptions::host).
  const std::string& host() const { return options_.host; }
  // Requests waiting on the database or outside services now.
  std::size_t blocking_requests() const;

 private:
  struct Running {
    std::mutex mutex;
    std::unique_ptr<RestListener> listener;  // guarded by mutex; present while running
  };

  HttpAppPtr app_;
  HttpServerOptions options_;
  std::shared_ptr<RequestRunner> runner_;
  std::unique_ptr<Running> running_;
};

}  // namespace kiv_server::http
