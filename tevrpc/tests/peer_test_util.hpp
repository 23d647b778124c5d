#pragma once
// Helpers shared by the peer's tests: running a test coroutine on an
// io_context with a bound, and assertions usable inside coroutines.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/peer_echo.hpp"
#include "tevrpc/peer.hpp"

// ASSERT_* cannot be used in a coroutine (it returns); these co_return.
#define CO_ASSERT_TRUE(cond)                        \
  do {                                              \
    if (!(cond)) {                                  \
      ADD_FAILURE() << "Condition failed: " #cond;  \
      co_return;                                    \
    }                                               \
  } while (0)

#define CO_ASSERT_OK(result)                                                              \
  do {                                                                                    \
    if (!(result)) {                                                                      \
      ADD_FAILURE() << #result " failed: " << (result).error().display();                 \
      co_return;                                                                          \
    }                                                                                     \
  } while (0)

namespace peer_test {

using support::EchoDispatch;

namespace net = boost::asio;
using namespace std::chrono_literals;

// Runs `body(executor)` on a fresh io_context with `threads` threads until it
// completes; fails the test when it has not completed within `limit`.
inline void run_test(std::function<net::awaitable<void>(net::any_io_executor)> body,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(20), int threads = 1) {
  net::io_context ioc(threads);
  bool done = false;
  std::exception_ptr failure;
  net::co_spawn(ioc, body(ioc.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    ioc.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run_for(limit); });
  ioc.run_for(limit);
  ioc.stop();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(done) << "the test coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

inline net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
}

// Waits, bounded, until `done()` holds; true when it did.
template <class Pred>
net::awaitable<bool> wait_until(Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace peer_test
