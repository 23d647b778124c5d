#pragma once
// The ICE-server sources: Twilio, Xirsys, or none (then peers get the public
// list). Copies share the HTTP client. Fetching credentials from a provider
// is not served yet: each client is built but answers a clear error.

#include <memory>
#include <string>
#include <variant>

#include <boost/url/url.hpp>

#include "base/result.hpp"

namespace kiv_server::webrtc {

// One ICE server handed to peers.
struct IceServer {
  std::string url;
  std::string username;
  std::string credential;  // secret: never log
};

struct HttpClientState {};

// The members both provider clients have.
struct ProviderClient {
  boost::urls::url request_url;
  std::string credentials;  // secret: never log
  std::shared_ptr<HttpClientState> http;
  std::string relay_url;  // the relay's TCP address
};

class TwilioClient : public ProviderClient {
 public:
  static base::Result<TwilioClient, std::string> create(std::string account_sid, std::string secret,
                                                        std::string relay_url);
  base::Result<std::vector<IceServer>, std::string> ice_servers() const;
};

class XirsysClient : public ProviderClient {
 public:
  static base::Result<XirsysClient, std::string> create(std::string account_id, std::string secret,
                                                        std::string relay_url);
  base::Result<std::vector<IceServer>, std::string> ice_servers() const;
};

// The configured source; monostate is none.
using WebrtcProvider = std::variant<std::monostate, TwilioClient, XirsysClient>;

// The JSON text of the public ICE server list, with the relay at `relay_tcp_url`.
base::Result<std::string, std::string> public_ice_servers(std::string_view relay_tcp_url);

}  // namespace kiv_server::webrtc
