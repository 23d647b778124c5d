#pragma once
// ChildProcess: a helper program started for a benchmark (a router, a relay).
// The constructor returns once the program has printed its first line (its
// "ready" line), within a deadline; later output is copied to our stderr so
// the program never blocks on a full pipe. The destructor sends SIGTERM and
// reaps it (SIGKILL after a grace period). One owner; not thread-safe.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.hpp"

extern char** environ;

namespace bench {

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::chrono::milliseconds ready_limit,
               const std::vector<std::string>& extra_env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      ::close(out_fd_);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    first_line_ = read_first_line(ready_limit);
    if (first_line_.empty()) {
      stop();
      throw std::runtime_error(argv[0] + " printed no ready line within the limit");
    }
    // Polls so that stop() ends it even when a grandchild still holds the pipe.
    drain_ = std::thread([this, fd = out_fd_] {
      char buf[4096];
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        [[maybe_unused]] auto w = ::write(STDERR_FILENO, buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ > 0) {
      support::terminate_and_reap(pid_, std::chrono::seconds(5));
      pid_ = -1;
    }
    stopping_ = true;
    if (drain_.joinable()) drain_.join();
    if (out_fd_ >= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }

 private:
  // The first line of output without its newline; empty when none came in time.
  std::string read_first_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char c;
      if (::read(out_fd_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      if (line.size() < 4096) line.push_back(c);
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string first_line_;
  std::atomic<bool> stopping_{false};
  std::thread drain_;  // declared last: started once the fields above exist
};

}  // namespace bench
