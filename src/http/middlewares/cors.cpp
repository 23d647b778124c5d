/*
 * Puts the cross-origin headers on the response before deciding whether the request goes on, so a
 * preflight and an ordinary answer both carry them.
 */
#include "http/middlewares/cors.hpp"

#include "base/ascii.hpp"

namespace kiv_server::http::middlewares {

Flow cors_middleware(Request& request, Response& response) {
  auto origin = request.headers.get("Origin");
  std::string allowed = origin && base::is_visible_ascii(*origin) ? std::string(*origin) : "*";
  response.headers.set("Access-Control-Allow-Origin", std::move(allowed));
  response.headers.set("Vary", "Origin");
  if (request.method == "OPTIONS") {
    response.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    response.headers.set("Access-Control-Allow-Headers", "authorization, Authorization, Content-Type");
    return Flow::Stop;
  }
  return Flow::Continue;
}

// Tests the same method as cors_middleware does; change both together, or the announced stage and
// the actual flow disagree.
Stage cors_stage(const Request& request) { return Stage{Work::Inline, request.method == "OPTIONS"}; }

}  // namespace kiv_server::http::middlewares
