#pragma once
// MorskClient: the blocking REST client of the identity service (30 s request
// time-out). Copies share the HTTP connection state and the public-key cache,
// so a key fetched through one copy is seen by all. Requests to the service
// are not served yet: a fetch answers a clear error and caches nothing.
//
// Thread-safety: a copy per holder; the cache is guarded by its own mutex.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "http/blocking_client.hpp"

namespace kiv_server {

class MorskClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{30};

  struct PublicKeyCache {
    std::mutex mutex;
    std::optional<std::string> key;  // guarded by mutex
  };

  // Fails with "Unexpected error while parsing morsk server uri: " and the
  // parser's error when a URL does not parse.
  static base::Result<MorskClient, std::string> create(std::string_view internal_url, std::string_view external_url,
                                                      std::optional<std::string> authentication_key,
                                                      std::optional<std::string> orvo_client_id);

  // The cached key, else fetched and stored (nothing stored after a failure).
  base::Result<std::string, std::string> get_public_key() const;

  const boost::urls::url& internal_url() const { return internal_url_; }
  const boost::urls::url& external_url() const { return external_url_; }
  const std::optional<std::string>& orvo_client_id() const { return orvo_client_id_; }
  const http::BlockingHttpClient& http() const { return http_; }
  const std::shared_ptr<PublicKeyCache>& public_key_cache() const { return public_key_cache_; }

 private:
  MorskClient(boost::urls::url internal_url, boost::urls::url external_url,
              std::optional<std::string> authentication_key, std::optional<std::string> orvo_client_id);
  base::Result<std::string, std::string> fetch_public_key() const;

  boost::urls::url internal_url_;
  boost::urls::url external_url_;
  std::optional<std::string> authentication_key_;  // secret: never log
  std::optional<std::string> orvo_client_id_;
  http::BlockingHttpClient http_;
  std::shared_ptr<PublicKeyCache> public_key_cache_;
};

}  // namespace kiv_server
