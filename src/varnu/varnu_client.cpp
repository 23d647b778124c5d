#include "varnu/varnu_client.hpp"

#include "base/async.hpp"
#include "varnu/protocol.hpp"

namespace kiv_server::varnu {

VarnuClient::VarnuClient(boost::urls::url url, std::string api_key, CaChainCachePtr cache,
                         std::shared_ptr<boost::asio::thread_pool> pool, VarnuOptions options)
    : url_(std::move(url)),
      api_key_(std::move(api_key)),
      http_(std::make_shared<morsk::Transport>(options.request_timeout)),
      cache_(std::move(cache)),
      pool_(std::move(pool)) {}

std::optional<VarnuClient> VarnuClient::create(std::string_view url, std::string api_key, CaChainCachePtr cache,
                                               std::shared_ptr<boost::asio::thread_pool> pool,
                                               VarnuOptions options) {
  auto parsed = parse_base_url(url, "kiv_server::varnu::varnu_client");
  if (!parsed) return std::nullopt;
  return VarnuClient(std::move(*parsed), std::move(api_key), std::move(cache), std::move(pool), options);
}

boost::asio::awaitable<base::Result<morsk::Response, std::string>> VarnuClient::exchange(
    morsk::Request request) const {
  auto work = [http = http_, request = std::move(request)] { return http->send(request); };
  co_return co_await base::run_blocking(*pool_, std::move(work));
}

VarnuClient::Async<std::string> VarnuClient::get_ca_chain(std::string name) const {
  if (auto cached = cache_->get(name)) co_return std::move(*cached);
  auto request = ca_chain_request(url_, api_key_, name);
  if (!request) co_return base::Unexpected(std::move(request).error());
  auto cache = cache_;  // the awaiting caller may drop its copy of the client
  auto chain = read_answer(Operation::CaChain, Form::Async, co_await exchange(std::move(*request)));
  if (chain) cache->put(std::move(name), *chain);
  co_return chain;
}

VarnuClient::Async<std::string> VarnuClient::get_common_name(std::string csr) const {
  auto request = common_name_request(url_, api_key_, csr);
  if (!request) co_return base::Unexpected(std::move(request).error());
  co_return read_answer(Operation::CommonName, Form::Async, co_await exchange(std::move(*request)));
}

VarnuClient::Async<std::string> VarnuClient::sign_certificate(std::string csr, std::string realm) const {
  auto request = sign_request(url_, api_key_, csr, realm);
  if (!request) co_return base::Unexpected(std::move(request).error());
  co_return read_answer(Operation::Sign, Form::Async, co_await exchange(std::move(*request)));
}

}  // namespace kiv_server::varnu
