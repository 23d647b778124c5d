#pragma once
// HttpServer: the REST listener with its middlewares and controllers. Built by
// KivServer from a ServerContext copy; started on the runtime after the
// server's own RPC peer. Serving requests is not available in this build yet:
// start() fails with a clear error and nothing listens.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/result.hpp"
#include "server_context.hpp"

namespace kiv_server::http {

// What the server's own RPC peer takes from the HTTP server to serve the HTTP
// requests that peers send through the router.
struct HttpBridge {
  struct Routes {};
  struct Middlewares {};
  struct State {};
  std::shared_ptr<Routes> routes;
  std::shared_ptr<Middlewares> middlewares;
  std::shared_ptr<State> state;
};

class HttpServer {
 public:
  static base::Result<HttpServer, std::string> create(ServerContext context);

  HttpBridge bridge() const { return bridge_; }
  base::Result<void, std::string> start(boost::asio::io_context& runtime);
  void stop();
  bool running() const { return running_; }

 private:
  explicit HttpServer(ServerContext context);
  ServerContext context_;
  HttpBridge bridge_;
  bool running_ = false;
};

}  // namespace kiv_server::http
