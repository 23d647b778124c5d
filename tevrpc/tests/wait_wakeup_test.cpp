#include "wait/wakeup.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A wake given after a wait ran out of time ends the next wait at once,
// whatever that wait's limit; a wake ends one wait only, so the wait after
// it runs to its limit.
TEST(Wakeup, AWakeAfterAWaitRanOutOfTimeEndsTheNextWaitAndThatOneOnly) {
  net::io_context io;
  std::chrono::steady_clock::duration after_took{};
  bool done = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto wakeup = std::make_shared<tevrpc::Wakeup>(co_await net::this_coro::executor);
        co_await wakeup->wait_for(1ms);
        wakeup->wake();
        co_await wakeup->wait_for(1h);
        const auto start = std::chrono::steady_clock::now();
        co_await wakeup->wait_for(50ms);
        after_took = std::chrono::steady_clock::now() - start;
        done = true;
      },
      net::detached);
  io.run_for(10s);  // ends as soon as the waits are done; a lost wake would wait on
  ASSERT_TRUE(done) << "the wake did not end the next wait";
  EXPECT_GE(after_took, 50ms) << "a wake ended two waits";
}

}  // namespace
