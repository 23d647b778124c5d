#pragma once
// RylClient: the relay server's association client (blocking HTTP client,
// 10 s request time-out). Copies share the HTTP connection state. Creating
// associations is not served yet: it answers a clear error.

#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "webrtc/blocking_client.hpp"

namespace kiv_server::webrtc {

// A relay association request.
struct RylAssociation {
  std::string id;
  std::vector<std::string> relays;
};

class RylClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};

  // Fails with "Unexpected error while parsing ryl server url: " and the
  // parser's error.
  static base::Result<RylClient, std::string> create(std::string_view http_url, std::optional<std::string> api_key);

  base::Result<void, std::string> associate(const RylAssociation& association) const;

  const boost::urls::url& base_url() const { return base_url_; }
  const BlockingHttpClient& http() const { return http_; }

 private:
  RylClient(boost::urls::url base_url, std::optional<std::string> api_key);
  boost::urls::url base_url_;
  std::optional<std::string> api_key_;  // secret: never log
  BlockingHttpClient http_;
};

}  // namespace kiv_server::webrtc
