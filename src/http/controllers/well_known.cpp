/*
 * Serves the public client configuration from settings copied out of the server context once, when
 * the controller is made. Each request serialises that copy anew and changes nothing.
 */
#include "http/controllers/well_known.hpp"

#include <nlohmann/json.hpp>

#include "server_context.hpp"

namespace kiv_server::http::controllers {
namespace {

// An absent text becomes JSON null, while a present but empty one stays "".
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

WellKnownController WellKnownController::from_context(const ServerContext& context) {
  return WellKnownController(WellKnownSettings{context.config.kiv_router.external_url,
                                               context.config.morsk.external_url, context.config.varnu_realm,
                                               context.morsk_client.client_id()});
}

Response WellKnownController::configuration(Request&) const {
  // ordered_json keeps the members in the order written here; the plain json type would sort them
  // and put "orvo_client_id" before "realm".
  nlohmann::ordered_json document{{"kiv_router_uri", settings_.kiv_router_uri},
                                  {"morsk_uri", text_or_null(settings_.morsk_uri)},
                                  {"realm", text_or_null(settings_.realm)},
                                  {"orvo_client_id", text_or_null(settings_.orvo_client_id)}};
  Response response;
  response.headers.set("Content-Type", "application/json");
  // Configured texts that are not UTF-8 are written with U+FFFD in their place.
  response.body = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return response;
}

}  // namespace kiv_server::http::controllers
