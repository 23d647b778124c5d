/*
 * Carries out the exchange that every provider shares. create turns the account and an origin into
 * a finished request URL and a Basic credential; get_ice_servers then sends them and passes the
 * body of a 200 answer to the table's document_from_reply. URL errors surface at construction,
 * while exchange, status and reply errors surface on each call.
 */
#include "webrtc/provider_client.hpp"

#include <openssl/evp.h>

#include <vector>

#include <boost/url/parse.hpp>

#include "config/url.hpp"

namespace kiv_server::webrtc {
namespace provider_client_detail {

// Takes the client by value so that the copy lives in the coroutine frame: the caller's client may
// go away while the request is pending.
template <class Provider>
boost::asio::awaitable<base::Result<std::string, WebrtcError>> fetch_document(ProviderClient<Provider> client,
                                                                              boost::asio::thread_pool& blocking_pool) {
  http_client::Request request{.method = Provider::kMethod,
                               .url = std::string(client.url.buffer()),
                               .headers = {{"Authorization", "Basic " + client.credentials}}};
  auto answer = co_await client.http_client.send_async(blocking_pool, std::move(request));
  if (!answer) co_return base::Unexpected(WebrtcError(WebrtcError::Kind::Http, answer.error().display()));
  if (answer->status != 200) {
    co_return base::Unexpected(WebrtcError(WebrtcError::Kind::Status, std::string(Provider::kStatusError)));
  }
  co_return Provider::document_from_reply(answer->body, client.relay_tcp_address);
}

}  // namespace provider_client_detail

std::string basic_credentials(std::string_view id, std::string_view secret) {
  std::string plain;
  plain.reserve(id.size() + 1 + secret.size());
  plain.append(id).append(":").append(secret);
  // Base64 writes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a NUL, hence
  // the + 1. For 4 input bytes that is 4 * (6 / 3) + 1 = 9; the returned n is 8, without the NUL.
  std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
  int n =
      EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

template <class Provider>
ProviderClient<Provider>::ProviderClient(boost::urls::url request_url, std::string basic, std::string relay)
    : url(std::move(request_url)),
      credentials(std::move(basic)),
      http_client(http_client::Options{.connect_timeout = kRequestTimeout, .total_timeout = kRequestTimeout}),
      relay_tcp_address(std::move(relay)) {}

template <class Provider>
base::Result<ProviderClient<Provider>, WebrtcError> ProviderClient<Provider>::create(
    std::string id, std::string secret, std::string relay_tcp_address, std::optional<std::string> base_url) {
  const std::string_view origin = base_url ? std::string_view(*base_url) : Provider::kDefaultBaseUrl;
  auto parsed = boost::urls::parse_uri(origin);
  auto url_error = [](std::string_view cause) {
    return base::Unexpected(WebrtcError(WebrtcError::Kind::Url, std::string(Provider::kUrlError) + std::string(cause)));
  };
  if (!parsed) return url_error(parsed.error().message());
  auto request_url = config::resolve_path(*parsed, "/");
  if (!request_url) return url_error(request_url.error());
  // set_encoded_path expects text that is already percent-encoded, so request_path must encode
  // whatever it takes from the id.
  request_url->set_encoded_path(Provider::request_path(id));
  return ProviderClient(std::move(*request_url), basic_credentials(id, secret), std::move(relay_tcp_address));
}

template <class Provider>
boost::asio::awaitable<base::Result<std::string, WebrtcError>> ProviderClient<Provider>::get_ice_servers(
    boost::asio::thread_pool& blocking_pool) const {
  return provider_client_detail::fetch_document(*this, blocking_pool);
}

// The member templates are defined only in this file, so a new table needs its instantiation here
// and the matching extern line in the header, or linking fails.
template class ProviderClient<Twilio>;
template class ProviderClient<Xirsys>;

}  // namespace kiv_server::webrtc
