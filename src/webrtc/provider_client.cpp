#include "webrtc/provider_client.hpp"

#include <openssl/evp.h>

#include <vector>

#include <boost/url/parse.hpp>

#include "config/url.hpp"

namespace kiv_server::webrtc {

std::string basic_credentials(std::string_view id, std::string_view secret) {
  std::string plain;
  plain.reserve(id.size() + 1 + secret.size());
  plain.append(id).append(":").append(secret);
  std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
  int n =
      EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

base::Result<ProviderClient, std::string> make_provider_client(std::string_view id, std::string_view secret,
                                                               std::string relay_tcp_address, std::string_view base_url,
                                                               std::string_view encoded_path,
                                                               std::string_view url_error) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return base::Unexpected(std::string(url_error) + parsed.error().message());
  auto url = config::resolve_path(*parsed, "/");
  if (!url) return base::Unexpected(std::string(url_error) + url.error());
  url->set_encoded_path(encoded_path);
  http_client::HttpClient http(http_client::Options{.connect_timeout = ProviderClient::kRequestTimeout,
                                                    .total_timeout = ProviderClient::kRequestTimeout});
  return ProviderClient{std::move(*url), basic_credentials(id, secret), std::move(http), std::move(relay_tcp_address)};
}

boost::asio::awaitable<base::Result<std::string, std::string>> fetch(ProviderClient client, http_client::Method method,
                                                                     boost::asio::thread_pool& blocking_pool,
                                                                     std::string status_error) {
  http_client::Request request{.method = method,
                               .url = std::string(client.url.buffer()),
                               .headers = {{"Authorization", "Basic " + client.credentials}}};
  auto answer = co_await client.http_client.send_async(blocking_pool, std::move(request));
  if (!answer) co_return base::Unexpected(answer.error().display());
  if (answer->status != 200) co_return base::Unexpected(std::move(status_error));
  co_return std::move(answer->body);
}

}  // namespace kiv_server::webrtc
