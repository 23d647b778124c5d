#pragma once
// RoleController: the administrators' "/role" routes. They list, read,
// create and delete roles; deleting a role also takes it from every group and
// user that had it. The role "admin" (all-zero id) is never deleted. Refusals
// answer an empty body.
//
// Thread-safety: the handlers run on the REST handler pool, several at once, and
// block on the database.

#include "http/app.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

class RoleController {
 public:
  // The "/role" controller; `guard` runs before every route.
  static Controller register_routes(ServerContext context, Guard guard);

  // The handlers, usable without the routing; `params` holds "role_id" where
  // the route captures it.
  static Reply list(const ServerContext& context, Request& request, const PathParams& params);
  static Reply get(const ServerContext& context, Request& request, const PathParams& params);
  static Reply create(const ServerContext& context, Request& request, const PathParams& params);
  // 500 when the role is deleted but a group or user still holds it.
  static Reply remove(const ServerContext& context, Request& request, const PathParams& params);
};

}  // namespace kiv_server::http::controllers
