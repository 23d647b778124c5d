#pragma once
// The PKI server's clients: VarnuClient (asynchronous) and SyncVarnuClient
// (blocking, 30 s request time-out). Both share one cache handle. Copies share
// the HTTP connection state and the cache. The REST calls are not served yet:
// each operation answers a clear error.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "http/blocking_client.hpp"

namespace kiv_server::varnu {

// Shared between the two PKI clients of the server.
struct VarnuCache {};
using VarnuCachePtr = std::shared_ptr<VarnuCache>;

class VarnuClient {
 public:
  // Nothing when the URL does not parse (the parse error is logged).
  static std::optional<VarnuClient> create(std::string_view url, std::string api_key, VarnuCachePtr cache);

  const boost::urls::url& url() const { return url_; }
  const VarnuCachePtr& cache() const { return cache_; }
  const http::BlockingHttpClient& http() const { return http_; }

  // The CA chain in PEM form.
  base::Result<std::string, std::string> ca_chain() const;

 private:
  VarnuClient(boost::urls::url url, std::string api_key, VarnuCachePtr cache);
  boost::urls::url url_;
  std::string api_key_;  // secret: never log
  http::BlockingHttpClient http_;
  VarnuCachePtr cache_;
};

class SyncVarnuClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{30};
  // Nothing when the URL does not parse (the parse error is logged).
  static std::optional<SyncVarnuClient> create(std::string_view url, std::string api_key, VarnuCachePtr cache);

  const boost::urls::url& url() const { return url_; }
  const VarnuCachePtr& cache() const { return cache_; }
  const http::BlockingHttpClient& http() const { return http_; }

  base::Result<std::string, std::string> ca_chain() const;

 private:
  SyncVarnuClient(boost::urls::url url, std::string api_key, VarnuCachePtr cache);
  boost::urls::url url_;
  std::string api_key_;  // secret: never log
  http::BlockingHttpClient http_;
  VarnuCachePtr cache_;
};

}  // namespace kiv_server::varnu
