#pragma once
// The small helpers the REST handlers share: a request's header as text, a
// JSON answer, and the view of a request that authentication reads.
//
// Thread-safety: used by the thread serving the request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/request.hpp"
#include "http/message.hpp"

namespace kiv_server::http {

// The first value of the header `name` (case-insensitive; a name no header can
// have finds nothing) when it is not empty and holds only tab and 0x20-0x7E.
std::optional<std::string> request_header_value(const Request& request, std::string_view name);

// Replaces the body with `body` (JSON text, not checked) and adds
// "Content-Type: application/json".
void set_json_body(Response& response, std::string&& body);

// A view of `request` for authentication; `storage` holds the header views
// and, like the request, must outlive the result.
auth::RequestView request_view(const Request& request, std::vector<auth::HeaderField>& storage);

}  // namespace kiv_server::http
