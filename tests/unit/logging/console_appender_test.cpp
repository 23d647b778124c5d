// The console appender writes its lines from a thread of its own: a console
// whose reader stalls holds up no thread that logs.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/appenders.hpp"

namespace {

using kiv_server::logging::ConsoleAppender;

// Nothing reads the console while 20,000 lines (of about 2 MB) are logged,
// the pipe and the appender's 64 KiB filling many times over: the logging
// thread goes on all the same. Once the console is read, what it shows is
// in order, each gap announced by a line with its exact size, the newest
// lines there.
TEST(ConsoleAppender, AConsoleReadLateHoldsUpNoLoggerAndIsToldWhatWasLeftOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* console = ::fdopen(fds[1], "w");
  ASSERT_NE(console, nullptr);
  auto encoder = base::log::PatternEncoder::make("{m}{n}");
  ASSERT_TRUE(encoder);
  constexpr int kLines = 20'000;
  std::string shown;
  std::thread reader;
  {
    ConsoleAppender appender(console, base::log::EncoderPtr(std::move(*encoder)), 64 << 10);
    auto logging = std::async(std::launch::async, [&appender] {
      for (int i = 0; i < kLines; ++i) {
        const std::string message = fmt::format("line {:06} {:->80}", i, "");
        ASSERT_TRUE(appender.append(base::log::Record{base::log::Level::Info, "t", message, {}, 0}));
      }
    });
    // (A logger held up by the console would wait here for good.)
    ASSERT_EQ(logging.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a thread that logs waited for the console";
    logging.get();
    reader = std::thread([&shown, fd = fds[0]] {
      char buf[1 << 16];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
    });
  }  // what waits is written before the appender goes
  std::fclose(console);
  reader.join();
  ::close(fds[0]);

  std::istringstream lines(shown);
  int next = 0;  // the line expected next
  long left_out = 0;
  bool told = false;  // the last line announced a gap
  for (std::string line; std::getline(lines, line);) {
    long n = 0;
    if (std::sscanf(line.c_str(), "%ld log lines left out: the console took them too slowly", &n) == 1) {
      ASSERT_FALSE(told) << "two announcements in a row";
      ASSERT_GT(n, 0);
      next += static_cast<int>(n);
      left_out += n;
      told = true;
      continue;
    }
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "line %d", &i), 1) << line;
    ASSERT_EQ(i, next) << "a gap that no line announced, or lines out of order";
    ++next;
    told = false;
  }
  EXPECT_EQ(next, kLines) << "the newest lines are shown";
  EXPECT_FALSE(told);
  EXPECT_GT(left_out, 0) << "2 MB cannot wait in 64 KiB and a pipe";
}

}  // namespace
