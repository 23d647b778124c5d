#pragma once
// TokenService: the token key pair as the service cell holds it. Loading the
// keys is not available in this build yet: each load fails with a clear error.

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/settings.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kiv_server::services::token {

class TokenServiceError {
 public:
  enum class Kind { OpenSsl, Io, Json, Token, Base64, KeyFormat, InvalidToken, InvalidKey, PrivateKeyIsMissing, PublicKeyIsMissing };
  TokenServiceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string display() const { return "Token service error: " + detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

using KeyPtr = std::shared_ptr<EVP_PKEY>;

struct TokenService {
  std::optional<KeyPtr> private_key;  // signs the server's tokens
  std::optional<KeyPtr> public_key;   // verifies them; served to clients

  // Each reads its key from the named PEM file, else from the inline PEM text.
  base::Result<void, TokenServiceError> load_public_key(const config::KeysSetting& keys);
  base::Result<void, TokenServiceError> load_private_key(const config::KeysSetting& keys);
};

}  // namespace kiv_server::services::token
