#pragma once
// What the two ICE providers' clients share: the request URL, the Basic
// credentials, the HTTP client (5 s for a whole request; copies share its
// connections) and the relay TCP address, plus the one exchange both make.
//
// Thread-safety: read-only after construction; copies may be used on any
// thread at once.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "http_client/http_client.hpp"

namespace kiv_server::webrtc {

struct ProviderClient {
  static constexpr std::chrono::seconds kRequestTimeout{5};

  boost::urls::url url;
  std::string credentials;  // secret: never log (base64 of "id:secret")
  http_client::HttpClient http_client;
  std::string relay_tcp_address;
};

// Standard base64 (with padding) of `id`, ":" and `secret`.
std::string basic_credentials(std::string_view id, std::string_view secret);

// A client whose requests go to `encoded_path` (already percent-encoded) at
// the root of `base_url`, with the Basic credentials of `id` and `secret` and
// an HTTP client whose every request ends within kRequestTimeout. Fails with
// `url_error` followed by the parser's text.
base::Result<ProviderClient, std::string> make_provider_client(std::string_view id, std::string_view secret,
                                                               std::string relay_tcp_address, std::string_view base_url,
                                                               std::string_view encoded_path,
                                                               std::string_view url_error);

// One request of `method` to the client's URL with the header
// "Authorization: Basic <credentials>" and no body of its own. Yields the body
// of a 200 answer; any other status fails with `status_error`, no answer
// (connect, TLS, time-out) with the HTTP client's error text. The blocking
// exchange runs on `blocking_pool`; the caller resumes on its own executor.
boost::asio::awaitable<base::Result<std::string, std::string>> fetch(ProviderClient client, http_client::Method method,
                                                                     boost::asio::thread_pool& blocking_pool,
                                                                     std::string status_error);

// fetch, then `client.document_from_reply(body)` of the 200 answer's body.
// Works on its own copy of the client.
template <class Client>
boost::asio::awaitable<base::Result<std::string, std::string>> fetch_document(Client client, http_client::Method method,
                                                                              boost::asio::thread_pool& blocking_pool,
                                                                              std::string status_error) {
  auto body = co_await fetch(client, method, blocking_pool, std::move(status_error));
  if (!body) co_return base::Unexpected(std::move(body).error());
  co_return client.document_from_reply(*body);
}

}  // namespace kiv_server::webrtc
