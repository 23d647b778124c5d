/*
 * Carries one HTTP exchange as plain values: a caller fills in a request, and a failed send comes
 * back as text in the Result, to be tested before a response is read.
 */
#pragma once
// Temporary seam until the shared HTTP client library is merged.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url_view.hpp>

#include "base/result.hpp"

namespace kiv_server::morsk {

struct Request {
  std::string_view method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct Response {
  // Zero is no HTTP status, so a default-made response can't pass for an answered one.
  int status = 0;
  std::string content_type;
  std::string body;
};
class Transport {
 public:
  explicit Transport(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  base::Result<Response, std::string> send(const Request&) const {
    return base::Unexpected(std::string("not available"));
  }

 private:
  std::chrono::milliseconds timeout_;
};
inline std::string status_text(int status) { return std::to_string(status); }
inline std::string masked_url(boost::urls::url_view url) { return std::string(url.buffer()); }

}  // namespace kiv_server::morsk
