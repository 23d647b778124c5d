#pragma once
// SyncVarnuClient: the blocking client of the PKI server, for the REST
// handlers' threads. Each operation blocks until the answer is read whole or
// the request's time limit (30 s in the server) ends it. An answer body is
// decoded from the character set its Content-Type names (UTF-8 when none).
//
// Copies share the HTTP client and the CA-chain cache (the same instance as
// the server's VarnuClient). Thread-safety: any thread, any number at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "http_client/http_client.hpp"
#include "varnu/ca_chain_cache.hpp"
#include "varnu/error.hpp"

namespace kiv_server::varnu {

struct VarnuOptions {
  // Overall limit of one request, connection to the end of the body.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

class SyncVarnuClient {
 public:
  // Nothing when `url` is not an absolute URL (the parser's text is logged).
  static std::optional<SyncVarnuClient> create(std::string_view url, std::string api_key, CaChainCachePtr cache,
                                               VarnuOptions options = {});

  // The chain of the CA named `name` (opaque text, also the cache key).
  base::Result<std::string, VarnuError> get_ca_chain(std::string_view name) const;
  base::Result<std::string, VarnuError> get_common_name(std::string_view csr) const;
  // Signed by the authority `realm` + " Authority".
  base::Result<std::string, VarnuError> sign_certificate(std::string_view csr, std::string_view realm) const;

  const boost::urls::url& url() const { return url_; }
  const CaChainCachePtr& cache() const { return cache_; }

 private:
  SyncVarnuClient(boost::urls::url url, std::string api_key, CaChainCachePtr cache, VarnuOptions options);

  boost::urls::url url_;
  std::string api_key_;  // secret: never logged or shown
  http_client::HttpClient http_;  // copies share its connections
  CaChainCachePtr cache_;
};

// The parsed base URL of the PKI server, or nothing after logging the
// parser's text at level error under `log_target`.
std::optional<boost::urls::url> parse_base_url(std::string_view url, std::string_view log_target);

}  // namespace kiv_server::varnu
