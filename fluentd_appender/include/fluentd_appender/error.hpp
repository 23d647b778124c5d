#pragma once
// Errors of the Fluentd forward-protocol client and of the appender's channel.

#include <string>

#include <fmt/format.h>

#include "base/display.hpp"

namespace fluentd_appender {

class Error {
 public:
  enum class Kind {
    Io,      // resolving, connecting or writing failed
    Closed,  // the other side of the channel, or the client, is gone
  };
  static Error io(std::string detail) { return Error(Kind::Io, std::move(detail)); }
  static Error closed(std::string detail) { return Error(Kind::Closed, std::move(detail)); }

  Kind kind() const { return kind_; }
  // One line: the cause as the failing step saw it.
  const std::string& display() const { return detail_; }

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace fluentd_appender
