// The Xirsys table of the ICE provider client: the fixed TURN path and the
// reading of the service's ICE list document.

#include "webrtc/provider_client.hpp"

#include <nlohmann/json.hpp>

#include "webrtc/ice_document.hpp"

namespace kiv_server::webrtc {
namespace xirsys_detail {

constexpr std::size_t kMaxQuotedMessage = 200;

// The service's message as a JSON string, cut to a bounded length, so that a
// log line holds it on one line.
std::string quoted(std::string_view message) {
  if (message.size() > kMaxQuotedMessage) message = message.substr(0, kMaxQuotedMessage);
  return nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace xirsys_detail

std::string Xirsys::request_path(std::string_view /*account_id*/) { return std::string(kTurnPath); }

base::Result<std::string, WebrtcError> Xirsys::document_from_reply(std::string_view body,
                                                                   std::string_view relay_tcp_address) {
  auto reply = read_server_response(body);
  auto parse_error = [] { return base::Unexpected(WebrtcError(WebrtcError::Kind::Reply, std::string(kParseError))); };
  if (!reply) return parse_error();
  auto* ice = std::get_if<IceBody>(&reply->v);
  if (reply->s != ResponseStatus::Ok || !ice) {
    const auto* error = std::get_if<ErrorBody>(&reply->v);
    return base::Unexpected(
        WebrtcError(WebrtcError::Kind::ErrorDocument,
                    std::string(kErrorDocument) +
                        (error ? xirsys_detail::quoted(error->message) : std::string("status \"error\""))));
  }
  ice->ice_servers.push_back(relay_entry(relay_tcp_address));
  auto doc = write_server_response(*reply);
  if (!doc) return parse_error();
  return doc;
}

}  // namespace kiv_server::webrtc
