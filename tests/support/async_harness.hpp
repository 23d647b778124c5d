#pragma once
// The async test harness shared by tests and benchmarks: run a coroutine on an
// io_context for a bounded time and get its value or its exception back. No
// wait here is unbounded: a coroutine that has not finished within its limit
// ends the run with support::TimedOut (the io_context keeps the unfinished
// frame and destroys it with itself).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace support {

namespace net = boost::asio;

// Thrown when a coroutine run by the harness did not finish within its limit.
class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace async_harness_detail {

// co_spawn needs a default-constructible result: carry any value in an optional.
template <class T>
net::awaitable<std::optional<T>> as_optional(net::awaitable<T> op) {
  co_return co_await std::move(op);
}

}  // namespace async_harness_detail

// Runs `op` on `ioc` in this thread until it completes; returns its value or
// rethrows its exception. Throws TimedOut when it has not completed within
// `limit`. Restarts `ioc` first, so it can be called again on the same one.
template <class T>
T run_bounded(net::io_context& ioc, net::awaitable<T> op,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  net::co_spawn(ioc, async_harness_detail::as_optional(std::move(op)), [&](std::exception_ptr e, std::optional<T> v) {
    done = true;
    error = e;
    if (!e) out = std::move(v);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
  if (!done) throw TimedOut("the coroutine did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_bounded(net::io_context& ioc, net::awaitable<void> op,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  auto with_value = [](net::awaitable<void> o) -> net::awaitable<bool> {
    co_await std::move(o);
    co_return true;
  };
  (void)run_bounded(ioc, with_value(std::move(op)), limit);
}

// Runs `ioc` in this thread until `done()` holds; false when it did not within `limit`.
template <class Pred>
bool run_until(net::io_context& ioc, Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
  return done();
}

// Runs `body(executor)` on a fresh io_context served by `threads` threads
// until it completes; rethrows its exception; throws TimedOut when it has not
// completed within `limit`.
inline void run_test(std::function<net::awaitable<void>(net::any_io_executor)> body,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(20), int threads = 1) {
  net::io_context ioc(threads);
  bool done = false;  // written and read on the io_context's threads, read here after they joined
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
  if (!done) throw TimedOut("the test coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
}

// Runs `op` on an io_context that other threads already run, and waits for
// its value (or exception) from this thread; throws TimedOut after `limit`.
template <class T>
T block_on(net::io_context& ioc, net::awaitable<T> op,
           std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  if constexpr (std::is_void_v<T>) {
    auto f = net::co_spawn(ioc, std::move(op), net::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw TimedOut("the coroutine did not finish in time");
    f.get();
  } else {
    auto f = net::co_spawn(ioc, async_harness_detail::as_optional(std::move(op)), net::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw TimedOut("the coroutine did not finish in time");
    return std::move(*f.get());
  }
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

}  // namespace support
