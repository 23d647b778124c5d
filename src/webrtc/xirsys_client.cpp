#include "webrtc/xirsys_client.hpp"

#include <nlohmann/json.hpp>

#include "webrtc/ice_document.hpp"

namespace kiv_server::webrtc {
namespace xirsys_detail {

constexpr std::string_view kUrlError = "This should never happen: Unable to create uri from string for Xirsys client ";
constexpr std::size_t kMaxQuotedMessage = 200;

// The service's message as a JSON string, cut to a bounded length, so that a
// log line holds it on one line.
std::string quoted(std::string_view message) {
  if (message.size() > kMaxQuotedMessage) message = message.substr(0, kMaxQuotedMessage);
  return nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace xirsys_detail

base::Result<XirsysClient, std::string> XirsysClient::create(std::string account_id, std::string secret,
                                                             std::string relay_tcp_address,
                                                             std::optional<std::string> base_url) {
  auto parts = make_provider_client(account_id, secret, std::move(relay_tcp_address),
                                    base_url ? std::string_view(*base_url) : kDefaultBaseUrl, kTurnPath,
                                    xirsys_detail::kUrlError);
  if (!parts) return base::Unexpected(std::move(parts).error());
  return XirsysClient(std::move(*parts));
}

base::Result<std::string, std::string> XirsysClient::document_from_reply(std::string_view body) const {
  auto reply = read_server_response(body);
  if (!reply) return base::Unexpected(std::string(kParseError));
  auto* ice = std::get_if<IceBody>(&reply->v);
  if (reply->s != ResponseStatus::Ok || !ice) {
    const auto* error = std::get_if<ErrorBody>(&reply->v);
    return base::Unexpected(std::string(kErrorDocument) +
                            (error ? xirsys_detail::quoted(error->message) : std::string("status \"error\"")));
  }
  ice->ice_servers.push_back(relay_entry(relay_tcp_address));
  auto doc = write_server_response(*reply);
  if (!doc) return base::Unexpected(std::string(kParseError));
  return doc;
}

boost::asio::awaitable<base::Result<std::string, std::string>> XirsysClient::get_ice_servers(
    boost::asio::thread_pool& blocking_pool) const {
  std::string status_error(kStatusError);
  auto op = fetch_document(*this, http_client::Method::Put, blocking_pool, std::move(status_error));
  co_return co_await std::move(op);
}

}  // namespace kiv_server::webrtc
