#pragma once
// ProviderClient: the client of an ICE provider, a service that hands out
// TURN credentials over HTTPS. Each call is one request to the provider's URL
// with Basic credentials of the account id and secret, no body and no header
// of its own; the ICE servers of a 200 answer, then the relay entry, make the
// ICE list document (ice_document.hpp). Nothing is cached between calls and
// nothing is logged here: the caller logs the error text, which never holds
// the credentials.
//
// What differs from one provider to another is its table, the template
// argument (Twilio and Xirsys below): the origin used when none is
// configured, the request's method and path, the construction and status
// error texts, and how the answer's body becomes the document. The client
// inherits the table, so its texts are the client's names
// (TwilioClient::kFetchError).
//
// Thread-safety: read-only after construction; copies share the HTTP client's
// connections and may be used on any thread at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "http_client/http_client.hpp"
#include "webrtc/error.hpp"

namespace kiv_server::webrtc {

// Standard base64 (with padding) of `id`, ":" and `secret`.
std::string basic_credentials(std::string_view id, std::string_view secret);

template <class Provider>
class ProviderClient : public Provider {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{5};

  // A client of the account `id` whose requests go to the table's path at the
  // root of `base_url` (scheme, host and port; its path is replaced), by
  // default the table's kDefaultBaseUrl, through an HTTP client whose every
  // request ends within kRequestTimeout. Fails with the table's kUrlError
  // followed by the URL parser's text.
  static base::Result<ProviderClient, WebrtcError> create(std::string id, std::string secret,
                                                          std::string relay_tcp_address,
                                                          std::optional<std::string> base_url = std::nullopt);

  // The ICE list document, or an error: Http with the HTTP client's text
  // when no answer came (connect, TLS, time-out), Status with the table's
  // kStatusError for any status but 200, else what the table's reading of the
  // body gives. Works on
  // its own copy of the client; the blocking exchange runs on
  // `blocking_pool`, which must outlive the call; the caller resumes on its
  // own executor.
  boost::asio::awaitable<base::Result<std::string, WebrtcError>> get_ice_servers(
      boost::asio::thread_pool& blocking_pool) const;

  boost::urls::url url;
  std::string credentials;  // secret: never log (base64 of "id:secret")
  http_client::HttpClient http_client;
  std::string relay_tcp_address;

 private:
  ProviderClient(boost::urls::url request_url, std::string basic, std::string relay);
};

// Twilio: a network-traversal token. One POST to
// "<base>/2010-04-01/Accounts/<account sid>/Tokens.json" (the sid
// percent-encoded: it stays one path segment whatever it holds). The reply is
// read strictly (every member required, none named twice; invalid UTF-8
// replaced); the token's ICE servers, then the relay entry, make the
// document. Any failure past the exchange is kFetchError (Reply).
struct Twilio {
  static constexpr std::string_view kDefaultBaseUrl = "https://api.twilio.com";
  static constexpr std::string_view kFetchError = "An error Occured while getting the ice servers";
  static constexpr std::string_view kUrlError = "An error occured while creating twilio client ";
  static constexpr std::string_view kStatusError = kFetchError;
  static constexpr http_client::Method kMethod = http_client::Method::Post;

  static std::string request_path(std::string_view account_sid);
  static base::Result<std::string, WebrtcError> document_from_reply(std::string_view body,
                                                                    std::string_view relay_tcp_address);
};

// Xirsys: one PUT to "<base>/_turn/rudurar" (the same for every account). The
// answer is an ICE list document, to which the relay entry is appended; an
// error document from the service is a failure (ErrorDocument: kErrorDocument
// and its message), like a refused or broken request: the caller falls back to the
// public list.
struct Xirsys {
  static constexpr std::string_view kDefaultBaseUrl = "https://global.xirsys.net";
  static constexpr std::string_view kTurnPath = "/_turn/rudurar";
  static constexpr std::string_view kUrlError =
      "This should never happen: Unable to create uri from string for Xirsys client ";
  static constexpr std::string_view kStatusError = "An error Occurred while getting the ice servers";
  static constexpr std::string_view kParseError = "An error Occurred while parsing the ice servers";
  static constexpr std::string_view kErrorDocument = "Xirsys answered an error document: ";
  static constexpr http_client::Method kMethod = http_client::Method::Put;

  static std::string request_path(std::string_view account_id);
  static base::Result<std::string, WebrtcError> document_from_reply(std::string_view body,
                                                                    std::string_view relay_tcp_address);
};

using TwilioClient = ProviderClient<Twilio>;
using XirsysClient = ProviderClient<Xirsys>;

// Defined once, in provider_client.cpp.
extern template class ProviderClient<Twilio>;
extern template class ProviderClient<Xirsys>;

}  // namespace kiv_server::webrtc
