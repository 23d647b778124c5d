#pragma once
// The small helpers the REST handlers share: a request's header as text, its
// JSON body, a JSON answer, and the view of a request that authentication
// reads.
//
// Thread-safety: used by the thread serving the request.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/request.hpp"
#include "http/message.hpp"
#include "json/reader.hpp"

namespace kiv_server::http {

// The first value of the header `name` (case-insensitive; a name no header can
// have finds nothing) when it is not empty and holds only tab and 0x20-0x7E.
std::optional<std::string> request_header_value(const Request& request, std::string_view name);

// Request bodies nest objects and arrays at most this deep. No body of the API
// needs more than a few levels, and parsing each level costs memory: a deeper
// body is refused as one that is not JSON.
inline constexpr std::size_t kMaxBodyNesting = 64;

// Checks, without building anything, that `body` is one JSON value (strict
// syntax, UTF-8 text) nested at most kMaxBodyNesting levels; otherwise the
// reader's error, which names the fault and its position, never the text.
json::Result<void> check_json_body(std::string_view body);

// `body` parsed as one JSON value (Json: nlohmann::json or ordered_json), or
// nothing when check_json_body refuses it (an empty body included).
template <class Json = nlohmann::json>
std::optional<Json> parse_json_body(std::string_view body) {
  if (!check_json_body(body)) return std::nullopt;
  auto value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Replaces the body with `body` (JSON text, not checked) and adds
// "Content-Type: application/json".
void set_json_body(Response& response, std::string&& body);

// A view of `request` for authentication; `storage` holds the header views
// and, like the request, must outlive the result.
auth::RequestView request_view(const Request& request, std::vector<auth::HeaderField>& storage);

}  // namespace kiv_server::http
