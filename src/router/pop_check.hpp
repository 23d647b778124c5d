#pragma once
// PopCheck: the proof-of-possession check of a peer's Verify request. The
// request text carries the headers "Kiv-Id" (the identity the peer claims)
// and "Kiv-Pop-Token" (an RS256 token signed by the server's key whose "sub"
// claim is that identity); the check answers kAccepted with the trimmed id
// when the token proves it, kRefused otherwise.
//
// The public key comes from `keys`: the named file when one is named (its
// inline text is then not consulted; a missing or unreadable file, or one
// that holds no usable key, refuses every check), else the inline text. The
// parsed key is kept, and the file is read again only when it changed (its
// device, inode, size, modification or change time differ), or while it was
// changed too recently for those to tell a later change within the same
// clock tick (`settle`, 2 s unless a test sets it). Each thread keeps its own
// prepared verification of the key.
//
// Blocking: a check stats the key file, may read it, and verifies an RSA
// signature: run it on a blocking pool, never on a connection's thread.
// Thread-safety: one PopCheck may be used by any number of threads at once.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/jwt.hpp"
#include "auth/openssl.hpp"
#include "base/result.hpp"
#include "config/settings.hpp"

namespace kiv_server::router {

// Why a token does not prove the identity it is offered for.
class PopError {
 public:
  enum class Kind {
    NoKey,       // no usable public key
    Token,       // the token does not decode or its signature does not verify
    Claims,      // the claims are not a JSON object
    Possession,  // no "sub" claim, or one naming another identity
  };

  static PopError no_key() { return PopError(Kind::NoKey, {}); }
  static PopError token(auth::JwtError::Kind cause) { return PopError(Kind::Token, cause); }
  static PopError claims() { return PopError(Kind::Claims, {}); }
  static PopError possession() { return PopError(Kind::Possession, {}); }

  Kind kind() const { return kind_; }
  // The decoder's kind of a Token error.
  auth::JwtError::Kind token_error() const { return token_error_; }
  // "pop_token can't be decoded: <InvalidKey | the decoder's kind | Json>", or
  // "Error in proving possession".
  std::string display() const;

 private:
  PopError(Kind kind, auth::JwtError::Kind token_error) : kind_(kind), token_error_(token_error) {}
  Kind kind_;
  auth::JwtError::Kind token_error_;
};

class PopCheck {
 public:
  static constexpr std::string_view kAccepted = "HTTP/1.1 200 OK\r\n\r\n";
  static constexpr std::string_view kRefused = "HTTP/1.1 401 Unauthorized\r\n\r\n";

  static constexpr std::chrono::milliseconds kSettle{2000};

  explicit PopCheck(const config::KeysSetting& keys, std::chrono::milliseconds settle = kSettle);

  // The check of the request text `payload` (invalid UTF-8 becomes U+FFFD):
  // (kAccepted, the trimmed "Kiv-Id" value) when its token proves the id,
  // (kRefused, none) when a header is missing or the check fails.
  std::pair<std::string, std::optional<std::string>> on_http_handshake(std::string_view payload) const;

  // The token must verify with the public key and its "sub" claim must be
  // exactly `id`. Errors: NoKey, Token (a bad token or signature), Claims, or
  // Possession (no "sub", or another one).
  base::Result<void, PopError> check_pop_token(std::string_view id, std::string_view token) const;

  // How many times the key was read and parsed so far.
  std::uint64_t key_loads() const;

 private:
  // What tells one version of the key file from another.
  struct FileStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const FileStamp& o) const;
  };

  // The key to check with now (null: none usable).
  auth::KeyPtr current_key() const;

  const std::optional<std::filesystem::path> file_;  // the key file, when one is named
  const auth::KeyPtr inline_key_;                    // parsed once, when none is
  const std::chrono::milliseconds settle_;

  mutable std::mutex mutex_;
  mutable std::optional<FileStamp> stamp_;  // guarded by mutex_: the file version key_ was read from
  mutable auth::KeyPtr key_;                // guarded by mutex_
  mutable std::uint64_t loads_ = 0;         // guarded by mutex_
};

}  // namespace kiv_server::router
