#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment with `extra` added; an extra entry replaces ours of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || env_name(x) == env_name(entry);
    if (!replaced) out.push_back(std::move(entry));
  }
  return out;
}

// A sanitizer option string with `extra` ("name=value") added.
std::string appended(const std::string& options, const std::string& extra) {
  return options + (options.empty() ? "" : ":") + extra;
}

// The sanitizers' option variables. In a sanitizer build the programs of ours
// that tests start are built with the sanitizer too: their reports go to
// files of their own (log_path), so that a report fails the test even when
// the child's standard error is not shown.
constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// `env` with log_path=<dir>/report added to each sanitizer option variable set
// in it or in our environment; empty `dir` when none is set (no sanitizer).
std::vector<std::string> with_report_path(std::vector<std::string> env, std::string& dir) {
  for (const char* name : kSanitizerOptions) {
    const std::string prefix = std::string(name) + "=";
    auto given = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    const char* ours = std::getenv(name);
    if (given == env.end() && ours == nullptr) continue;
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-child-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("ChildProcess: mkdtemp failed");
      dir = tmpl;
    }
    const std::string value = given != env.end() ? given->substr(prefix.size()) : std::string(ours);
    const std::string entry = prefix + appended(value, "log_path=" + dir + "/report");
    if (given != env.end()) {
      *given = entry;
    } else {
      env.push_back(entry);
    }
  }
  return env;
}

// `name`=<our value of it>:<extra>, for a child's environment.
std::string with_option(const char* name, const std::string& extra) {
  const char* ours = std::getenv(name);
  return std::string(name) + "=" + appended(ours == nullptr ? "" : ours, extra);
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env)
    : ChildProcess(std::move(argv), Options{.env = std::move(env)}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) : grace_(options.grace) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program given");
  program_ = argv[0];
  if (options.open_files) {
    const auto [soft, hard] = *options.open_files;
    argv.insert(argv.begin(), {"prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--"});
  }
  // What can throw comes before anything that must be released.
  auto env_text = child_environment(with_report_path(std::move(options.env), report_dir_));
  auto env = c_strings(env_text);
  auto args = c_strings(argv);
  int fds[2] = {-1, -1};
  if (options.output == Output::Pipe && ::pipe2(fds, O_CLOEXEC) != 0) {
    std::error_code ec;
    if (!report_dir_.empty()) std::filesystem::remove_all(report_dir_, ec);
    throw std::runtime_error("ChildProcess: pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.output == Output::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.merge_stderr && options.output == Output::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  } else if (!options.show_stderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A fresh signal mask and default dispositions: a test runner's blocked
  // SIGTERM must not outlive the exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (fds[1] >= 0) ::close(fds[1]);
  out_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    close_output();
    check_reports();
    throw std::runtime_error("ChildProcess: cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  stop();
  check_reports();
}

void ChildProcess::check_reports() {
  if (report_dir_.empty()) return;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(report_dir_, ec)) {
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ADD_FAILURE() << program_ << " (or a program it ran) made a sanitizer report:\n" << text;
  }
  std::filesystem::remove_all(report_dir_, ec);
  report_dir_.clear();
}

ChildProcess::LineEnd ChildProcess::next_line(std::chrono::milliseconds limit, std::string& line) {
  if (out_ < 0 || forwarder_.joinable()) return LineEnd::Closed;
  const auto deadline = Clock::now() + limit;
  while (buf_.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return LineEnd::Deadline;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;  // a signal to this process is no end of the output
    if (ready < 0) return LineEnd::Closed;
    if (ready == 0) return LineEnd::Deadline;
    char chunk[256];
    auto n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LineEnd::Closed;
    buf_.append(chunk, static_cast<size_t>(n));
  }
  auto nl = buf_.find('\n');
  line = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  return LineEnd::Line;
}

std::string ChildProcess::read_line(std::chrono::milliseconds limit) {
  std::string line;
  next_line(limit, line);
  return line;
}

namespace {

// Where the threads of process `pid` are: nanoseconds on a CPU plus
// nanoseconds waiting on a run queue, summed over them, and whether one of
// them is running or waits for a CPU or a disk now (those counts move only
// once a thread gets a CPU again, which a busy machine can take seconds to
// give). Nothing when the system does not show it.
struct RunState {
  std::uint64_t ran_or_waited_ns = 0;
  bool under_way = false;
};

std::optional<RunState> run_state(pid_t pid) {
  std::error_code ec;
  std::optional<RunState> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    std::uint64_t on_cpu = 0, waiting = 0;
    if (!(sched >> on_cpu >> waiting)) continue;
    if (!out) out.emplace();
    out->ran_or_waited_ns += on_cpu + waiting;
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
    std::ifstream stat(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) {
      const char state = text[close + 2];
      out->under_way = out->under_way || state == 'R' || state == 'D';
    }
  }
  return out;
}

}  // namespace

