#pragma once
// ChildProcess: a helper program started for a test or a benchmark, with its
// standard output readable line by line (bounded waits) and its standard error
// discarded. The destructor sends SIGTERM and reaps it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace support {

class ChildProcess {
 public:
  // argv[0] is the program's path; `env` holds "NAME=value" additions.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output, or "" when none came within `limit` or the
  // program ended.
  std::string read_line(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The path of a helper program built to build/tests/support/<name>: below
// KIV_BUILD_DIR when set, else found from the running program's directory.
std::string support_program(const std::string& name);

}  // namespace support
