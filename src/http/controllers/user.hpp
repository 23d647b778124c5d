#pragma once
// UserController: the administrators' "/user" routes. They list and read the
// users, create, change and mark deleted local users (identity service first,
// user collection second), change a local user's password at the identity
// service, give a user a role or take it away (an empty body), and run a
// directory synchronisation on demand.
// Directory users are listed, read and given roles, never changed otherwise.
// Refusals answer an empty body and are explained in the log only where the
// route says so; no password or body text is ever logged.
//
// Thread-safety: the handlers run on the REST handler pool, several at once, and
// block on the database and the identity service.

#include "http/app.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

class UserController {
 public:
  // The "/user" controller; `guard` runs before every route (the
  // administrator guard, refusing requests bridged from peers).
  static Controller register_routes(ServerContext context, Guard guard);

  // The handlers, usable without the routing; `params` holds "user_id" where
  // the route captures it.
  static Reply list(const ServerContext& context, Request& request, const PathParams& params);
  static Reply get(const ServerContext& context, Request& request, const PathParams& params);
  static Reply create(const ServerContext& context, Request& request, const PathParams& params);
  static Reply synchronize(const ServerContext& context, Request& request, const PathParams& params);
  static Reply update_password(const ServerContext& context, Request& request, const PathParams& params);
  static Reply update(const ServerContext& context, Request& request, const PathParams& params);
  static Reply remove(const ServerContext& context, Request& request, const PathParams& params);
  static Reply set_role(const ServerContext& context, Request& request, const PathParams& params);
};

}  // namespace kiv_server::http::controllers
