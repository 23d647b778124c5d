// The Twilio table of the ICE provider client: the token path and the reading
// of the token endpoint's answer.

#include "webrtc/provider_client.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "http_client/text_body.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/values.hpp"
#include "webrtc/ice_document.hpp"

namespace kiv_server::webrtc {
namespace twilio_detail {

using json::Reader;

// One element of the token's "ice_servers".
struct TwilioIceServer {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> credential;  // secret: never log
};

// The token endpoint's answer: every member present once, "ttl" a string, each
// server's "url" present; unknown members dropped. Only ice_servers is used.
struct TwilioWebrtcResponse {
  std::string username;
  std::string password;  // secret: never log
  std::string account_sid;
  std::string ttl;
  std::vector<TwilioIceServer> ice_servers;
  std::string date_created;
  std::string date_updated;
};

json::Result<TwilioIceServer> read_server(Reader& reader) {
  static constexpr json::Field kFields[] = {{"url", true}, {"username", false}, {"credential", false}};
  static constexpr json::RecordShape kShape{"TwilioIceServer", kFields};
  TwilioIceServer server;
  auto text = [](Reader& r) { return r.read_string("a string"); };
  auto read = json::read_record(reader, kShape, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(server.url, reader.read_string("a string"));
      case 1: return json::store(server.username, json::read_optional(reader, text));
      default: return json::store(server.credential, json::read_optional(reader, text));
    }
  });
  if (!read) return json::Unexpected(std::move(read).error());
  return server;
}

json::Result<TwilioWebrtcResponse> read_response(Reader& reader) {
  static constexpr json::Field kFields[] = {{"username", true},    {"password", true},    {"account_sid", true},
                                            {"ttl", true},         {"ice_servers", true}, {"date_created", true},
                                            {"date_updated", true}};
  static constexpr json::RecordShape kShape{"TwilioWebrtcResponse", kFields};
  TwilioWebrtcResponse r;
  std::string* texts[] = {&r.username, &r.password, &r.account_sid, &r.ttl, nullptr, &r.date_created, &r.date_updated};
  auto read = json::read_record(reader, kShape, [&](std::size_t i) -> json::Result<void> {
    if (texts[i] == nullptr) return json::store(r.ice_servers, json::read_array(reader, read_server));
    return json::store(*texts[i], reader.read_string("a string"));
  });
  if (!read) return json::Unexpected(std::move(read).error());
  return r;
}

// The whole document as one TwilioWebrtcResponse; only white space after the object.
base::Result<TwilioWebrtcResponse, json::Error> read_twilio_response(std::string_view text) {
  return json::read_document(text, read_response);
}

}  // namespace twilio_detail

std::string Twilio::request_path(std::string_view account_sid) {
  // The sid goes into the path percent-encoded: it stays one segment whatever it holds.
  return "/2010-04-01/Accounts/" + boost::urls::encode(account_sid, boost::urls::unreserved_chars) + "/Tokens.json";
}

base::Result<std::string, WebrtcError> Twilio::document_from_reply(std::string_view body,
                                                                   std::string_view relay_tcp_address) {
  auto reply = twilio_detail::read_twilio_response(http_client::decode_text(body));
  auto fetch_error = [] { return base::Unexpected(WebrtcError(WebrtcError::Kind::Reply, std::string(kFetchError))); };
  if (!reply) return fetch_error();
  std::vector<IceServer> servers;
  servers.reserve(reply->ice_servers.size() + 1);
  for (auto& s : reply->ice_servers) {
    servers.push_back(IceServer{std::move(s.username), std::move(s.credential), std::move(s.url)});
  }
  servers.push_back(relay_entry(relay_tcp_address));
  auto doc = ice_servers_json(servers);
  if (!doc) return fetch_error();
  return doc;
}

}  // namespace kiv_server::webrtc
