#pragma once
// A Fluentd forward-protocol listener for tests: a python3 script
// (fluentd_listener.py, decoding with python3-msgpack, independent of our
// encoder) started as a child process on 127.0.0.1. Every entry it receives
// becomes one JSON line: {"tag", "time": [sec, nsec], "record": [[k, v]...]}.
// Not thread-safe: one test thread drives it. Header-only.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "support/child_process.hpp"
#include "support/loopback.hpp"

namespace support {

class FluentdListener {
 public:
  // Starts on a port held for it while the object lives (PortReservation: a
  // restart finds it free). Throws std::runtime_error when it cannot start.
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
  void launch();
  std::string dir_;
  std::string out_path_;
  PortReservation reserved_;
  std::uint16_t port_ = reserved_.port();
  std::optional<ChildProcess> process_;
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

// Definitions (this support library is header-only).

inline FluentdListener::FluentdListener() {
  char tmpl[] = "/tmp/kiv-fluentd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  out_path_ = dir_ + "/entries.jsonl";
  launch();
}

inline FluentdListener::~FluentdListener() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

inline void FluentdListener::launch() {
  const auto script = source_file("tests/support/fluentd_listener.py");
  process_.emplace(std::vector<std::string>{python3(), script, "--port", std::to_string(port_), "--out", out_path_},
                   ChildProcess::Options{.show_stderr = true});
  // The first line is the port.
  if (process_->wait_ready(std::chrono::seconds(10)) != std::to_string(port_)) {
    stop();
    throw std::runtime_error("the fluentd listener did not start on its port: " + script);
  }
}

inline void FluentdListener::stop() {
  if (process_) process_->kill();
  process_.reset();
}

inline void FluentdListener::restart() {
  stop();
  launch();
}

inline std::vector<std::string> FluentdListener::entries() const {
  std::vector<std::string> out;
  std::ifstream in(out_path_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> FluentdListener::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = entries();
    if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a file the child writes
  }
}

inline CapturedOutput::CapturedOutput(int fd) : fd_(fd) {
  char tmpl[] = "/tmp/kiv-output-XXXXXX";
  int file = ::mkstemp(tmpl);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  std::fflush(nullptr);
  saved_ = ::dup(fd_);
  ::dup2(file, fd_);
  ::close(file);
}

inline CapturedOutput::~CapturedOutput() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::unlink(path_.c_str());
}

inline std::string CapturedOutput::text() const {
  std::fflush(nullptr);
  std::ifstream in(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string CapturedOutput::wait_for(std::string_view needle, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto t = text();
    if (t.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling output another thread writes
  }
}

}  // namespace support
