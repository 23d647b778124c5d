#pragma once
// JSON Web Tokens in the compact serialization, signed with RS256
// (RSASSA-PKCS1-v1_5 over SHA-256) and nothing else. The algorithm is fixed by
// the caller's choice of these functions, never by a token's header: a token
// whose header names "none", HS256 or anything else is still checked as RS256
// and fails unless an RSA signature by the given key is there.
//
// Thread-safe: pure functions; the key may be shared by many threads.

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "auth/openssl.hpp"
#include "base/result.hpp"

namespace kiv_server::auth {

class JwtError {
 public:
  enum class Kind {
    Malformed,         // not three segments, or a header or claims part that is not JSON
    Base64,            // a segment that is not unpadded base64url
    InvalidKey,        // no key, or a key that is not RSA
    InvalidSignature,  // the signature does not verify
    Crypto,            // OpenSSL failed while signing or verifying
  };
  JwtError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // One line, e.g. "invalid signature" or "base64 error: invalid base64url symbol at offset 3".
  std::string display() const;
  // The kind's name with the detail, e.g. "InvalidSignature" or "Base64(\"...\")".
  std::string debug() const;

 private:
  Kind kind_;
  std::string detail_;  // never holds token or key bytes
};

// The kind's name as debug() writes it: "InvalidSignature".
std::string_view kind_name(JwtError::Kind kind);

// The compact token: base64url(header) "." base64url(claims) "." base64url(signature),
// no padding. `header_json` and `claims_json` are used byte for byte.
base::Result<std::string, JwtError> sign_rs256(std::string_view header_json, std::string_view claims_json,
                                               EVP_PKEY* private_key);

// The decoded header and claims of a token whose RS256 signature by
// `public_key` verifies over its first two segments exactly as received. The
// header must be a well-formed JSON object (its content is not judged); the
// claims are handed back as they are, for the caller's strict reader (see
// is_json to tell malformed JSON from claims of the wrong shape).
struct VerifiedToken {
  std::string header;
  std::string claims;
};
base::Result<VerifiedToken, JwtError> verify_rs256(std::string_view token, EVP_PKEY* public_key);

// The RS256 check of one RSA public key, set up once and reused for many
// tokens (setting up an OpenSSL verification costs about as much as a small
// part of the check itself). Not thread-safe: one per thread.
class Rs256Verifier {
 public:
  // Fails with InvalidKey for a key that is not RSA, Crypto when OpenSSL
  // cannot set the check up.
  static base::Result<Rs256Verifier, JwtError> create(KeyPtr public_key);

  base::Result<VerifiedToken, JwtError> verify(std::string_view token);
  const KeyPtr& key() const { return key_; }

 private:
  Rs256Verifier(KeyPtr key, PkeyCtxPtr ctx, MdCtxPtr digest)
      : key_(std::move(key)), ctx_(std::move(ctx)), digest_(std::move(digest)) {}
  KeyPtr key_;
  PkeyCtxPtr ctx_;     // verify-initialised: PKCS#1 v1.5 padding, SHA-256
  MdCtxPtr digest_;    // reused for the SHA-256 of each token
};

// The "kid" of a token's header when it is a JSON string; none for a token
// without one or a header that does not decode. Nothing is verified.
std::optional<std::string> token_key_id(std::string_view token);

// True when `text` is one well-formed JSON value and nothing else.
bool is_json(std::string_view text);

}  // namespace kiv_server::auth
