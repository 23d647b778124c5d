/*
 * Checks the helpers that run a coroutine from plain test code and hand back its value, its
 * exception or a timeout. One helper runs the io_context itself, one takes a thread count, and one
 * waits on a context that another thread runs. The timeout cases sleep for 30 s under a far
 * shorter limit, so a quick return can only come from the limit.
 */
#include "support/async_harness.hpp"

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// No default constructor, as with a Result.
struct Value {
  explicit Value(int v) : v(v) {}
  int v;
};

net::awaitable<Value> later(Clock::duration d, int v) {
  co_await support::sleep_for(d);
  co_return Value(v);
}

net::awaitable<int> throws() {
  co_await support::sleep_for(1ms);
  throw std::logic_error("boom");
}

TEST(AsyncHarness, RunBoundedReturnsTheValueAndCanRunAgain) {
  net::io_context ioc;
  EXPECT_EQ(support::run_bounded(ioc, later(1ms, 5)).v, 5);
  // The same io_context serves a second run, so a finished run must not leave it stopped for good.
  EXPECT_EQ(support::run_bounded(ioc, later(1ms, 6)).v, 6);
  auto r = support::run_bounded(
      ioc, []() -> net::awaitable<base::Result<int, std::string>> { co_return base::Unexpected(std::string("no")); }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no");
}

TEST(AsyncHarness, RunBoundedRethrowsTheCoroutinesException) {
  net::io_context ioc;
  EXPECT_THROW(support::run_bounded(ioc, throws()), std::logic_error);
}

TEST(AsyncHarness, RunBoundedEndsAtItsLimit) {
  net::io_context ioc;
  auto start = Clock::now();
  EXPECT_THROW(support::run_bounded(ioc, later(30s, 1), 100ms), support::TimedOut);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(AsyncHarness, RunTestOnSeveralThreadsAndItsLimit) {
  std::atomic<int> ran{0};
  support::run_test(
      [&](net::any_io_executor) -> net::awaitable<void> {
        ++ran;
        // The increment above already made this true, so the wait succeeds at once.
        EXPECT_TRUE(co_await support::wait_until([&] { return ran.load() == 1; }, 1s));
        EXPECT_FALSE(co_await support::wait_until([] { return false; }, 20ms));
      },
      5s, 2);
  EXPECT_EQ(ran.load(), 1);
  auto start = Clock::now();
  EXPECT_THROW(support::run_test([](net::any_io_executor) { return support::sleep_for(30s); }, 100ms),
               support::TimedOut);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(AsyncHarness, BlockOnWaitsForAnIoContextRunElsewhere) {
  net::io_context ioc;
  // Keeps run() from returning for lack of work before block_on gives it any.
  auto guard = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  EXPECT_EQ(support::block_on(ioc, later(1ms, 7)).v, 7);
  EXPECT_THROW(support::block_on(ioc, later(30s, 8), 50ms), support::TimedOut);
  guard.reset();
  // The timed-out 30 s sleep may still be pending; stop() lets run() return without it, so the
  // join stays short.
  ioc.stop();
  runner.join();
}

}  // namespace
