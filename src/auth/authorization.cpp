/*
 * Splits an Authorization header into scheme and credentials, and compares API keys. Parsing first
 * trims white space by decoding UTF-8 at both ends of the text, then looks for the one space that
 * separates the two parts.
 */
#include "auth/authorization.hpp"

#include <openssl/crypto.h>

#include <cstdint>

#include "base/ascii.hpp"

namespace kiv_server::auth {
namespace {

// The Unicode White_Space code points.
bool is_unicode_space(std::uint32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680) return true;
  if (cp >= 0x2000 && cp <= 0x200a) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// The length of the white-space code point at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return is_unicode_space(b(0)) ? 1 : 0;
  if ((b(0) & 0xe0) == 0xc0 && s.size() >= 2) return is_unicode_space((b(0) & 0x1fu) << 6 | (b(1) & 0x3fu)) ? 2 : 0;
  // Three bytes are enough, as no White_Space code point needs four. The bytes e2 80 83 give
  // 0x2000 | 0 | 3 = U+2003, an em space.
  if ((b(0) & 0xf0) == 0xe0 && s.size() >= 3) {
    std::uint32_t cp = (b(0) & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

// The length of the white-space code point at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[s.size() - n]);
    if (n == 1 && c < 0x80) return is_unicode_space(c) ? 1 : 0;
    // The decoded length must equal the bytes stepped back over: an ASCII space followed by a
    // stray continuation byte gives 1 at n = 2, so nothing is trimmed.
    if ((c & 0xc0) != 0x80) return leading_space(s.substr(s.size() - n)) == n ? n : 0;  // the lead byte
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::optional<Authorization> Authorization::parse(std::string_view value) {
  value = trim(value);
  const auto space = value.find(' ');
  // Since the ends are already trimmed, a space found here has text on both sides: "Bearer " has
  // become "Bearer" and fails.
  if (space == std::string_view::npos || value.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view scheme = value.substr(0, space);
  std::string credentials(value.substr(space + 1));
  // The schemes are ASCII; no other letter lower-cases to one of theirs.
  if (base::iequals_ascii(scheme, "basic")) return Authorization{Scheme::Basic, std::move(credentials)};
  if (base::iequals_ascii(scheme, "bearer")) return Authorization{Scheme::Bearer, std::move(credentials)};
  if (base::iequals_ascii(scheme, "signature")) return Authorization{Scheme::Signature, std::move(credentials)};
  return std::nullopt;
}

bool api_key_matches(const std::optional<std::string>& configured, std::string_view presented) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree before
  // it runs.
  if (!configured || configured->empty() || configured->size() != presented.size()) return false;
  return CRYPTO_memcmp(configured->data(), presented.data(), presented.size()) == 0;
}

}  // namespace kiv_server::auth
