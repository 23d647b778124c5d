#pragma once
// AccessTokenKeySource: where request authentication gets the identity
// service's public key (a PEM "PUBLIC KEY" text) for checking access tokens.
// The identity-service client stands behind it in the server.
//
// Thread-safety: public_key is called from many request threads at once.

#include <optional>
#include <string>
#include <string_view>

namespace kiv_server::auth {

class AccessTokenKeySource {
 public:
  virtual ~AccessTokenKeySource() = default;
  // The key for a token whose header names `kid` (none: a token without
  // one), or none when the identity service gives none. Blocks.
  virtual std::optional<std::string> public_key(std::optional<std::string_view> kid) const = 0;
  // After a token's signature failed with `failed_pem`: another key for `kid`
  // when the identity service now publishes one; none otherwise. Blocks.
  virtual std::optional<std::string> key_after_failure(std::optional<std::string_view> kid,
                                                       std::string_view failed_pem) const = 0;
};

}  // namespace kiv_server::auth
