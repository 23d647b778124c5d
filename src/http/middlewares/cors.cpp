#include "http/middlewares/cors.hpp"

namespace kiv_server::http::middlewares {

namespace {

bool cors_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

Flow cors_middleware(Request& request, Response& response) {
  auto origin = request.headers.get("Origin");
  std::string allowed = origin && cors_visible_ascii(*origin) ? std::string(*origin) : "*";
  response.headers.set("Access-Control-Allow-Origin", std::move(allowed));
  response.headers.set("Vary", "Origin");
  if (request.method == "OPTIONS") {
    response.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    response.headers.set("Access-Control-Allow-Headers", "authorization, Authorization, Content-Type");
    return Flow::Stop;
  }
  return Flow::Continue;
}

}  // namespace kiv_server::http::middlewares
