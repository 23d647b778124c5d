#pragma once
// GroupController: the administrators' "/group" routes. They list, read,
// create and delete groups, set or clear a group's role, and add, remove and
// list its members. Refusals answer an empty body; a group's deletion that
// leaves memberships behind answers 500.
//
// Thread-safety: the handlers run on the REST handler pool, several at once, and
// block on the database.

#include "http/app.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

class GroupController {
 public:
  // The "/group" controller; `guard` runs before every route.
  static Controller register_routes(ServerContext context, Guard guard);

  // The handlers, usable without the routing; `params` holds "group_id"
  // where the route captures it.
  static Reply list(const ServerContext& context, Request& request, const PathParams& params);
  static Reply get(const ServerContext& context, Request& request, const PathParams& params);
  static Reply create(const ServerContext& context, Request& request, const PathParams& params);
  static Reply set_role(const ServerContext& context, Request& request, const PathParams& params);
  static Reply remove(const ServerContext& context, Request& request, const PathParams& params);
  static Reply add_user(const ServerContext& context, Request& request, const PathParams& params);
  static Reply remove_user(const ServerContext& context, Request& request, const PathParams& params);
  static Reply list_users(const ServerContext& context, Request& request, const PathParams& params);
};

}  // namespace kiv_server::http::controllers
