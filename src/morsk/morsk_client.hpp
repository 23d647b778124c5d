#pragma once
// MorskClient: the blocking REST client of the identity service. It discovers
// the service's token-signing keys for the request authenticator, registers
// the web client at OnPrem start-up and provisions users.
//
// Every request goes to `internal_url`; `external_url` is only used to map the
// key set's published address back to the internal one. Copies share one HTTP
// client (30 s limit per request) and one key cache; the URLs, the key and the
// client id are copied. `configure_web_client` changes `client_id` and runs
// once at start-up before any copy exists; everything else only reads the
// client and may run on any thread at once.
//
// All operations block the calling thread. Errors are MorskError values;
// nothing here logs except the key discovery, which logs its own failures and
// gives its caller a key or nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "http_client/http_client.hpp"
#include "model/account.hpp"
#include "model/field_types.hpp"
#include "morsk/error.hpp"
#include "morsk/key_discovery.hpp"
#include "morsk/web_client.hpp"

namespace kiv_server::morsk {

struct MorskOptions {
  // Limit of one request; also of one key discovery as a whole (its two
  // requests together), and of a caller's wait for a discovery in flight.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Least time between two discoveries of the key set once one is cached.
  KeyDiscovery::Clock::duration rediscovery_interval = std::chrono::seconds(30);
};

class MorskClient {
 public:
  // Fails with "Unexpected error while parsing morsk server uri: " and the
  // parser's description when either URL is not absolute. Sends nothing.
  static base::Result<MorskClient, MorskError> create(std::string_view internal_url, std::string_view external_url,
                                                      std::optional<std::string> authentication_key,
                                                      std::optional<std::string> client_id,
                                                      MorskOptions options = {});

  // The identity service's token key as PEM: the first key of its key set.
  std::optional<std::string> get_public_key() const { return get_public_key(std::nullopt); }
  // The key for a token naming `kid` (see KeyDiscovery for the matching and
  // the rediscovery rules).
  std::optional<std::string> get_public_key(std::optional<std::string_view> kid) const;
  // After a token's signature failed with `failed_pem`: a different key for
  // `kid` when a rediscovery (at most one per interval) found one.
  std::optional<std::string> get_public_key_after_failure(std::optional<std::string_view> kid,
                                                          std::string_view failed_pem) const;

  // The same without waiting, for the request path (see KeyDiscovery): the
  // cached key, what a token naming `kid` can expect, a call back once the
  // discovery it needs has ended, and after a failed signature the key a
  // discovery since brought (one more starting when due).
  std::optional<std::string> cached_public_key(std::optional<std::string_view> kid) const { return keys_->cached(kid); }
  KeyDiscovery::Readiness key_readiness(std::optional<std::string_view> kid) const { return keys_->readiness(kid); }
  void when_key_ready(std::optional<std::string_view> kid, std::function<void()> ready) const {
    keys_->when_ready(kid, std::move(ready));
  }
  std::optional<std::string> public_key_after_failure(std::optional<std::string_view> kid,
                                                      std::string_view failed_pem) const {
    return keys_->after_failure(kid, failed_pem);
  }

  // Finds the web client "OrvoZem" and updates it, or creates it, with the
  // settings for `router_url`; keeps its id in `client_id`.
  base::Result<void, MorskError> configure_web_client(boost::urls::url_view router_url);
  // The web client's description for `router_url`; `creating` leaves out
  // "client_id" and "created_date_time".
  MorskApplication web_client_settings(bool creating, boost::urls::url_view router_url) const;

  // User provisioning. Results are the "user_id" text of the answer.
  base::Result<std::string, MorskError> create_user(const model::ObjectId& user_id,
                                                    const model::AccountUser& user) const;
  base::Result<std::string, MorskError> update_user(std::string_view user_id, const model::AccountUser& user) const;
  base::Result<std::string, MorskError> update_user_password(std::string_view user_id,
                                                             std::string_view password) const;
  base::Result<void, MorskError> delete_user(std::string_view user_id) const;

  // Request bodies, compact JSON with members in the service's order.
  static std::string create_user_body(const model::ObjectId& user_id, const model::AccountUser& user);
  static std::string update_user_body(std::string_view user_id, const model::AccountUser& user);

  const boost::urls::url& internal_url() const { return internal_url_; }
  const boost::urls::url& external_url() const { return external_url_; }
  const std::optional<std::string>& client_id() const { return client_id_; }
  // True when both share the HTTP client and the key cache (copies do).
  bool shares_state_with(const MorskClient& other) const { return &http_.options() == &other.http_.options() && keys_ == other.keys_; }
  // Key set discoveries started so far, shared by all copies.
  std::uint64_t key_discoveries() const { return keys_->discoveries(); }
  // Ends the key discovery of all copies (KeyDiscovery::shut_down): at the
  // end of the server's stop, since the services keep their copies until the
  // process ends.
  void shut_down_key_discovery() const { keys_->shut_down(); }

 private:
  struct Shared;
  struct Call {
    http_client::Method method;
    std::string path;
    std::optional<std::string> body = {};  // JSON, sent with its content type
    std::string_view status_prefix = {};
  };
  struct Answer {
    std::string url;  // the request URL as sent, credentials masked
    nlohmann::ordered_json document;
  };

  MorskClient(boost::urls::url internal_url, boost::urls::url external_url,
              std::optional<std::string> authentication_key, std::optional<std::string> client_id,
              MorskOptions options);
  // The common request frame. `read` parses the answer as JSON.
  base::Result<Answer, MorskError> call(const Call& c, bool read) const;
  base::Result<std::string, MorskError> call_for_user_id(const Call& c) const;

  boost::urls::url internal_url_;
  boost::urls::url external_url_;
  std::optional<std::string> authentication_key_;  // secret: never logged or shown
  std::optional<std::string> client_id_;
  MorskOptions options_;
  http_client::HttpClient http_;  // copies share its connections
  std::shared_ptr<KeyDiscovery> keys_;
};

}  // namespace kiv_server::morsk
