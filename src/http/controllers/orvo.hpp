#pragma once
// OrvoController: POST /orvo/register and POST /orvo/capabilities, the two
// routes a client program calls before it uses the RPC network.
//
// register_ gives the peer its numeric identity with the identity's token and
// a proof-of-possession token, records the peer as an online Connection and
// the identity in the orvo_id collection. The peer's tev id comes only from
// the mark of a request bridged over the RPC network (a direct REST client
// has none and is refused). An identity is stored only when no other record
// holds it, or refreshed only when the caller shows the record's token: two
// registrations never overwrite each other's identity token. Tokens never
// reach a log line.
//
// capabilities answers the protocol version the server speaks with the
// client, and whether login is required.
//
// Thread-safety: the handlers run on the REST handler pool, several at once.

#include <memory>

#include "http/app.hpp"
#include "http/middlewares/auth.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

class OrvoController {
 public:
  // How many identities one registration tries before it gives up.
  static constexpr int kMaxAttempts = 10;

  // The "/orvo" controller. Both paths are public: `authenticator` (the
  // request authenticator of the middleware chain) judges an "Authorization"
  // header that a registration carries.
  static Controller register_routes(ServerContext context,
                                    std::shared_ptr<const middlewares::AuthMiddleware> authenticator);

  // The handlers, usable without the routing ("register" is a keyword).
  static Reply register_(const ServerContext& context, const middlewares::AuthMiddleware& authenticator,
                         Request& request);
  static Reply capabilities(const ServerContext& context, Request& request);
};

}  // namespace kiv_server::http::controllers
