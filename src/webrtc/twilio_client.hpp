#pragma once
// TwilioClient: TURN credentials from a Twilio network-traversal token. Each
// call is one POST to "<base>/2010-04-01/Accounts/<account sid>/Tokens.json"
// (the sid percent-encoded) with Basic credentials; the token's ICE servers,
// then the relay entry, make the ICE list document. The reply is read
// strictly: every member required, none named twice. Nothing is logged here;
// the caller logs the error text, which never holds the credentials.
//
// Thread-safety: read-only after construction; copies share the HTTP client's
// connections and may be used on any thread at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "json/error.hpp"
#include "webrtc/ice_document.hpp"
#include "webrtc/provider_client.hpp"

namespace kiv_server::webrtc {

// One element of the token's "ice_servers".
struct TwilioIceServer {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> credential;  // secret: never log
};

// The token endpoint's answer; only ice_servers is used.
struct TwilioWebrtcResponse {
  std::string username;
  std::string password;  // secret: never log
  std::string account_sid;
  std::string ttl;
  std::vector<TwilioIceServer> ice_servers;
  std::string date_created;
  std::string date_updated;
};

// The whole document as one TwilioWebrtcResponse: every member present once,
// "ttl" a string, each server's "url" present; unknown members dropped; only
// white space after the object.
base::Result<TwilioWebrtcResponse, json::Error> read_twilio_response(std::string_view text);

class TwilioClient : public ProviderClient {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.twilio.com";
  static constexpr std::string_view kFetchError = "An error Occured while getting the ice servers";
  static constexpr std::string_view kUrlError = "An error occured while creating twilio client ";

  // `base_url` (scheme, host and port of the REST API; its path is replaced)
  // defaults to kDefaultBaseUrl. Fails with kUrlError and the parser's text.
  static base::Result<TwilioClient, std::string> create(std::string account_sid, std::string secret,
                                                        std::string relay_tcp_address,
                                                        std::optional<std::string> base_url = std::nullopt);

  // The ICE list document (status "ok", the token's servers in order, then
  // the relay entry), or an error text. The blocking exchange runs on
  // `blocking_pool`, which must outlive the call.
  boost::asio::awaitable<base::Result<std::string, std::string>> get_ice_servers(
      boost::asio::thread_pool& blocking_pool) const;

  // The reading of a 200 answer's body (any bytes), apart for tests.
  base::Result<std::string, std::string> document_from_reply(std::string_view body) const;

 private:
  explicit TwilioClient(ProviderClient parts) : ProviderClient(std::move(parts)) {}
};

}  // namespace kiv_server::webrtc
