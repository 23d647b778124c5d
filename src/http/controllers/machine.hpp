#pragma once
// MachineController: the machines of the authenticated user, under
// "/machine". A logged-in user registers a machine by sending a certificate
// signing request whose common name is the machine id; the PKI server signs it
// with the authority of the realm, and the Machine record (certificate and
// owner) and the machine's offline Connection record are stored. The user then
// lists their machines with their connection state, reads one (never its
// certificate) and deletes one. Every route needs an authenticated user id
// (a request accepted by the API key alone has none and gets 400).
//
// One machine id has at most one record: the record is stored only when no
// other holds the id, also when two registrations race. Bodies that fail to
// parse are logged without their text.
//
// Thread-safety: the handlers run on the REST handler pool, several at once; they
// block on the database and the PKI server.

#include "http/app.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

class MachineController {
 public:
  // The "/machine" controller: GET "/", POST "/", GET "/<machine_id>",
  // DELETE "/<machine_id>", no guard.
  static Controller register_routes(ServerContext context);

  // The handlers, usable without the routing ("register" is a keyword).
  static Reply list(const ServerContext& context, Request& request);
  static Reply register_(const ServerContext& context, Request& request);
  static Reply get(const ServerContext& context, Request& request, const PathParams& params);
  static Reply delete_(const ServerContext& context, Request& request, const PathParams& params);
};

}  // namespace kiv_server::http::controllers
