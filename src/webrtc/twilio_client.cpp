#include "webrtc/twilio_client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "http_client/text_body.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/values.hpp"

namespace kiv_server::webrtc {
namespace twilio_detail {

using json::Reader;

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

}  // namespace twilio_detail

base::Result<TwilioWebrtcResponse, json::Error> read_twilio_response(std::string_view text) {
  return json::read_document(text, twilio_detail::read_response);
}

base::Result<TwilioClient, std::string> TwilioClient::create(std::string account_sid, std::string secret,
                                                             std::string relay_tcp_address,
                                                             std::optional<std::string> base_url) {
  // The sid goes into the path percent-encoded: it stays one segment whatever it holds.
  auto path =
      "/2010-04-01/Accounts/" + boost::urls::encode(account_sid, boost::urls::unreserved_chars) + "/Tokens.json";
  auto parts = make_provider_client(account_sid, secret, std::move(relay_tcp_address),
                                    base_url ? std::string_view(*base_url) : kDefaultBaseUrl, path, kUrlError);
  if (!parts) return base::Unexpected(std::move(parts).error());
  return TwilioClient(std::move(*parts));
}

base::Result<std::string, std::string> TwilioClient::document_from_reply(std::string_view body) const {
  auto reply = read_twilio_response(http_client::decode_text(body));
  if (!reply) return base::Unexpected(std::string(kFetchError));
  std::vector<IceServer> servers;
  servers.reserve(reply->ice_servers.size() + 1);
  for (auto& s : reply->ice_servers) {
    servers.push_back(IceServer{std::move(s.username), std::move(s.credential), std::move(s.url)});
  }
  servers.push_back(relay_entry(relay_tcp_address));
  auto doc = ice_servers_json(servers);
  if (!doc) return base::Unexpected(std::string(kFetchError));
  return doc;
}

boost::asio::awaitable<base::Result<std::string, std::string>> TwilioClient::get_ice_servers(
    boost::asio::thread_pool& blocking_pool) const {
  std::string status_error(kFetchError);
  auto op = fetch_document(*this, http_client::Method::Post, blocking_pool, std::move(status_error));
  co_return co_await std::move(op);
}

}  // namespace kiv_server::webrtc
