#include "auth/request.hpp"

#include <algorithm>

namespace kiv_server::auth {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110 token characters: the only ones a field name may hold.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> request_header_value(const RequestView& request, std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
  for (const auto& field : request.headers) {
    if (!iequals_ascii(field.name, name)) continue;
    if (field.value.empty() || !is_visible_ascii(field.value)) return std::nullopt;
    return std::string(field.value);
  }
  return std::nullopt;
}

}  // namespace kiv_server::auth
