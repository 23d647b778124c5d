/*
 * Carries out PKI operations on the calling thread: build the request, send it, read the answer in
 * the blocking wording. A request that cannot be built returns its error before anything is sent.
 * Only CA chains go through the shared cache, which is asked before the request and filled after a
 * success.
 */
#include "varnu/sync_varnu_client.hpp"

#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "varnu/protocol.hpp"

namespace kiv_server::varnu {

std::optional<boost::urls::url> parse_base_url(std::string_view url, std::string_view log_target) {
  // Accepts only a URL with a scheme; a bare path is refused.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    base::logger(std::string(log_target))->error("{}", parsed.error().message());
    return std::nullopt;
  }
  // The parse result only points into the caller's text; this copy owns its characters and can
  // outlive it.
  return boost::urls::url(*parsed);
}

SyncVarnuClient::SyncVarnuClient(boost::urls::url url, std::string api_key, CaChainCachePtr cache,
                                 VarnuOptions options)
    : url_(std::move(url)),
      api_key_(std::move(api_key)),
      http_(http_client::Options{.total_timeout = options.request_timeout}),
      cache_(std::move(cache)) {}

std::optional<SyncVarnuClient> SyncVarnuClient::create(std::string_view url, std::string api_key,
                                                       CaChainCachePtr cache, VarnuOptions options) {
  auto parsed = parse_base_url(url, "kiv_server::varnu::sync_varnu_client");
  if (!parsed) return std::nullopt;
  return SyncVarnuClient(std::move(*parsed), std::move(api_key), std::move(cache), options);
}

base::Result<std::string, VarnuError> SyncVarnuClient::get_ca_chain(std::string_view name) const {
  // A hit returns without any request, so a cached chain is not checked against the server again.
  if (auto cached = cache_->get(name)) return std::move(*cached);
  auto request = ca_chain_request(url_, api_key_, name);
  if (!request) return base::Unexpected(std::move(request).error());
  // No lock is held while sending, so two threads that miss the same name may both fetch it; the
  // later put replaces the earlier.
  auto chain = read_answer(Operation::CaChain, Form::Blocking, http_.send(*request));
  // Stores a copy, since the chain itself is still to be returned.
  if (chain) cache_->put(std::string(name), *chain);
  return chain;
}

base::Result<std::string, VarnuError> SyncVarnuClient::get_common_name(std::string_view csr) const {
  auto request = common_name_request(url_, api_key_, csr);
  if (!request) return base::Unexpected(std::move(request).error());
  return read_answer(Operation::CommonName, Form::Blocking, http_.send(*request));
}

base::Result<std::string, VarnuError> SyncVarnuClient::sign_certificate(std::string_view csr,
                                                                        std::string_view realm) const {
  auto request = sign_request(url_, api_key_, csr, realm);
  if (!request) return base::Unexpected(std::move(request).error());
  return read_answer(Operation::Sign, Form::Blocking, http_.send(*request));
}

}  // namespace kiv_server::varnu
