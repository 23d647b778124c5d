#pragma once
// ChildProcess: the one launcher of helper programs for tests and benchmarks
// (real servers, stand-ins, stubs, the test router). It spawns the program
// with its argv and extra environment, lets the owner read its standard output
// line by line with a deadline (the "ready" line), and stops it with SIGTERM,
// then SIGKILL after a grace period, reaping it in every case: no zombie is
// left and no descriptor of ours leaks into the child (all are close-on-exec).
// Standard input is /dev/null. One owner; not thread-safe.
//
// In a sanitizer build (a *SAN_OPTIONS variable set, as ctest sets it) the
// child's sanitizer reports go to files of a folder of its own; the
// destructor fails the running test with each report it finds there (a
// report also counts when the child's standard error is not shown).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

class ChildProcess {
 public:
  // Where the child's standard output goes.
  enum class Output {
    Pipe,     // to us: read_line() reads it
    Discard,  // to /dev/null
  };
  struct Options {
    std::vector<std::string> env = {};  // "NAME=value" additions; they replace inherited values of the same name
    Output output = Output::Pipe;
    bool show_stderr = false;   // the child's standard error goes to ours (else to /dev/null)
    bool merge_stderr = false;  // the child's standard error joins its output (with Output::Pipe)
    std::chrono::milliseconds grace = std::chrono::seconds(3);  // between SIGTERM and SIGKILL in stop()
    // The program's open-file limits (soft, hard), set before it runs (by
    // prlimit(1), which then runs the program in its place); none: ours.
    std::optional<std::pair<std::size_t, std::size_t>> open_files = std::nullopt;
  };

  // argv[0] is the program: a path, or a name looked up in PATH. Throws
  // std::runtime_error when the program cannot be started.
  ChildProcess(std::vector<std::string> argv, Options options);
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of output without its newline, or "" when none came within
  // `limit` or the output ended (the program closed it or exited).
  std::string read_line(std::chrono::milliseconds limit);
  // The next line, which the program prints once it is ready, however long
  // its start takes while it makes its way (it runs, or waits for a CPU or a
  // disk on a busy machine). When it ends first, or stands still for `limit`
  // (every thread asleep, none of them run since), stops it and throws
  // std::runtime_error saying which (with the exit code of one that ended).
  // Where the system does not show how a process runs, `limit` counts from
  // the call.
  std::string wait_ready(std::chrono::milliseconds limit);

  // Copies all further output to our standard error on a thread of its own, so
  // that a chatty program never blocks on a full pipe. read_line() returns ""
  // afterwards.
  void forward_output();
  // Reads all further output on a thread of its own, so that a chatty program
  // never blocks on a full pipe, and keeps its last `keep_bytes` bytes:
  // read_all() then returns them once the program closed its output (or its
  // limit passed). read_line() returns "" afterwards.
  void collect_output(std::size_t keep_bytes);
  // How many bytes of output collect_output() has read so far, kept or not.
  std::uint64_t collected_bytes() const { return collected_.load(); }

  // All further output until the program closes it, or what came until `limit` passed.
  std::string read_all(std::chrono::milliseconds limit);

  // Waits up to `limit` for the program to end and reaps it. Its exit code,
  // 128 + the signal that ended it, or nullopt when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // True while the program has not ended (it is reaped once it has).
  bool running();

  // SIGSTOP, then waits until the program has stopped (a stop takes effect a
  // moment after the signal is sent, once one of its threads has taken it),
  // at most `limit`: once it returns, the program answers nothing. Throws
  // std::runtime_error when it has not stopped by then, or has ended.
  void pause(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGCONT to a program that runs (paused or not).
  void resume();

  // SIGTERM (a paused program is let go on to take it), then SIGKILL once
  // the grace period passed; reaps. Idempotent.
  // A child whose sanitizer report has begun is let end by itself (it does
  // once the report is written) before any SIGKILL, for at most kReportLimit.
  void stop();
  // SIGKILL at once (but for a sanitizer report under way, as above); reaps
  // (a test of a server going down hard).
  void kill();

  // How long a child that writes a sanitizer report is given to end.
  static constexpr std::chrono::seconds kReportLimit{60};

 private:
  enum class LineEnd { Line, Deadline, Closed };
  LineEnd next_line(std::chrono::milliseconds limit, std::string& line);
  void terminate(std::chrono::milliseconds grace);
  // True when the child, not yet reaped, has begun a sanitizer report.
  bool reporting() const;
  void close_output();
  // Starts the thread that reads all further output and hands each piece to `sink`.
  void drain_output(std::function<void(const char*, std::size_t)> sink);
  // Fails the running test with each sanitizer report of the child; removes the folder.
  void check_reports();

  std::string program_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::chrono::milliseconds grace_;
  std::string buf_;
  std::optional<int> exit_code_;  // once reaped
  std::string report_dir_;        // where the child's sanitizer reports go; empty without a sanitizer
  std::atomic<bool> stopping_{false};
  std::thread forwarder_;
  std::atomic<bool> output_ended_{false};  // the drain thread saw the output end
  std::mutex kept_mutex_;
  std::string kept_;  // guarded by kept_mutex_: what collect_output() keeps
  std::atomic<std::uint64_t> collected_{0};
};

// What a command run to its end printed and how it ended.
struct CommandResult {
  int exit_code = -1;  // -1 when it did not end within its limit (it is then killed)
  std::string output;  // standard output and standard error together
};

// Runs a program to its end (argv as for ChildProcess; {"sh", "-c", text} for
// a shell command). It is stopped when it has not ended within `limit`.
CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(300));

// The path of a helper program built to build/tests/support/<name>: below
// KIV_BUILD_DIR when set, else found from the running program's directory.
std::string support_program(const std::string& name);

// The path of a file of the source tree (for example "tests/support/x.py"):
// below KIV_SOURCE_DIR when set, else searched upwards from the running
// program (the source tree holds the build directory).
std::string source_file(const std::string& relative);

// The Debian python3 (where the python3-* packages are installed), else "python3".
std::string python3();

// Environment entries for a program of ours whose resident memory a test
// measures. In an AddressSanitizer build freed memory is kept aside for a
// while (the quarantine, where uses after free are caught), which a
// measurement would count as memory the program holds: these let it go at
// once. Empty in other builds.
std::vector<std::string> measured_memory_env();

}  // namespace support
