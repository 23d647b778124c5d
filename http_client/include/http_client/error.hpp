#pragma once
// http_client::Error: why a request got no response. A response with any
// status (404, 500...) is not an error. The texts never hold a URL's user or
// password, nor any header or body of the request. Values: copyable.

#include <string>
#include <string_view>

#include "base/display.hpp"  // fmt formats an Error as its display()

namespace http_client {

class Error {
 public:
  enum class Kind {
    InvalidUrl,      // not an absolute http or https URL
    InvalidRequest,  // a header that cannot be sent as it is
    Connect,         // the host could not be resolved or reached
    Timeout,         // the connect or total time limit ran out
    Tls,             // handshake failed or the server's certificate was refused
    TooLarge,        // the response's headers or body exceeded their limit
    Transport,       // the exchange broke off or the answer was not HTTP
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // One line: "HTTP <kind text>: <detail>", for example
  // "HTTP request timed out: GET https://***@host/x: Timeout was reached (...)".
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

std::string_view to_string(Error::Kind kind);

// `url` with its user and password (the part before '@' in the authority)
// replaced by "***". Works on any text, valid URL or not.
std::string mask_url_credentials(std::string_view url);

}  // namespace http_client
