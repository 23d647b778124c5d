/*
 * Registers a session with the relay server and yields the address for its peers. create parses
 * the base URL once; each create_association call derives a separate request URL from it and
 * leaves the stored one unchanged. The reply serves only as a confirmation, since the returned
 * address is built from the configured base URL.
 */
#include "webrtc/ryl_client.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "config/url.hpp"

namespace kiv_server::webrtc {

std::string RylAssociation::to_json() const {
  // Starting from array() makes an empty relay list come out as [] and not null; ordered_json
  // keeps the members in insertion order.
  nlohmann::ordered_json relays_json = nlohmann::ordered_json::array();
  for (const auto& relay : relays) relays_json.push_back(nlohmann::ordered_json{{"url", relay.url}});
  nlohmann::ordered_json doc{{"id", id.to_string()}, {"relays", std::move(relays_json)}};
  return model::dump_json(doc);
}

RylClient::RylClient(boost::urls::url base_url, std::optional<std::string> api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), http_(kRequestTimeout) {}

base::Result<RylClient, WebrtcError> RylClient::create(std::string_view http_url, std::optional<std::string> api_key) {
  auto parsed = boost::urls::parse_uri(http_url);
  if (!parsed) {
    return base::Unexpected(
        WebrtcError(WebrtcError::Kind::Url, "Unexpected error while parsing ryl server url: " + parsed.error().message()));
  }
  // The parse result only views the characters of http_url; the copy into an owning url lets the
  // client outlive the caller's text.
  return RylClient(boost::urls::url(*parsed), std::move(api_key));
}

base::Result<std::string, WebrtcError> RylClient::create_association(const model::Uuid& session_id) const {
  auto url = config::resolve_path(base_url_, std::string(kAssociationPath) + session_id.to_string());
  if (!url) return base::Unexpected(WebrtcError(WebrtcError::Kind::Url, std::move(url).error()));
  http_client::Request request{.method = http_client::Method::Post, .url = std::string(url->buffer())};
  if (api_key_) request.headers.emplace_back("Authorization", "Bearer " + *api_key_);
  auto answer = http_.send(request);
  if (!answer) return base::Unexpected(WebrtcError(WebrtcError::Kind::Http, answer.error().display()));
  if (answer->status != 200) {
    return base::Unexpected(
        WebrtcError(WebrtcError::Kind::Status, std::string(kStatusError) + http_client::status_text(answer->status)));
  }
  // Drops every trailing slash, so a text ending in "/a//" ends in "/a"; empty() is tested first
  // because back() needs a character.
  auto text = config::normalized_text(base_url_);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace kiv_server::webrtc
