#pragma once
// AccessTokenKeySource: where request authentication gets the identity
// service's public key (a PEM "PUBLIC KEY" text) for checking access tokens.
// The identity-service client stands behind it in the server.
//
// Thread-safety: public_key is called from many request threads at once.

#include <optional>
#include <string>

namespace kiv_server::auth {

class AccessTokenKeySource {
 public:
  virtual ~AccessTokenKeySource() = default;
  // The key, or none when the identity service gives none. Blocks.
  virtual std::optional<std::string> public_key() const = 0;
};

}  // namespace kiv_server::auth
