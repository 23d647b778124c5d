/*
 * Finds header fields by linear scan and fills in JSON answers.
 */
#include "http/response.hpp"

#include "auth/request.hpp"

namespace kiv_server::http {

const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The pointer is into `headers`; adding a field may invalidate it.
    if (auth::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

void set_json_body(Response& response, std::string&& body) {
  response.body = std::move(body);
  // Appends, so header() still returns an earlier Content-Type first.
  response.headers.emplace_back("Content-Type", "application/json");
}

}  // namespace kiv_server::http
