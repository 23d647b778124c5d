#include "http/http_server.hpp"

namespace kiv_server::http {

HttpServer::HttpServer(ServerContext context) : context_(std::move(context)) {}

base::Result<HttpServer, std::string> HttpServer::create(ServerContext context) {
  return HttpServer(std::move(context));
}

base::Result<void, std::string> HttpServer::start(boost::asio::io_context&) {
  return base::Unexpected(std::string("the HTTP server is not available in this build"));
}

void HttpServer::stop() { running_ = false; }

tev::HttpDispatch HttpServer::peer_dispatch() const {
  // No route is served in this build yet.
  return [](tev::HttpRequest) {
    tev::HttpResponse response;
    response.status = 501;
    return response;
  };
}

}  // namespace kiv_server::http
