#pragma once
// RequestView: what authentication reads of an HTTP request (method, path,
// query and header fields), as views into the server's own request object,
// and request_header_value, the one way the REST code reads a header as text.
//
// Thread-safety: a view is used by the thread serving its request; the
// request it points into must outlive it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv_server::auth {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

struct RequestView {
  std::string_view method;
  std::string_view path;   // without the query
  std::string_view query;  // after "?", empty when there is none
  std::span<const HeaderField> headers;  // in the order received
};

// The first value of the header `name` (matched case-insensitively; a name
// that no header may have, e.g. one with a space or parenthesis, finds
// nothing), as a copy, when it is not empty and holds only tab and 0x20-0x7E.
std::optional<std::string> request_header_value(const RequestView& request, std::string_view name);

}  // namespace kiv_server::auth
