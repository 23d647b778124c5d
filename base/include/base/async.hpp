#pragma once
// Small helpers over Asio coroutines, shared by every asynchronous component.

#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace net = boost::asio;

// Completion token that hands errors back as values: auto [ec, n] = co_await op(use_nothrow);
inline constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

// GCC 12 destroys a lambda that captures by value (a non-trivial destructor)
// twice when the lambda is created inside a co_await expression. Name such a
// lambda first, then await:
//   auto work = [key = std::move(key)] { return store.get(key); };
//   auto value = co_await base::run_blocking(pool, std::move(work));
// Lambdas that capture only by reference are unaffected.

// Runs `op` with a deadline. Returns nullopt when the deadline passed first
// (the operation is then cancelled).
template <class T>
net::awaitable<std::optional<T>> with_timeout(net::awaitable<T> op, net::steady_timer::duration limit) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto expiry = timer.async_wait(use_nothrow);
  auto race = std::move(op) || std::move(expiry);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// Same for an operation without a result: true when it finished in time.
inline net::awaitable<bool> with_timeout(net::awaitable<void> op, net::steady_timer::duration limit) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto expiry = timer.async_wait(use_nothrow);
  auto race = std::move(op) || std::move(expiry);
  auto first = co_await std::move(race);
  co_return first.index() == 0;
}

// Runs blocking work (database, synchronous Redis, LDAP, files) on `pool` and
// resumes the caller on its own executor with the result. `f` must not touch
// strand-owned state; capture by value.
template <class F>
net::awaitable<std::invoke_result_t<F&>> run_blocking(net::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  return net::co_spawn(
      pool, [f = std::move(f)]() mutable -> net::awaitable<R> { co_return f(); }, net::use_awaitable);
}

}  // namespace base
