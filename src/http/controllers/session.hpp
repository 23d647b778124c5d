#pragma once
// SessionController: the REST face of the sessions between peers, at
// "/session". Administrators and the web application list the stored sessions
// (GET /); peers open a session with another peer (POST /), ask for a relay
// association (POST /<session_id>/relays), report their transport connected
// (POST /<session_id>/complete) and end a session (POST /<session_id>/terminate).
//
// Peers reach these routes as HTTP requests carried over the RPC network: the
// caller's tev id is taken only from the request's peer mark, never from a
// header a client could write. A peer may ask for a relay association for,
// complete or end only a session it takes part in (403 otherwise, 404 when
// the session is not open); administrators may do so for any. The listing is
// for administrators only.
//
// Refusals answer an empty body (400 unless stated); the problem documents
// "target not found" (404) and "incompatible version" (400) are answered by
// the create route. Log lines carry no token or key.
//
// Thread-safety: handlers run on the REST handler pool, several at once; they
// block on the database, the relay server and the RPC network (each bounded).

#include <chrono>
#include <optional>
#include <string>

#include "http/app.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

class SessionController {
 public:
  static constexpr std::chrono::seconds kResolveTimeout{5};

  // The "/session" controller with its five routes. `peer_guard` runs before
  // the four peer routes (in the server: the administrator guard that also
  // admits requests bridged from peers); the listing has an administrator
  // guard of its own that refuses peers.
  static Controller register_routes(ServerContext context, Guard peer_guard);

  // The route's "session_id" parameter, if it captured one.
  static std::optional<std::string> session_id_param(const PathParams& params);

  static Reply list(const ServerContext& context, Request& request);
  static Reply create(const ServerContext& context, Request& request);
  static Reply create_relay_association(const ServerContext& context, Request& request, const PathParams& params);
  static Reply terminate(const ServerContext& context, Request& request, const PathParams& params);
  static Reply complete(const ServerContext& context, Request& request, const PathParams& params);
};

}  // namespace kiv_server::http::controllers
