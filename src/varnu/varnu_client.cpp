/*
 * Does the PKI operations as coroutines: build the request, await the exchange on the pool, read
 * the answer in the asynchronous wording. A request that cannot be built completes with its error
 * without using the pool. CA chains are looked up in the shared cache first and stored there after
 * a success.
 */
#include "varnu/varnu_client.hpp"

#include "base/async.hpp"
#include "varnu/protocol.hpp"

namespace kiv_server::varnu {

VarnuClient::VarnuClient(boost::urls::url url, std::string api_key, CaChainCachePtr cache,
                         std::shared_ptr<boost::asio::thread_pool> pool, VarnuOptions options)
    : url_(std::move(url)),
      api_key_(std::move(api_key)),
      http_(http_client::Options{.total_timeout = options.request_timeout}),
      cache_(std::move(cache)),
      pool_(std::move(pool)) {}

std::optional<VarnuClient> VarnuClient::create(std::string_view url, std::string api_key, CaChainCachePtr cache,
                                               std::shared_ptr<boost::asio::thread_pool> pool,
                                               VarnuOptions options) {
  auto parsed = parse_base_url(url, "kiv_server::varnu::varnu_client");
  if (!parsed) return std::nullopt;
  return VarnuClient(std::move(*parsed), std::move(api_key), std::move(cache), std::move(pool), options);
}

// The name is taken by value because a coroutine keeps its parameters in its frame; a view could
// dangle by the time the body runs.
VarnuClient::Async<std::string> VarnuClient::get_ca_chain(std::string name) const {
  if (auto cached = cache_->get(name)) co_return std::move(*cached);
  auto request = ca_chain_request(url_, api_key_, name);
  if (!request) co_return base::Unexpected(std::move(request).error());
  auto cache = cache_;  // the awaiting caller may drop its copy of the client
  auto answer = co_await http_.send_async(*pool_, std::move(*request));
  auto chain = read_answer(Operation::CaChain, Form::Async, std::move(answer));
  // The name is moved only here, its last use; the lookup and the request above still needed it.
  if (chain) cache->put(std::move(name), *chain);
  co_return chain;
}

VarnuClient::Async<std::string> VarnuClient::get_common_name(std::string csr) const {
  auto request = common_name_request(url_, api_key_, csr);
  if (!request) co_return base::Unexpected(std::move(request).error());
  // Nothing after this await reads a member, so the rest does not depend on the client object
  // still existing.
  auto answer = co_await http_.send_async(*pool_, std::move(*request));
  co_return read_answer(Operation::CommonName, Form::Async, std::move(answer));
}

VarnuClient::Async<std::string> VarnuClient::sign_certificate(std::string csr, std::string realm) const {
  auto request = sign_request(url_, api_key_, csr, realm);
  if (!request) co_return base::Unexpected(std::move(request).error());
  // Each call sends a new signing request; neither the CSR nor the certificate is cached.
  auto answer = co_await http_.send_async(*pool_, std::move(*request));
  co_return read_answer(Operation::Sign, Form::Async, std::move(answer));
}

}  // namespace kiv_server::varnu
