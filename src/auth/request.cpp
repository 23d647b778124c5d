/*
 * Finds a header by scanning the fields in order, after refusing a name that no field could carry.
 */
#include "auth/request.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace kiv_server::auth {
namespace {

// RFC 9110 token characters: the only ones a field name may hold.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> request_header_value(const RequestView& request, std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
  for (const auto& field : request.headers) {
    if (!base::iequals_ascii(field.name, name)) continue;
    // The first field of that name decides: if its value is unusable the answer is none, even when
    // a later field of the same name holds a good one.
    if (field.value.empty() || !base::is_visible_ascii(field.value)) return std::nullopt;
    return std::string(field.value);
  }
  return std::nullopt;
}

}  // namespace kiv_server::auth
