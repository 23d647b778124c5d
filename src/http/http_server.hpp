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
#include "tev/http_dispatch.hpp"

namespace kiv_server::http {

class HttpServer {
 public:
  static base::Result<HttpServer, std::string> create(ServerContext context);

  // Answers one request that a peer sent over the RPC network with the same
  // middlewares and routes as the listener; server.cpp hands it to the
  // server's own peer. Blocks while it handles.
  tev::HttpDispatch peer_dispatch() const;
  base::Result<void, std::string> start(boost::asio::io_context& runtime);
  void stop();
  bool running() const { return running_; }

 private:
  explicit HttpServer(ServerContext context);
  ServerContext context_;
  bool running_ = false;
};

}  // namespace kiv_server::http
