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

  // `sent`: the request, or a part of it, went to the server before the
  // failure (see sent()).
  Error(Kind kind, std::string detail, bool sent = false) : kind_(kind), detail_(std::move(detail)), sent_(sent) {}

  Kind kind() const { return kind_; }
  // Whether the request, or a part of it, had gone to the server when the
  // exchange failed (a time-out waiting for the answer, a connection closed
  // before it, an answer too large to read): the server may have acted on
  // it, so the outcome of a write is unknown. False when nothing was sent (an
  // invalid URL or request, a connection or TLS handshake that failed).
  bool sent() const { return sent_; }
  const std::string& detail() const { return detail_; }
  // One line: "HTTP <kind text>: <detail>", for example
  // "HTTP request timed out: GET https://***@host/x: Timeout was reached (...)".
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
  bool sent_ = false;
};

std::string_view to_string(Error::Kind kind);

// `url` with its user and password (the part before '@' in the authority)
// replaced by "***". Works on any text, valid URL or not.
std::string mask_url_credentials(std::string_view url);

}  // namespace http_client