std::string ChildProcess::wait_ready(std::chrono::milliseconds limit) {
  // On a loaded machine a start can take many times its usual length while
  // the program waits for a CPU: what fails it is a program that stands still
  // (neither runs nor waits to) for `limit`, however long it has been.
  constexpr auto kLook = std::chrono::milliseconds(100);
  std::optional<std::uint64_t> last;
  auto still_since = Clock::now();
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(still_since + limit - Clock::now());
    const auto end = next_line(std::clamp(left, std::chrono::milliseconds(0), kLook), line);
    if (end == LineEnd::Line && !line.empty()) return line;
    std::string why;
    if (end == LineEnd::Line) {
      why = "printed an empty line for its ready line";
    } else if (end == LineEnd::Closed) {
      // It closed its output: it ended (or is about to), and how says why.
      const auto code = wait(std::chrono::seconds(2));
      why = "ended before its ready line (" +
            (code ? "exit code " + std::to_string(*code) : std::string("its output closed")) + ")";
    } else if (auto now = run_state(pid_); now && (now->under_way || now->ran_or_waited_ns != last)) {
      last = now->ran_or_waited_ns;
      still_since = Clock::now();
      continue;
    } else if (left > std::chrono::milliseconds(0)) {
      continue;
    } else {
      why = "printed no ready line and stood still for " + std::to_string(limit.count()) + " ms";
    }
    stop();
    throw std::runtime_error(program_ + " " + why);
  }
}

void ChildProcess::drain_output(std::function<void(const char*, std::size_t)> sink) {
  if (!buf_.empty()) sink(buf_.data(), buf_.size());
  buf_.clear();
  // Polls so that stop() ends it even when a grandchild still holds the pipe.
  forwarder_ = std::thread([this, fd = out_, sink = std::move(sink)] {
    char chunk[4096];
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      sink(chunk, static_cast<std::size_t>(n));
    }
    output_ended_ = true;
  });
}

void ChildProcess::forward_output() {
  if (out_ < 0 || forwarder_.joinable()) return;
  drain_output([](const char* data, std::size_t size) { [[maybe_unused]] auto w = ::write(STDERR_FILENO, data, size); });
}

void ChildProcess::collect_output(std::size_t keep_bytes) {
  if (out_ < 0 || forwarder_.joinable()) return;
  drain_output([this, keep_bytes](const char* data, std::size_t size) {
    collected_ += size;
    std::lock_guard lock(kept_mutex_);
    kept_.append(data, size);
    if (kept_.size() > keep_bytes) kept_.erase(0, kept_.size() - keep_bytes);
  });
}

std::string ChildProcess::read_all(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (out_ >= 0 && !forwarder_.joinable()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    auto n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf_.append(chunk, static_cast<size_t>(n));
  }
  if (forwarder_.joinable()) {
    // Collected (or forwarded: nothing kept) by the drain thread.
    while (!output_ended_ && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(kept_mutex_);
    return std::exchange(kept_, {});
  }
  return std::exchange(buf_, {});
}

namespace {

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_code_ = exit_code_of(status);
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // bounded by `limit`
  }
  return exit_code_;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    exit_code_ = exit_code_of(status);
    return false;
  }
  return true;
}

void ChildProcess::pause(std::chrono::milliseconds limit) {
  if (!running()) throw std::runtime_error(program_ + " cannot be paused: it has ended");
  ::kill(pid_, SIGSTOP);
  const auto deadline = Clock::now() + limit;
  while (true) {
    siginfo_t info{};
    // WNOWAIT: the state is looked at, not taken, so that stop() still reaps.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) {
      throw std::runtime_error(program_ + " cannot be paused: " + std::strerror(errno));
    }
    if (info.si_pid == pid_) {
      if (info.si_code == CLD_STOPPED) return;
      throw std::runtime_error(program_ + " ended instead of pausing");
    }
    if (Clock::now() >= deadline) throw std::runtime_error(program_ + " did not pause");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // bounded by `limit`
  }
}

void ChildProcess::resume() {
  if (running()) ::kill(pid_, SIGCONT);
}

void ChildProcess::stop() { terminate(grace_); }

void ChildProcess::kill() { terminate(std::chrono::milliseconds(0)); }

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ > 0 && grace.count() > 0) {
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused program takes its SIGTERM once it goes on
    wait(grace);
  }
  // A child whose sanitizer has begun its report ends by itself once the
  // report is written (halt_on_error), and symbolising it can take long on a
  // busy machine: a kill now would cut the report off.
  if (pid_ > 0 && reporting()) wait(kReportLimit);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = exit_code_of(status);
    pid_ = -1;
  }
  close_output();
}

bool ChildProcess::reporting() const {
  if (report_dir_.empty() || pid_ <= 0) return false;
  std::error_code ec;
  return std::filesystem::exists(report_dir_ + "/report." + std::to_string(pid_), ec);
}

void ChildProcess::close_output() {
  stopping_ = true;
  if (forwarder_.joinable()) forwarder_.join();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  ChildProcess p(std::move(argv), ChildProcess::Options{.merge_stderr = true});
  CommandResult r;
  r.output = p.read_all(limit);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  r.exit_code = p.wait(std::max(left, std::chrono::milliseconds(0))).value_or(-1);
  return r;  // one that still runs is stopped here
}

std::string support_program(const std::string& name) {
  if (const char* dir = std::getenv("KIV_BUILD_DIR")) return std::string(dir) + "/tests/support/" + name;
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path() / "tests/support" / name).string();
}

std::string source_file(const std::string& relative) {
  if (const char* src = std::getenv("KIV_SOURCE_DIR")) return std::string(src) + "/" + relative;
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && dir.has_relative_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / relative)) return (dir / relative).string();
  }
  return relative;
}

std::vector<std::string> measured_memory_env() {
  // Known from the build, not from ASAN_OPTIONS: a test run by hand without
  // it starts our programs with the quarantine at its full size.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kAddressSanitizer = true;
#else
  constexpr bool kAddressSanitizer = false;
#endif
  if (!kAddressSanitizer && std::getenv("ASAN_OPTIONS") == nullptr) return {};
  return {with_option("ASAN_OPTIONS", "quarantine_size_mb=0")};
}

std::string python3() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace support
