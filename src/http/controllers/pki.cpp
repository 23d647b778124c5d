#include "http/controllers/pki.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "http/request_helpers.hpp"
#include "services/service_cell.hpp"
#include "varnu/ca_name.hpp"

namespace kiv_server::http::controllers {

namespace {

const base::LoggerPtr& pki_log() {
  static const auto& log = base::logger("kiv_server::http::controllers::pki");
  return log;
}

}  // namespace

Controller PkiController::register_routes(ServerContext context) {
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  CertificateServicesSource source = [] { return running_services(); };
  std::vector<Route> routes;
  routes.push_back(Route{"GET", fixed_pattern("/chain"), {}, [shared](Request& req, Response& res, const PathParams&) {
                           ca_chain(*shared, req, res);
                         }});
  routes.push_back(Route{"POST",
                         fixed_pattern("/certificate"),
                         {},
                         [source = std::move(source)](Request& req, Response& res, const PathParams&) {
                           request_certificate(source, req, res);
                         }});
  return Controller("/pki", std::move(routes));
}

std::optional<varnu::CertificateServices> PkiController::running_services() {
  return services::service_cell().read(
      [](const services::Services& services) -> std::optional<varnu::CertificateServices> {
        if (!services.tev_service.tev_server) return std::nullopt;
        return services.tev_service.tev_server->certificate_services();
      });
}

void PkiController::ca_chain(const ServerContext& context, Request&, Response& response) {
  response.status = 400;
  if (!context.varnu_client || !*context.varnu_client) {
    pki_log()->error("varnu_client is not defined, we can't get the ca chain.");
    return;
  }
  auto chain = (*context.varnu_client)->get_ca_chain(varnu::ca_chain_key(varnu::ca_name(context.config.varnu_realm)));
  if (!chain) {
    pki_log()->error("get_ca_chain failed: {:?}", chain.error().display());
    response.status = 500;
    return;
  }
  response.body = std::move(*chain);
  response.status = 200;
}

void PkiController::request_certificate(const CertificateServicesSource& source, Request& request, Response& response) {
  response.status = 400;
  // The requesting peer as the router knows it; no header counts.
  if (!request.peer || request.peer->tev_id > std::numeric_limits<std::uint32_t>::max()) return;
  const auto tev_id = static_cast<std::uint32_t>(request.peer->tev_id);

  auto body = parse_json_body(request.body);
  if (!body || !body->is_object()) return;
  auto csr = body->find("csr");
  if (csr == body->end() || !csr->is_string()) return;

  auto services = source();
  if (!services) return;
  auto certificate = varnu::request_certificate(std::move(*services), tev_id, csr->get<std::string>());
  if (!certificate) return;
  response.body = std::move(*certificate);
  response.status = 200;
}

}  // namespace kiv_server::http::controllers
