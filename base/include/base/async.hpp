#pragma once
// Small helpers over Asio coroutines, shared by every asynchronous component.

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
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

namespace async_detail {

// The hop itself: runs `f` on `pool`, then completes on the awaiting
// coroutine's executor with the exception `f` threw or its result. The result
// travels in an optional because Asio builds the completion's arguments before
// it looks at the exception (a Result<T, E> has no default value).
template <class R, class F>
auto hop(net::thread_pool& pool, F f) {
  using Outcome = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  return net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, Outcome)>(
      [&pool](auto handler, F fn) {
        auto ex = net::get_associated_executor(handler);
        net::post(pool, [h = std::move(handler), fn = std::move(fn), ex]() mutable {
          std::exception_ptr error;
          Outcome out;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          net::post(ex, [h = std::move(h), error, out = std::move(out)]() mutable {
            std::move(h)(error, std::move(out));
          });
        });
      },
      net::use_awaitable, std::move(f));
}

}  // namespace async_detail

// Runs blocking work (database, synchronous Redis, LDAP, files, password
// hashing) on `pool` and resumes the caller on its own executor (its strand
// included) with the result, whatever its type: a Result<T, E>, a move-only
// value or void. An exception thrown by `f` is rethrown in the caller. `f`
// must not touch strand-owned state: capture by value. `pool` must outlive
// the wait. The one hop of the project: every blocking call goes through it.
template <class F>
net::awaitable<std::invoke_result_t<F&>> run_blocking(net::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto hop = async_detail::hop<R>(pool, std::move(f));  // named: see the note on lambdas above
  if constexpr (std::is_void_v<R>) {
    co_await std::move(hop);
  } else {
    auto out = co_await std::move(hop);
    co_return std::move(*out);
  }
}

}  // namespace base
