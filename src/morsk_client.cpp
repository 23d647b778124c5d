/*
 * Builds a client from two checked URLs and hands out the service's public key through a cache
 * that its copies share. Creation parses both URLs before anything is constructed, so a client
 * always holds two absolute ones. A key request looks in the cache first and fetches only when it
 * is empty.
 */
#include "morsk_client.hpp"

#include <boost/url/parse.hpp>

namespace kiv_server {

MorskClient::MorskClient(boost::urls::url internal_url, boost::urls::url external_url,
                         std::optional<std::string> authentication_key, std::optional<std::string> orvo_client_id)
    : internal_url_(std::move(internal_url)),
      external_url_(std::move(external_url)),
      authentication_key_(std::move(authentication_key)),
      orvo_client_id_(std::move(orvo_client_id)),
      http_(kRequestTimeout),
      public_key_cache_(std::make_shared<PublicKeyCache>()) {}

base::Result<MorskClient, std::string> MorskClient::create(std::string_view internal_url,
                                                          std::string_view external_url,
                                                          std::optional<std::string> authentication_key,
                                                          std::optional<std::string> orvo_client_id) {
  auto internal = boost::urls::parse_absolute_uri(internal_url);
  if (!internal) {
    return base::Unexpected("Unexpected error while parsing morsk server uri: " + internal.error().message());
  }
  auto external = boost::urls::parse_absolute_uri(external_url);
  if (!external) {
    return base::Unexpected("Unexpected error while parsing morsk server uri: " + external.error().message());
  }
  // The parse results are views into the caller's text; making `url` objects copies it, so the
  // client does not depend on the arguments' lifetime.
  return MorskClient(boost::urls::url(*internal), boost::urls::url(*external), std::move(authentication_key),
                     std::move(orvo_client_id));
}

base::Result<std::string, std::string> MorskClient::get_public_key() const {
  // Held across the fetch too, so callers arriving together wait for one fetch and then find its
  // key instead of each starting their own.
  std::lock_guard lock(public_key_cache_->mutex);
  if (public_key_cache_->key) return *public_key_cache_->key;
  auto fetched = fetch_public_key();
  if (fetched) public_key_cache_->key = *fetched;
  return fetched;
}

base::Result<std::string, std::string> MorskClient::fetch_public_key() const {
  return base::Unexpected(std::string("fetching the identity service's key is not available in this build"));
}

}  // namespace kiv_server
