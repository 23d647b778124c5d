/*
 * Checks what `base::log_exceptions` does when a coroutine started by `co_spawn` ends. An
 * exception must become one error line, and a result must reach the callback without logging. Both
 * tests install the capture before asking for a logger, run the `io_context` on their own thread,
 * then compare the whole captured text.
 */
#include "base/spawn.hpp"

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// Routes every logger into one text for the life of a test.
class SpawnLogCapture {
 public:
  SpawnLogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    sink->set_pattern("%l %v");
    base::set_logger_factory([sink](const std::string& target) {
      auto l = std::make_shared<spdlog::logger>(target, sink);
      // At trace level nothing is filtered out, so an empty text means that no level logged.
      l->set_level(spdlog::level::trace);
      return l;
    });
  }
  // The sink holds a reference to `text_`, so the factory that shares it is replaced before the
  // stream is destroyed.
  ~SpawnLogCapture() { base::set_logger_factory(nullptr); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
};

net::awaitable<void> throw_runtime_error() {
  throw std::runtime_error("disk on fire");
  // Never reached, but it makes this a coroutine: without it the throw would leave the call
  // itself, before `co_spawn` runs.
  co_return;
}
net::awaitable<void> throw_int() {
  throw 42;
  co_return;
}
net::awaitable<int> answer() { co_return 7; }

}  // namespace

TEST(LogExceptions, ThrowingTasksAreLoggedAndTheThreadGoesOn) {
  SpawnLogCapture capture;
  const auto& log = base::logger("base::spawn_test");
  net::io_context io;  // one thread: the one running this test
  net::co_spawn(io, throw_runtime_error(), base::log_exceptions(log, "Disk task"));
  net::co_spawn(io, throw_int(), base::log_exceptions(log, "Odd task"));
  bool later_work_ran = false;
  // The inner handler is queued only once the outer one runs, so it needs a loop that outlives the
  // throwing tasks.
  net::post(io, [&] { net::post(io, [&] { later_work_ran = true; }); });
  io.run_for(5s);
  EXPECT_TRUE(later_work_ran);
  EXPECT_EQ(capture.text(),
            "error Disk task ended by an exception: disk on fire\n"
            "error Odd task ended by an unknown exception\n");
}

TEST(LogExceptions, HandsTheResultOnAndLogsNothingWithoutAnException) {
  SpawnLogCapture capture;
  net::io_context io;
  int got = 0;
  net::co_spawn(io, answer(), base::log_exceptions(base::logger("base::spawn_test"), "Answer", [&](int v) { got = v; }));
  io.run_for(5s);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(capture.text(), "");
}
