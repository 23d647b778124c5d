#pragma once
// VarnuClient: the asynchronous client of the PKI server. Each operation is
// an awaitable that completes once with the answer's text or the error text;
// the HTTP exchange runs on the program's blocking pool and resumes the
// caller on its own executor, so it may be awaited from the server's runtime
// or from a private one. A request has the same overall limit as the blocking
// client's (30 s in the server): a server that accepts and never answers
// cannot hold a task for ever.
//
// Copies share the HTTP client, the pool and the CA-chain cache (the same
// instance as the server's SyncVarnuClient). Thread-safety: any thread, any
// number of operations at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "http_client/http_client.hpp"
#include "varnu/ca_chain_cache.hpp"
#include "varnu/error.hpp"
#include "varnu/sync_varnu_client.hpp"

namespace kiv_server::varnu {

class VarnuClient {
 public:
  template <class T>
  using Async = boost::asio::awaitable<base::Result<T, VarnuError>>;

  // Nothing when `url` is not an absolute URL (the parser's text is logged).
  // `pool` runs the blocking HTTP exchanges and must outlive every operation.
  static std::optional<VarnuClient> create(std::string_view url, std::string api_key, CaChainCachePtr cache,
                                           std::shared_ptr<boost::asio::thread_pool> pool,
                                           VarnuOptions options = {});

  // The chain of the CA named `name` (opaque text, also the cache key); a
  // cached chain completes at once without a request.
  Async<std::string> get_ca_chain(std::string name) const;
  Async<std::string> get_common_name(std::string csr) const;
  // Signed by the authority `realm` + " Authority".
  Async<std::string> sign_certificate(std::string csr, std::string realm) const;

  const boost::urls::url& url() const { return url_; }
  const CaChainCachePtr& cache() const { return cache_; }

 private:
  VarnuClient(boost::urls::url url, std::string api_key, CaChainCachePtr cache,
              std::shared_ptr<boost::asio::thread_pool> pool, VarnuOptions options);

  boost::urls::url url_;
  std::string api_key_;  // secret: never logged or shown
  http_client::HttpClient http_;  // copies share its connections
  CaChainCachePtr cache_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace kiv_server::varnu
