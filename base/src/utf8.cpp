/*
 * Decodes, checks, writes, repairs and cuts UTF-8. The checker and the lossy copy walk their input
 * with one decoder, which reports a status and how many bytes to step over, at least one even for
 * bad input, so both loops end.
 */
#include "base/utf8.hpp"

namespace base {

// The input must not be empty, as byte 0 is read unchecked.
Utf8Char next_code_point(std::string_view in, Utf8Form form) {
  using Status = Utf8Char::Status;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const unsigned char b = byte(0);
  if (b < 0x80) return {Status::Valid, b, 1};
  std::size_t need = 0;                // continuation bytes after the lead
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    if (form == Utf8Form::Strict && b == 0xE0) lo = 0xA0;  // below: overlong
    if (form == Utf8Form::Strict && b == 0xED) hi = 0x9F;  // above: surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    if (form == Utf8Form::Strict && b == 0xF0) lo = 0x90;  // below: overlong
    if (form == Utf8Form::Strict && b == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  } else {
    return {Status::IllFormed, 0, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The input ended inside a character that was well formed so far: E2 82 alone gives Truncated
    // with length 2.
    if (k == in.size()) return {Status::Truncated, 0, k};
    const unsigned char c = byte(k);
    // The length stops before the offending byte, which is then decoded afresh: in E2 41 the E2 is
    // ill-formed with length 1 and the 'A' survives.
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return {Status::IllFormed, 0, k};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {Status::Valid, cp, need + 1};
}

bool is_utf8(std::string_view bytes, Utf8Nul nul) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII, the usual case: one byte each, without decoding.
    if (const auto b = static_cast<unsigned char>(bytes[i]); b < 0x80) {
      if (b == 0 && nul == Utf8Nul::Refused) return false;
      ++i;
      continue;
    }
    const auto rest = bytes.substr(i);
    // Has to come before decoding, since the decoder refuses C0 as a lead byte.
    if (nul == Utf8Nul::AllowedAlsoAsC080 && rest.starts_with("\xC0\x80")) {
      i += 2;
      continue;
    }
    const auto c = next_code_point(rest);
    if (c.status != Utf8Char::Status::Valid) return false;
    if (nul == Utf8Nul::Refused && c.code_point == 0) return false;
    i += c.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each ill-formed or truncated run becomes one U+FFFD, so E2 82 41 gives U+FFFD and 'A'. A single
// bad byte grows to three, so the result can outgrow the reserved size.
std::string to_utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto c = next_code_point(in.substr(i));
    if (c.status == Utf8Char::Status::Valid) {
      out.append(in.substr(i, c.length));
    } else {
      out += kReplacement;
    }
    i += c.length;
  }
  return out;
}

// For "a\xC3\xA9" and a limit of 2, the byte at the cut is a continuation, so the end moves back
// to 1 and "a" is left. Three steps suffice, as a character has at most three continuation bytes.
std::string_view utf8_head(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back over the continuation bytes of the character that the cut splits.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return text.substr(0, end);
}

}  // namespace base
