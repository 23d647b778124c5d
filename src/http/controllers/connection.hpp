#pragma once
// ConnectionController: the administrators' "/connection" routes, reading the
// records of registered peer connections: a list filtered by state and paged,
// and one record by its connection id. It never writes.
//
// Thread-safety: the handlers run on the REST handler pool, several at once, and
// block on the database.

#include "http/app.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

class ConnectionController {
 public:
  // The "/connection" controller; `guard` runs before every route.
  static Controller register_routes(ServerContext context, Guard guard);

  // The handlers, usable without the routing; `params` holds
  // "connection_id" where the route captures it.
  static Reply list(const ServerContext& context, Request& request, const PathParams& params);
  static Reply get(const ServerContext& context, Request& request, const PathParams& params);
};

}  // namespace kiv_server::http::controllers
