#pragma once
// Authorization: the parsed "Authorization" header of a REST request: the
// scheme (Basic, Bearer or Signature, matched in any letter case) and its
// credentials, which can hold no space.
//
// Thread-safe: values.

#include <optional>
#include <string>
#include <string_view>

namespace kiv_server::auth {

struct Authorization {
  enum class Scheme { Basic, Bearer, Signature };
  Scheme scheme;
  std::string credentials;  // exactly as sent; a secret for Basic and Bearer: never log

  // White space at both ends is removed (Unicode white space), the rest must
  // split at single spaces into exactly two pieces (two spaces in a row give an
  // empty piece, which counts), and the first must be one of the three schemes
  // in any letter case. Anything else gives none.
  static std::optional<Authorization> parse(std::string_view value);
};

// Whether `presented` is the configured API key: compared in constant time;
// no key, or an empty one, never matches.
bool api_key_matches(const std::optional<std::string>& configured, std::string_view presented);

}  // namespace kiv_server::auth
