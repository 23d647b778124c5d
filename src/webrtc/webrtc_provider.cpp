#include "webrtc/webrtc_provider.hpp"

namespace kiv_server::webrtc {
namespace webrtc_detail {
constexpr std::string_view kNotAvailable = "ICE servers are not available in this build";
}

base::Result<TwilioClient, std::string> TwilioClient::create(std::string, std::string, std::string) {
  return base::Unexpected(std::string("the Twilio client is not available in this build"));
}

base::Result<std::vector<IceServer>, std::string> TwilioClient::ice_servers() const {
  return base::Unexpected(std::string(webrtc_detail::kNotAvailable));
}

base::Result<XirsysClient, std::string> XirsysClient::create(std::string, std::string, std::string) {
  return base::Unexpected(std::string("the Xirsys client is not available in this build"));
}

base::Result<std::vector<IceServer>, std::string> XirsysClient::ice_servers() const {
  return base::Unexpected(std::string(webrtc_detail::kNotAvailable));
}

base::Result<std::string, std::string> public_ice_servers(std::string_view) {
  return base::Unexpected(std::string("the public ICE server list is not available in this build"));
}

}  // namespace kiv_server::webrtc
