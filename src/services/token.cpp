/*
 * Both loaders refuse at once: they ignore the settings passed in, leave private_key and
 * public_key as they were, and return an error whose kind tells which of the two keys was asked
 * for.
 */
#include "services/token.hpp"

namespace kiv_server::services::token {

base::Result<void, TokenServiceError> TokenService::load_public_key(const config::KeysSetting&) {
  return base::Unexpected(TokenServiceError(TokenServiceError::Kind::PublicKeyIsMissing,
                                            "loading token keys is not available in this build"));
}

base::Result<void, TokenServiceError> TokenService::load_private_key(const config::KeysSetting&) {
  return base::Unexpected(TokenServiceError(TokenServiceError::Kind::PrivateKeyIsMissing,
                                            "loading token keys is not available in this build"));
}

}  // namespace kiv_server::services::token
