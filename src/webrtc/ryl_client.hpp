#pragma once
// RylClient: the relay server's association client. create_association posts
// "/ryl/association/<session id>" at the root of the relay's base URL (a
// bearer token when an API key is configured) and, on a 200 answer, gives the
// relay address to hand to peers. Blocking (10 s per request); copies share
// the HTTP client's connections. Nothing is logged here; error texts never
// hold the API key.
//
// RylAssociation is the answer of the session relay route: the session id and
// the relays its peers are to use, written as compact JSON.
//
// Thread-safety: read-only after construction; any number of threads may call
// create_association at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "model/record_codec.hpp"
#include "webrtc/blocking_client.hpp"
#include "webrtc/error.hpp"

namespace kiv_server::webrtc {

struct RylRelay {
  std::string url;
  friend bool operator==(const RylRelay&, const RylRelay&) = default;
};

struct RylAssociation {
  model::Uuid id;  // the session id
  std::vector<RylRelay> relays;

  // {"id":"<36-character lower-case uuid>","relays":[{"url":"..."},...]}
  std::string to_json() const;
};

class RylClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};
  static constexpr std::string_view kAssociationPath = "/ryl/association/";
  static constexpr std::string_view kStatusError = "Unexpected status code while ryl association creation: ";

  // Fails (Url) with "Unexpected error while parsing ryl server url: " and
  // the parser's error.
  static base::Result<RylClient, WebrtcError> create(std::string_view http_url, std::optional<std::string> api_key);

  // Blocks until the relay server answered or the request failed. On status
  // 200: the base URL's normalised text without trailing "/" (the answer's
  // body is not read). Otherwise: Url with the URL error, Http with the HTTP
  // client's error text, or Status with kStatusError + "<code> <reason>".
  base::Result<std::string, WebrtcError> create_association(const model::Uuid& session_id) const;

  const boost::urls::url& base_url() const { return base_url_; }
  const BlockingHttpClient& http() const { return http_; }

 private:
  RylClient(boost::urls::url base_url, std::optional<std::string> api_key);
  boost::urls::url base_url_;
  std::optional<std::string> api_key_;  // secret: never log
  BlockingHttpClient http_;
};

}  // namespace kiv_server::webrtc
