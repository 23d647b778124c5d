#pragma once
// PkiController: the PKI server's services over REST, under "/pki".
//
// GET "/chain" (public) answers the certificate chain of the realm's
// authority, fetched once from the PKI server and then served from the chain
// cache. POST "/certificate" serves peers: it has a peer's certificate signing
// request signed when the request's common name resolves, on the RPC network,
// to that very peer. The peer is known only by the mark of a request bridged
// over the RPC network; a direct REST request has none and is refused.
// Both answer the bare text, without a Content-Type.
//
// Thread-safety: the handlers run on the REST handler pool, several at once; they
// block on the PKI server and the RPC network.

#include <functional>
#include <optional>

#include "http/app.hpp"
#include "server_context.hpp"
#include "varnu/certificate_request.hpp"

namespace kiv_server::http::controllers {

class PkiController {
 public:
  // What the certificate route takes from the running server: the signing
  // flow's services, or none before the server's services have started.
  using CertificateServicesSource = std::function<std::optional<varnu::CertificateServices>()>;

  // The "/pki" controller, no guard; the certificate route takes the flow's
  // services from the server's service cell.
  static Controller register_routes(ServerContext context);

  // The flow's services over the server's own peer, from the service cell
  // (none until the services are started).
  static std::optional<varnu::CertificateServices> running_services();

  // The handlers, usable without the routing.
  static Reply ca_chain(const ServerContext& context, Request& request);
  static Reply request_certificate(const CertificateServicesSource& source, Request& request);
};

}  // namespace kiv_server::http::controllers
