#pragma once
// VarnuError: the error of a PKI server request. Its display text is the
// exact text that callers log or hand on; the asynchronous and the blocking
// client word the same situations differently, so each builds its own texts.

#include <string>
#include <string_view>
#include <utility>

#include "base/display.hpp"

namespace kiv_server::varnu {

class VarnuError {
 public:
  enum class Kind {
    Url,           // the request URL could not be formed
    Http,          // no answer: connection, TLS, time-out
    Unauthorized,  // status 401
    Status,        // any other status but 200
    Body,          // status 200, but the body could not be read
  };

  VarnuError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }

  friend bool operator==(const VarnuError&, const VarnuError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace kiv_server::varnu
