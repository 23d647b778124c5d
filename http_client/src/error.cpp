#include "http_client/error.hpp"

namespace http_client {

std::string_view to_string(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::InvalidUrl:
      return "invalid URL";
    case Error::Kind::InvalidRequest:
      return "invalid request";
    case Error::Kind::Connect:
      return "connection failed";
    case Error::Kind::Timeout:
      return "request timed out";
    case Error::Kind::Tls:
      return "TLS failure";
    case Error::Kind::TooLarge:
      return "response too large";
    case Error::Kind::Transport:
      return "transport failure";
  }
  return "failure";
}

std::string Error::display() const {
  std::string out = "HTTP ";
  out += to_string(kind_);
  if (!detail_.empty()) {
    out += ": ";
    out += detail_;
  }
  return out;
}

std::string mask_url_credentials(std::string_view url) {
  // The authority starts after "scheme://" (or at the start of a text
  // without a scheme) and ends at the first '/', '?' or '#'.
  std::size_t start = 0;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The user information ends at the last '@' of the authority.
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace http_client
