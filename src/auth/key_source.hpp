#pragma once
// AccessTokenKeySource: where request authentication gets the identity
// service's public key (a PEM "PUBLIC KEY" text) for checking access tokens.
// The identity-service client stands behind it in the server.
//
// Nothing here waits on the identity service: a request whose key is not
// cached waits for its discovery before it takes a thread (when_ready, the
// plan's gate), never on one.
//
// Thread-safety: every member is called from many request threads at once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_server::auth {

class AccessTokenKeySource {
 public:
  // What a token naming a kid can expect now.
  enum class Readiness {
    Known,        // its key is cached
    Discovering,  // it is not, and a discovery is in flight or due
    Unknown,      // it is not, and no discovery will look for it yet
  };

  virtual ~AccessTokenKeySource() = default;
  // The cached key for a token whose header names `kid` (none: a token
  // without one), or none. Never waits.
  virtual std::optional<std::string> public_key(std::optional<std::string_view> kid) const = 0;
  virtual Readiness readiness(std::optional<std::string_view> kid) const = 0;
  // Calls `ready` once, from any thread, when the discovery a token naming
  // `kid` needs has ended (at once when none is needed). Never waits.
  virtual void when_ready(std::optional<std::string_view> kid, std::function<void()> ready) const = 0;
  // After a token's signature failed with `failed_pem`: another key for
  // `kid` when one is cached now; none otherwise (a discovery then starts
  // when one is due, for the tokens after this one). Never waits.
  virtual std::optional<std::string> key_after_failure(std::optional<std::string_view> kid,
                                                       std::string_view failed_pem) const = 0;
};

}  // namespace kiv_server::auth
