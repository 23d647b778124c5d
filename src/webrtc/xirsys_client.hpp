#pragma once
// XirsysClient: TURN credentials from the Xirsys service. Each call is one PUT
// to "<base>/_turn/rudurar" with Basic credentials; the answer is an ICE list
// document, to which the relay entry is appended. An error document from the
// service is a failure, like a refused or broken request: the caller falls
// back to the public list. Nothing is logged here; the caller logs the error
// text, which never holds the credentials.
//
// Thread-safety: read-only after construction; copies share the HTTP client's
// connections and may be used on any thread at once.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "webrtc/provider_client.hpp"

namespace kiv_server::webrtc {

class XirsysClient : public ProviderClient {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://global.xirsys.net";
  static constexpr std::string_view kTurnPath = "/_turn/rudurar";
  static constexpr std::string_view kStatusError = "An error Occurred while getting the ice servers";
  static constexpr std::string_view kParseError = "An error Occurred while parsing the ice servers";
  static constexpr std::string_view kErrorDocument = "Xirsys answered an error document: ";

  // `base_url` (scheme, host and port of the service; its path is replaced)
  // defaults to kDefaultBaseUrl. Fails with "This should never happen: Unable
  // to create uri from string for Xirsys client " and the parser's text.
  static base::Result<XirsysClient, std::string> create(std::string account_id, std::string secret,
                                                        std::string relay_tcp_address,
                                                        std::optional<std::string> base_url = std::nullopt);

  // The ICE list document (status "ok", the service's servers in order, then
  // the relay entry), or an error text. The blocking exchange runs on
  // `blocking_pool`, which must outlive the call.
  boost::asio::awaitable<base::Result<std::string, std::string>> get_ice_servers(
      boost::asio::thread_pool& blocking_pool) const;

  // The reading of a 200 answer's body, apart for tests.
  base::Result<std::string, std::string> document_from_reply(std::string_view body) const;

 private:
  explicit XirsysClient(ProviderClient parts) : ProviderClient(std::move(parts)) {}
};

}  // namespace kiv_server::webrtc
