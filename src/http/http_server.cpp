#include "http/http_server.hpp"

namespace kiv_server::http {

HttpServer::HttpServer(ServerContext context)
    : context_(std::move(context)),
      bridge_{std::make_shared<HttpBridge::Routes>(), std::make_shared<HttpBridge::Middlewares>(),
              std::make_shared<HttpBridge::State>()} {}

base::Result<HttpServer, std::string> HttpServer::create(ServerContext context) {
  return HttpServer(std::move(context));
}

base::Result<void, std::string> HttpServer::start(boost::asio::io_context&) {
  return base::Unexpected(std::string("the HTTP server is not available in this build"));
}

void HttpServer::stop() { running_ = false; }

}  // namespace kiv_server::http
