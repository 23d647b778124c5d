/*
 * Escapes byte by byte, with short forms for common controls and hexadecimal for the rest.
 */
#include "quoted.hpp"

#include <fmt/format.h>

namespace kiv_server {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kiv_server
