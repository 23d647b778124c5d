#pragma once
// Response: what a REST handler or middleware builds for the HTTP server to
// send (status, header fields, body), and set_json_body, the one way handlers
// answer JSON. Handlers start from status 400 unless they say otherwise.
//
// Thread-safety: owned by the thread serving its request.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv_server::http {

struct Response {
  unsigned status = 400;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

// Replaces the body with `body` (already JSON text; not checked) and adds
// "Content-Type: application/json".
void set_json_body(Response& response, std::string&& body);

}  // namespace kiv_server::http
