#include "base/async.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

net::awaitable<int> after(std::chrono::milliseconds d, int v) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
  co_return v;
}

}  // namespace

TEST(WithTimeout, ReturnsValueWhenInTimeAndNulloptWhenLate) {
  net::io_context io;
  std::optional<int> fast, slow;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    fast = co_await base::with_timeout(after(1ms, 5), 2s);
    slow = co_await base::with_timeout(after(2s, 6), 10ms);
  }, net::detached);
  io.run_for(5s);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 5);
  EXPECT_FALSE(slow.has_value());
}

TEST(RunBlocking, RunsOnPoolAndResumesOnCaller) {
  net::io_context io;
  net::thread_pool pool(1);
  std::thread::id worker, resumed;
  int got = 0;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    got = co_await base::run_blocking(pool, [&worker] { worker = std::this_thread::get_id(); return 42; });
    resumed = std::this_thread::get_id();
  }, net::detached);
  io.run_for(5s);
  pool.join();
  EXPECT_EQ(got, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}
