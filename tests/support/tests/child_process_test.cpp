/*
 * Runs real programs (sh, sleep, Python) as children and checks how their output is read, how a
 * start is awaited, how they are ended and which descriptors they hold. Results are confirmed from
 * outside the class: waitpid tells whether a child was reaped, and /proc shows its open files.
 * Timed checks bracket a call: a lower bound shows that a wait took place, an upper one well below
 * the child's 30 s sleep shows that the call did not just outlast the program. The last tests
 * cover the helper that runs one command to its end or its limit.
 */
#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::ChildProcess;
using Clock = std::chrono::steady_clock;

// The targets of a process's open descriptors ("pipe:[123]", "/dev/null"...), one per descriptor. A descriptor the
// process closes while it is listed (a program starting up opens and closes files) is left out.
std::vector<std::string> open_fd_targets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  // If the directory cannot be opened, ec is set, the loop has nothing to visit and the result is
  // empty.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out.push_back(target.string());
  }
  return out;
}

// Drops duplicates, which suits the question whether a target is held at all; counting how often
// it is held needs the list.
std::set<std::string> open_files(pid_t pid) {
  auto targets = open_fd_targets(pid);
  return {targets.begin(), targets.end()};
}

// Empty when the link cannot be read.
std::string stdout_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec).string();
}

// ECHILD means that the pid is no longer a child to wait for. A running child gives 0 instead, and
// an ended but unreaped one gives its pid, so both count as not reaped. In the latter case this
// call itself reaps the child, so a second call would answer true.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ChildProcess, ReadsLinesAndPassesEnvironment) {
  // The exec replaces the shell, so the sleep keeps the child's own pid and no grandchild is left
  // behind when the child is ended.
  ChildProcess p({"sh", "-c", "echo ready; echo \"$KIV_CHILD_TEST\"; exec sleep 30"}, {"KIV_CHILD_TEST=hello there"});
  EXPECT_EQ(p.wait_ready(10s), "ready");
  EXPECT_EQ(p.read_line(10s), "hello there");
}

TEST(ChildProcess, ReadLineEndsAtItsDeadline) {
  ChildProcess p({"sleep", "30"});
  auto start = Clock::now();
  EXPECT_EQ(p.read_line(200ms), "");
  auto took = Clock::now() - start;
  // Slightly under the 200 ms asked for, to leave room for timer rounding.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
}

