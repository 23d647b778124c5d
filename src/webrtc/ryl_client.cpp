#include "webrtc/ryl_client.hpp"

#include <boost/url/parse.hpp>

namespace kiv_server::webrtc {

RylClient::RylClient(boost::urls::url base_url, std::optional<std::string> api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), http_(kRequestTimeout) {}

base::Result<RylClient, std::string> RylClient::create(std::string_view http_url, std::optional<std::string> api_key) {
  auto parsed = boost::urls::parse_uri(http_url);
  if (!parsed) return base::Unexpected("Unexpected error while parsing ryl server url: " + parsed.error().message());
  return RylClient(boost::urls::url(*parsed), std::move(api_key));
}

base::Result<void, std::string> RylClient::associate(const RylAssociation&) const {
  return base::Unexpected(std::string("relay associations are not available in this build"));
}

}  // namespace kiv_server::webrtc
