#pragma once
// TokenService: the server's token key pair, and the tokens the server signs
// with it: the proof-of-possession token handed to a registering client and
// the session token handed out with a new session. Both are RS256 JSON Web
// Tokens with the header {"alg":"RS256","typ":"JWT"}; header and claims are
// compact JSON with their members in a fixed order (peers store the tokens and
// compare their bytes, so the order is part of the format).
//
// Thread-safety: the service cell holds one TokenService behind its
// reader-writer lock. The key loading writes it under the exclusive lock at
// start-up; the token functions only read it, under the shared lock, from any
// number of threads at once (each signing call holds its own reference to the
// key for its length).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "auth/jwt.hpp"
#include "auth/openssl.hpp"
#include "base/display.hpp"
#include "base/result.hpp"
#include "config/settings.hpp"
#include "json/error.hpp"
#include "model/field_types.hpp"

namespace kiv_server::auth {

// The error of every token operation. The display text of a variant with a
// cause is its text followed by the cause's display text; its debug form is
// the variant's name followed by the cause's debug form in parentheses. A
// variant without a cause displays its text and debug-prints its name.
class TokenServiceError {
 public:
  enum class Kind {
    OpenSslErrorStack,    // "Open ssl error stack: "
    OpenSslError,         // "Open ssl error: "
    IoError,              // "Io error: ": a configured key file can't be opened or read
    JsonError,            // "Json error: ": token JSON can't be written, or claims can't be read
    TokenError,           // "Token error: ": signing fails, or a token does not decode or verify
    KeyFormatError,       // "Key format error: "
    Base64DecodeError,    // "Base64 decode error: "
    InvalidToken,         // "Invalid token": expired, or an expiry beyond the dates we represent
    InvalidPrivateKey,    // "Invalid private key"
    InvalidPublicKey,     // "Invalid public key"
    PrivateKeyIsMissing,  // "Private key is missing"
    PublicKeyIsMissing,   // "Public key is missing"
  };

  explicit TokenServiceError(Kind kind) : kind_(kind) {}
  TokenServiceError(Kind kind, std::string cause, std::string cause_debug)
      : kind_(kind), cause_(std::move(cause)), cause_debug_(std::move(cause_debug)) {}
  static TokenServiceError io(const std::error_code& ec);
  // An IoError about the file at `path`: its display names the path.
  static TokenServiceError io_at(std::string_view path, const std::error_code& ec);
  static TokenServiceError json(const json::Error& e);
  static TokenServiceError json(std::string writer_error);
  static TokenServiceError token(const JwtError& e);

  Kind kind() const { return kind_; }
  // A TokenError whose signature did not verify with the key given.
  bool is_bad_signature() const { return bad_signature_; }
  std::string display() const;
  std::string debug() const;

 private:
  Kind kind_;
  std::optional<std::string> cause_;  // display text of the cause
  std::string cause_debug_;
  bool bad_signature_ = false;
};

struct TokenService {
  KeyPtr private_key;  // RSA; signs every token the server makes; null until loaded
  KeyPtr public_key;   // RSA; the matching public key, served to clients; null until loaded

  // Loads one key from `keys`: when the file setting is present and the path
  // exists, the whole file is read (IoError when it can't be read, or is larger
  // than kMaxKeyFileSize) and parsed; when the file setting is present but the
  // path does not exist, nothing is loaded; without a file setting the inline
  // text is parsed when present. A parsed key replaces the held one. The public
  // key must be a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) of an RSA key,
  // else InvalidPublicKey; the private key a PEM "RSA PRIVATE KEY" (PKCS#1) or
  // unencrypted "PRIVATE KEY" (PKCS#8) block of an RSA key, else
  // InvalidPrivateKey. Afterwards, no key held gives PublicKeyIsMissing or
  // PrivateKeyIsMissing. The server loads the public key first.
  base::Result<void, TokenServiceError> load_public_key(const config::KeysSetting& keys);
  base::Result<void, TokenServiceError> load_private_key(const config::KeysSetting& keys);
};

inline constexpr std::size_t kMaxKeyFileSize = 1 << 20;

// PEM parsing as the key loading does it; the first block of the wanted kind
// counts, blocks of other kinds before it are passed over.
base::Result<KeyPtr, TokenServiceError> parse_public_key_pem(std::string_view pem);
base::Result<KeyPtr, TokenServiceError> parse_private_key_pem(std::string_view pem);

// The issuer of proof-of-possession tokens.
inline constexpr std::string_view kPopIssuer = "rudurar";
// How long a session token is valid.
inline constexpr std::chrono::seconds kSessionTokenLifetime{120};

// The proof-of-possession token: claims {"iss":"rudurar","sub":sub,"cnf":C},
// where C is the compact JSON text {"user":user} (or {} without a user),
// carried as one JSON string. No time claims: the token does not expire.
// Errors: PrivateKeyIsMissing without a private key; JsonError when a text is
// not valid UTF-8; TokenError when signing fails.
base::Result<std::string, TokenServiceError> create_pop_token(const TokenService& service, std::string_view sub,
                                                              const std::optional<std::string>& user);

// The session token: claims {"kiv_session_id","kiv_source_id","kiv_target_id","iat","exp"}
// in this order, iat = `now` in whole seconds, exp = iat + 120. Errors as
// create_pop_token, and TokenError when `now` lies before the Unix epoch.
base::Result<std::string, TokenServiceError> create_session_token(
    const TokenService& service, const model::Uuid& session_id, std::string_view source_id, std::string_view target_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kiv_server::auth
