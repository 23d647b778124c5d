#pragma once
// FatalStop: an unrecoverable start-up failure. Thrown on the main thread by
// the operation that cannot go on; the process entry writes the message and
// its cause to standard error and ends the process with status 101, without
// the shutdown steps.

#include <stdexcept>
#include <string>

namespace kiv_server::config {

inline constexpr int kFatalStopStatus = 101;

class FatalStop : public std::runtime_error {
 public:
  FatalStop(std::string message, std::string cause)
      : std::runtime_error(cause.empty() ? message : message + ": " + cause),
        message_(std::move(message)),
        cause_(std::move(cause)) {}

  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string message_;
  std::string cause_;
};

}  // namespace kiv_server::config
