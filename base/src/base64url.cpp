/*
 * Converts bytes to unpadded base64url text and back. Both directions work in groups of 24 bits,
 * three bytes against four symbols, with a shorter group at the end. Decoding first settles how
 * many symbols remain once padding is set aside, sizes the output from that, then looks each
 * symbol up in a table built at compile time. The first fault ends it with a message that gives a
 * length or an offset.
 */
#include "base/base64url.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  // Every entry is marked invalid before the alphabet is entered, since an entry left at zero
  // would read as the symbol A.
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // The exact length, 4n/3 rounded up: 2 symbols for one byte, 3 for two, 4 for three.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

Result<std::string, std::string> base64url_decode(std::string_view text, Base64Padding padding) {
  std::size_t body = text.size();
  if (padding == Base64Padding::Optional) {
    while (body > 0 && text[body - 1] == '=') --body;
    const std::size_t pads = text.size() - body;
    // Padding, when present, completes the last group to four symbols exactly.
    if (pads != 0 && (pads > 2 || (body + pads) % 4 != 0 || body % 4 == 0)) {
      return Unexpected(fmt::format("invalid base64url padding at offset {}", body));
    }
  }
  // One symbol left over holds six bits, too few for a byte. Two or three left over give one or
  // two bytes, so six symbols make 3 + 1 = 4 bytes below.
  if (body % 4 == 1) return Unexpected(fmt::format("invalid base64url length {}", body));
  std::string out(body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1), '\0');
  auto symbol = [&](std::size_t i) -> Result<std::uint32_t, std::string> {
    std::uint8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return Unexpected(fmt::format("invalid base64url symbol at offset {}", i));
    return static_cast<std::uint32_t>(v);
  };
  std::size_t i = 0, o = 0;
  for (; i + 4 <= body; i += 4, o += 3) {
    const auto a = kTable[static_cast<unsigned char>(text[i])], b = kTable[static_cast<unsigned char>(text[i + 1])],
               c = kTable[static_cast<unsigned char>(text[i + 2])], d = kTable[static_cast<unsigned char>(text[i + 3])];
    if (((a | b | c | d) & 0xc0) != 0) {  // symbols are below 64; kInvalid is not
      // The combined test only shows that one of the four is bad; reading them again in order
      // finds the first, whose offset the error names.
      for (std::size_t k = i; k < i + 4; ++k) {
        if (auto v = symbol(k); !v) return Unexpected(std::move(v).error());
      }
    }
    const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    out[o] = static_cast<char>(v >> 16);
    out[o + 1] = static_cast<char>(v >> 8 & 0xff);
    out[o + 2] = static_cast<char>(v & 0xff);
  }
  // The last group of two or three symbols: one or two bytes, and unused low bits that must be zero.
  const std::size_t rest = body - i;
  if (rest != 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      auto s = symbol(i + k);
      if (!s) return Unexpected(std::move(s).error());
      v |= *s << (18 - 6 * k);
    }
    out[o] = static_cast<char>(v >> 16);
    if (rest == 3) out[o + 1] = static_cast<char>(v >> 8 & 0xff);
    // "QQ" gives 0x410000: the byte 0x41 and zero low bits. "QR" gives 0x411000 and is refused, so
    // two unpadded texts never decode to the same bytes.
    const std::uint32_t unused = rest == 2 ? (v & 0xffff) : (v & 0xff);
    if (unused != 0) return Unexpected(fmt::format("invalid base64url trailing bits at offset {}", body - 1));
  }
  return out;
}

}  // namespace base
