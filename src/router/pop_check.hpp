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

#include "auth/openssl.hpp"
#include "base/result.hpp"
#include "config/settings.hpp"

namespace kiv_server::router {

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
  // exactly `id`. Errors: "pop_token can't be decoded: <kind>" (no usable key:
  // InvalidKey; a bad token or signature: the decoder's kind), or "Error in
  // proving possession" (no "sub", or another one).
  base::Result<void, std::string> check_pop_token(std::string_view id, std::string_view token) const;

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
