/*
 * Bridges requests to the authentication code's view of them, so that header lookups follow its
 * rules, and handles JSON bodies as plain text.
 */
#include "http/request_helpers.hpp"

namespace kiv_server::http {

auth::RequestView request_view(const Request& request, std::vector<auth::HeaderField>& storage) {
  // A reused vector would otherwise still list an earlier request's headers.
  storage.clear();
  storage.reserve(request.headers.fields().size());
  for (const auto& [name, value] : request.headers.fields()) storage.push_back({name, value});
  return auth::RequestView{request.method, request.path(), request.query(), storage};
}

std::optional<std::string> request_header_value(const Request& request, std::string_view name) {
  // Local storage is enough: the result owns its text.
  std::vector<auth::HeaderField> storage;
  return auth::request_header_value(request_view(request, storage), name);
}

json::Result<void> check_json_body(std::string_view body) {
  json::Reader reader(body, kMaxBodyNesting);
  if (auto value = reader.skip_value(); !value) return value;
  // Refuses text left after the first value: `{} 1` passes the skip and fails here.
  return reader.end_document();
}

void set_json_body(Response& response, std::string&& body) {
  response.body = std::move(body);
  response.headers.add("Content-Type", "application/json");
}

}  // namespace kiv_server::http
