#pragma once
// WellKnownController: GET /.well-known/configuration, the public document
// that tells a client where the router and the identity service are, the
// realm and the web client's id, before it holds any credential.
//
// Thread-safety: read only after construction; any number of requests at once.

#include <optional>
#include <string>

#include "http/message.hpp"

namespace kiv_server {
struct ServerContext;
}

namespace kiv_server::http::controllers {

struct WellKnownSettings {
  std::string kiv_router_uri;                 // the router's external URL, as configured or derived
  std::optional<std::string> morsk_uri;       // the identity service's external URL (never the internal one)
  std::optional<std::string> realm;           // the PKI realm as configured; no default put in its place
  std::optional<std::string> orvo_client_id;  // the web client's id at start-up
};

class WellKnownController {
 public:
  explicit WellKnownController(WellKnownSettings settings) : settings_(std::move(settings)) {}
  static WellKnownController from_context(const ServerContext& context);

  // Status 200, Content-Type application/json, and the compact document
  // {"kiv_router_uri","morsk_uri","realm","orvo_client_id"} in this order,
  // absent values as null.
  Response configuration(Request& request) const;

 private:
  WellKnownSettings settings_;
};

}  // namespace kiv_server::http::controllers
