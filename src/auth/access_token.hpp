#pragma once
// The identity service's access tokens: validate_access_token checks one with
// the identity service's public key and reads its claims. Exactly three
// checks: the RS256 signature by that key, claims readable as
// AccessTokenClaims, and an expiry that has not passed. Issuer, audience,
// scopes, roles and time of issue are handed back unjudged; a "not before"
// time, when the token has one, must have come.
//
// Thread-safe: pure functions of their arguments and the clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/token_service.hpp"
#include "base/result.hpp"
#include "json/reader.hpp"

namespace kiv_server::auth {

struct AccessTokenClaims {
  std::string iss;
  std::string sub;  // the user id of the request
  std::string obj;  // empty when absent
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  std::vector<std::string> aud;    // from one space-separated JSON string
  std::vector<std::string> scope;  // likewise
  std::string usr;
  std::optional<std::vector<nlohmann::ordered_json>> roles;  // absent or null: none
  std::optional<std::uint64_t> nbf;                          // "not before"; only the object form carries it

  bool operator==(const AccessTokenClaims&) const = default;
};

// Splits at every single space, keeping empty pieces ("" gives {""}).
std::vector<std::string> deserialize_space_separated(std::string_view text);

// The strict claims reader. An object: members matched by exact name, others
// ignored; a member twice, a required member missing or of the wrong type is
// an error. An array: exactly nine elements in the order of the struct
// (`roles` may be null). Anything else is an error. iat and exp are JSON
// integers 0..2^64-1 (no fraction, no exponent); iss, sub, obj and usr
// strings; aud and scope one string each; roles absent, null or an array of
// any values. The object form may also carry nbf, an integer like exp.
json::Result<AccessTokenClaims> read_access_token_claims(std::string_view claims_json);

// The latest expiry we represent: the last second of the year 9999 (UTC).
inline constexpr std::uint64_t kMaxExpiry = 253402300799;

// Verifies `token` as RS256 with `public_key_pem` (a PEM "PUBLIC KEY" block of
// an RSA key; none fails the token) whatever the token's header says, then
// reads its claims and checks that `now` lies before exp and not before nbf.
// Errors: TokenError (no or unusable key, malformed token, bad signature),
// JsonError (claims unreadable), InvalidToken (now >= exp, now < nbf, exp beyond
// kMaxExpiry, or a clock before the Unix epoch). `service` is not read: the
// caller holds the service cell's shared lock around the call.
base::Result<AccessTokenClaims, TokenServiceError> validate_access_token(
    const TokenService& service, std::string_view token, const std::optional<std::string>& public_key_pem,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kiv_server::auth
