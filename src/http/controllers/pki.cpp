/*
 * Hands out the certificate chain of the realm's authority and has the signing requests of peers
 * signed. The chain route works from the server context. The certificate route asks a source
 * function for the signing services at each request, so it begins to work as soon as the service
 * cell holds a tev server, without new routes.
 */
#include "http/controllers/pki.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "http/request_helpers.hpp"
#include "services/service_cell.hpp"
#include "varnu/ca_name.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(pki_log, "kiv_server::http::controllers::pki")

}  // namespace

Controller PkiController::register_routes(ServerContext context) {
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  CertificateServicesSource source = [] { return running_services(); };
  std::vector<Route> routes;
  routes.push_back(Route{"GET", fixed_pattern("/chain"), {},
                         [shared](Request& req, const PathParams&) { return ca_chain(*shared, req); }});
  routes.push_back(Route{"POST", fixed_pattern("/certificate"), {},
                         [source = std::move(source)](Request& req, const PathParams&) {
                           return request_certificate(source, req);
                         }});
  return Controller("/pki", std::move(routes));
}

std::optional<varnu::CertificateServices> PkiController::running_services() {
  return services::service_cell().read(
      [](const services::Services& services) -> std::optional<varnu::CertificateServices> {
        // The cell can be read before it holds a tev server; the answer is then none, which the
        // certificate route turns into 400.
        if (!services.tev_service.tev_server) return std::nullopt;
        return services.tev_service.tev_server->certificate_services();
      });
}

Reply PkiController::ca_chain(const ServerContext& context, Request&) {
  // Both the holder and the client inside it can be empty, and the call below dereferences both.
  if (!context.varnu_client || !*context.varnu_client) {
    return refuse(400, pki_log(), Level::err, "varnu_client is not defined, we can't get the ca chain.");
  }
  auto chain = (*context.varnu_client)->get_ca_chain(varnu::ca_chain_key(varnu::ca_name(context.config.varnu_realm)));
  if (!chain) {
    // The debug format quotes and escapes the error text, so line breaks in it cannot split the
    // log entry.
    return refuse(500, pki_log(), Level::err, fmt::format("get_ca_chain failed: {:?}", chain.error().display()));
  }
  return text_response(std::move(*chain));
}

Reply PkiController::request_certificate(const CertificateServicesSource& source, Request& request) {
  // The requesting peer as the router knows it; no header counts.
  if (!request.peer || request.peer->tev_id > std::numeric_limits<std::uint32_t>::max()) return refuse(400);
  // The range check above must come before this cast: 4294967296 would otherwise be cut to 0 and
  // name a different peer.
  const auto tev_id = static_cast<std::uint32_t>(request.peer->tev_id);

  auto body = parse_json_body(request.body);
  if (!body || !body->is_object()) return refuse(400);
  auto csr = body->find("csr");
  if (csr == body->end() || !csr->is_string()) return refuse(400);

  auto services = source();
  if (!services) return refuse(400);
  // The services were fetched for this request alone, so they can be moved into the flow. When
  // signing fails, the caller gets a bare 400 without the reason.
  auto certificate = varnu::request_certificate(std::move(*services), tev_id, csr->get<std::string>());
  if (!certificate) return refuse(400);
  return text_response(std::move(*certificate));
}

}  // namespace kiv_server::http::controllers
