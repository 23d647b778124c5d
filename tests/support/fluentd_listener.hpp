#pragma once
// A Fluentd forward-protocol listener for tests: a python3 script
// (fluentd_listener.py, decoding with python3-msgpack, independent of our
// encoder) started as a child process on 127.0.0.1. Every entry it receives
// becomes one JSON line: {"tag", "time": [sec, nsec], "record": [[k, v]...]}.
// Not thread-safe: one test thread drives it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace support {

class FluentdListener {
 public:
  // Starts on a free port. Fails the test (ASSERT) when it cannot start.
  FluentdListener();
  ~FluentdListener();
  FluentdListener(const FluentdListener&) = delete;
  FluentdListener& operator=(const FluentdListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Kills the listener (its connections close) and waits for it to end.
  void stop();
  // Starts it again on the same port; entries keep accumulating.
  void restart();

  // The entries received so far, one JSON text each.
  std::vector<std::string> entries() const;
  // Waits until at least `n` entries arrived or `limit` passed; returns them.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void launch(std::uint16_t port);
  std::string dir_;
  std::string out_path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Sends what the process writes to standard output (or another descriptor)
// to a file while it lives, so that a test can wait for a line that another
// thread prints. Restores the descriptor on destruction.
class CapturedOutput {
 public:
  explicit CapturedOutput(int fd = 1);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string text() const;
  // Waits until the text holds `needle` or `limit` passed; returns the text.
  std::string wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

}  // namespace support
