/*
 * Scans header fields linearly, ignoring ASCII case, and splits a target at its first "?",
 * returning views that point into the message and last only while it is unchanged.
 */
#include "http/message.hpp"

#include "base/ascii.hpp"

namespace kiv_server::http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::iequals_ascii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::iequals_ascii(f.first, name); });
}

void Response::take(Response&& answer) {
  status = answer.status;
  body = std::move(answer.body);
  shared_body = std::move(answer.shared_body);
  // Added rather than set, so a name present on both sides ends up as two fields.
  for (auto& [name, value] : answer.headers.fields()) headers.add(name, value);
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a "?" the whole target is kept; "/a?b?c" gives "/a".
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

}  // namespace kiv_server::http
