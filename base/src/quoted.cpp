#include "base/quoted.hpp"

#include "base/utf8.hpp"

namespace base {
namespace quoted_detail {

void append_unicode_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  if (code >= 0x10) out.push_back(kHex[code >> 4]);
  out.push_back(kHex[code & 0xF]);
  out.push_back('}');
}

// The length in bytes of the control character that starts at `i`, 0 for
// none: U+0000..U+001F and U+007F (one byte) and U+0080..U+009F (two).
std::size_t control_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace quoted_detail

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        switch (quoted_detail::control_length(text, i)) {
          case 1: quoted_detail::append_unicode_escape(out, c); break;
          // U+0080..U+009F, the second block of control characters, in UTF-8.
          case 2: quoted_detail::append_unicode_escape(out, static_cast<unsigned char>(text[++i])); break;
          default: out.push_back(text[i]);
        }
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string printable(std::string_view text) {
  const auto head = utf8_head(text, kPrintableBytes);
  bool plain = head.size() == text.size();
  for (std::size_t i = 0; plain && i < text.size(); ++i) plain = quoted_detail::control_length(text, i) == 0;
  if (plain) return std::string(text);
  std::string out = quoted(head);
  if (head.size() < text.size()) out += " ... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace base
