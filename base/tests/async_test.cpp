#include "base/async.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/result.hpp"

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

namespace {

// A value without a default, like every Result<T, E>.
base::Result<std::unique_ptr<int>, std::string> lookup(int key) {
  if (key < 0) return base::Unexpected(std::string("no such key"));
  return std::make_unique<int>(key * 2);
}

}  // namespace

TEST(RunBlocking, CarriesAResultValueOrError) {
  net::io_context io;
  net::thread_pool pool(2);
  std::optional<base::Result<std::unique_ptr<int>, std::string>> found, missing;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto hit = [] { return lookup(21); };
    found.emplace(co_await base::run_blocking(pool, std::move(hit)));
    auto miss = [] { return lookup(-1); };
    missing.emplace(co_await base::run_blocking(pool, std::move(miss)));
  }, net::detached);
  io.run_for(5s);
  pool.join();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(***found, 42);
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error(), "no such key");
}

TEST(RunBlocking, ResumesOnTheCallersStrand) {
  net::io_context io;
  net::thread_pool pool(1);
  auto strand = net::make_strand(io);
  bool on_strand_after = false;
  bool on_pool = false;
  net::co_spawn(strand, [&]() -> net::awaitable<void> {
    auto work = [&on_pool, strand] { on_pool = !strand.running_in_this_thread(); };
    co_await base::run_blocking(pool, std::move(work));
    on_strand_after = strand.running_in_this_thread();
  }, net::detached);
  io.run_for(5s);
  pool.join();
  EXPECT_TRUE(on_pool);
  EXPECT_TRUE(on_strand_after);
}

TEST(RunBlocking, RethrowsTheWorksExceptionInTheCaller) {
  net::io_context io;
  net::thread_pool pool(1);
  std::string caught;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto work = []() -> int { throw std::runtime_error("pool work failed"); };
    try {
      (void)co_await base::run_blocking(pool, std::move(work));
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }, net::detached);
  io.run_for(5s);
  pool.join();
  EXPECT_EQ(caught, "pool work failed");
}