// A start that goes on running is waited for past the limit; one that stands
// still for the limit, or ends, fails (the latter at once, with its exit code).
TEST(ChildProcess, WaitReadyWaitsForAStartThatRunsAndFailsOneThatStopsOrEnds) {
  struct Case {
    std::string_view name;
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    std::string want;  // the line, or the error
  };
  // The first program burns 2.5 s of CPU on one thread, so it needs more than twice its 1 s limit
  // and passes only if CPU use counts as progress. The 60 s limits are there so that an ended
  // program or an empty line is reported for what it is and not as a standstill.
  const Case kCases[] = {
      {"runs past the limit",
       {support::python3(), "-c",
        "import time\n"
        "while time.process_time() < 2.5: pass\n"  // CPU time, however long it takes on a busy machine
        "print('ready', flush=True)\n"
        "time.sleep(30)\n"},
       1s,
       "ready"},
      {"silent", {"sleep", "30"}, 100ms, "sleep printed no ready line and stood still for 100 ms"},
      {"ended", {"sh", "-c", "exit 3"}, 60s, "sh ended before its ready line (exit code 3)"},
      {"empty line", {"sh", "-c", "echo; exec sleep 30"}, 60s, "sh printed an empty line for its ready line"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess p(c.argv);
    const pid_t pid = p.pid();
    std::string got;
    try {
      // Either the line or the error text lands in `got`, so one comparison covers both outcomes.
      got = p.wait_ready(c.limit);
    } catch (const std::runtime_error& e) {
      got = e.what();
      // The child must be reaped by the time the exception arrives: p is still in scope, so its
      // destructor cannot have done it.
      EXPECT_TRUE(reaped(pid));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ChildProcess, MissingProgramThrows) {
  EXPECT_THROW(ChildProcess({"/nonexistent/kiv-no-such-program"}), std::runtime_error);
}

TEST(ChildProcess, StopEndsAProgramThatIgnoresTermAfterTheGracePeriod) {
  ChildProcess p({support::python3(), "-c",
                  "import signal, time\n"
                  "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                  "print('ready', flush=True)\n"
                  "time.sleep(30)\n"},
                 ChildProcess::Options{.grace = 300ms});
  // The line is printed after SIGTERM is ignored. Stopping sooner could end Python on the signal
  // at once and miss the lower bound below.
  ASSERT_EQ(p.wait_ready(10s), "ready");
  pid_t pid = p.pid();
  auto start = Clock::now();
  p.stop();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 290ms);  // it had its grace period
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(p.running());
  p.stop();  // idempotent
}

TEST(ChildProcess, StopReapsAProgramThatEndsOnTerm) {
  pid_t pid;
  {
    ChildProcess p({"sleep", "30"}, ChildProcess::Options{.grace = 10s});
    pid = p.pid();
    EXPECT_TRUE(p.running());
    auto start = Clock::now();
    p.stop();
    // Half the grace period of 10 s, so stop() has to return when the child ends and not when the
    // grace runs out.
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_TRUE(reaped(pid));
  // An ended process keeps its /proc entry until it is reaped, so this confirms the reaping a
  // second way.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcess, EndedProgramIsReapedAndItsOutputEnds) {
  ChildProcess p({"sh", "-c", "echo last"});
  EXPECT_EQ(p.read_line(10s), "last");
  auto start = Clock::now();
  EXPECT_EQ(p.read_line(10s), "");  // end of output, not the deadline
  EXPECT_LT(Clock::now() - start, 5s);
  // Output can end shortly before the process itself does, so its end is polled for, with a
  // deadline.
  for (auto deadline = Clock::now() + 10s; p.running() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(p.running());
}

TEST(ChildProcess, NoDescriptorOfOneChildLeaksIntoAnother) {
  ChildProcess a({"sleep", "30"});
  ChildProcess b({"sleep", "30"});
  ChildProcess c({"sleep", "30"}, ChildProcess::Options{.output = ChildProcess::Output::Discard});
  const auto a_out = stdout_of(a.pid());
  const auto b_out = stdout_of(b.pid());
  ASSERT_EQ(a_out.rfind("pipe:", 0), 0u) << a_out;
  ASSERT_EQ(b_out.rfind("pipe:", 0), 0u) << b_out;
  EXPECT_NE(a_out, b_out);
  EXPECT_EQ(stdout_of(c.pid()), "/dev/null");
  // A child can only inherit what was open when it started, so each pipe is looked for in the
  // children started after it.
  for (pid_t later : {b.pid(), c.pid()}) EXPECT_EQ(open_files(later).count(a_out), 0u);
  EXPECT_EQ(open_files(c.pid()).count(b_out), 0u);
  // Each child holds its own pipe once, as standard output.
  int held = 0;
  // Each match adds 1. A count of 2 would mean that the pipe's end stayed open under another
  // number besides standard output.
  for (const auto& target : open_fd_targets(a.pid())) held += target == a_out;
  EXPECT_EQ(held, 1);
}

TEST(ChildProcess, KillEndsAtOnce) {
  ChildProcess p({support::python3(), "-c",
                  "import signal, time\n"
                  "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                  "time.sleep(30)\n"},
                 ChildProcess::Options{.grace = 10s});
  pid_t pid = p.pid();
  auto start = Clock::now();
  p.kill();
  // Below the 10 s grace period, so kill() cannot have waited it out.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(reaped(pid));
}

}  // namespace

namespace {

TEST(RunCommand, GivesOutputOfBothStreamsAndTheExitCode) {
  auto r = support::run_command({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out\nerr\n");
  // The shell kills itself, and death by a signal is reported as 128 plus its number, here 128 + 9
  // = 137.
  EXPECT_EQ(support::run_command({"sh", "-c", "kill -KILL $$"}).exit_code, 128 + SIGKILL);
  EXPECT_EQ(support::run_command({"sh", "-c", "exec kiv-no-such-command-here"}).exit_code, 127);
}

TEST(RunCommand, StopsACommandThatOutlivesItsLimit) {
  auto start = std::chrono::steady_clock::now();
  auto r = support::run_command({"sh", "-c", "echo started; exec sleep 30"}, std::chrono::milliseconds(200));
  // No exit status or signal code can be negative, so -1 marks the limit unmistakably.
  EXPECT_EQ(r.exit_code, -1);
  // What it printed before the limit: a loaded machine may not have run the shell's first line by then.
  EXPECT_EQ(std::string("started\n").rfind(r.output, 0), 0u) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
