#pragma once
// AccountController: POST /account/login. A caller the administrator guard
// lets through sends a directory user's login name and password; the active
// directory back-end checks them, a User record is found (or created at the
// first login) and the directory's description of the user is answered with
// the record's id. Refusals answer an empty body; no password is ever logged.
//
// Thread-safety: the handler runs on the REST handler pool, several at once.

#include <string>

#include "http/app.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

class AccountController {
 public:
  // The "/account" controller; `guard` runs before the route (the
  // administrator guard in the server).
  static Controller register_routes(ServerContext context, Guard guard);

  // The login handler, usable without the routing.
  static Reply login(const ServerContext& context, Request& request);
};

}  // namespace kiv_server::http::controllers
