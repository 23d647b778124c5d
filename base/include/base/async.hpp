#pragma once
// Small helpers over Asio coroutines, shared by every asynchronous component.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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

namespace async_detail {

// What an operation gave: its value, or the exception it threw. The race
// below waits for the first operation to *succeed*; an operation that throws
// must count as finished, not be outwaited by the timer.
template <class T>
struct Caught {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
net::awaitable<Caught<T>> caught(net::awaitable<T> op) {
  Caught<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

inline net::awaitable<std::exception_ptr> caught(net::awaitable<void> op) {
  std::exception_ptr error;
  try {
    co_await std::move(op);
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

}  // namespace async_detail

// Awaits the first of two waits (`a || b`, each giving a tuple of an error
// code) on a strand of its own. The operator completes each branch, and the
// first one's cancellation of the other runs, on the awaiting executor: on an
// executor of several threads that is no strand, a wait completed from
// another thread (a channel sent to by a pool's job) could end on one thread
// while the other branch's completion cancels it on another. On one strand
// they run one at a time.
template <class A, class B>
net::awaitable<void> first_of_on_strand(A a, B b) {
  auto race = [](A first, B second) -> net::awaitable<void> {
    using namespace net::experimental::awaitable_operators;
    (void)co_await (std::move(first) || std::move(second));
  };
  auto strand = net::make_strand(co_await net::this_coro::executor);
  co_await net::co_spawn(strand, race(std::move(a), std::move(b)), net::use_awaitable);
}

namespace async_detail {

// with_timeout's race, on the executor it runs on.
template <class T>
net::awaitable<std::optional<T>> timed(net::awaitable<T> op, net::steady_timer::duration limit) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto guarded = caught(std::move(op));
  auto expiry = timer.async_wait(use_nothrow);
  auto race = std::move(guarded) || std::move(expiry);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  auto& done = std::get<0>(first);
  if (done.error) std::rethrow_exception(done.error);
  co_return std::move(*done.value);
}

inline net::awaitable<bool> timed(net::awaitable<void> op, net::steady_timer::duration limit) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto guarded = caught(std::move(op));
  auto expiry = timer.async_wait(use_nothrow);
  auto race = std::move(guarded) || std::move(expiry);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return false;
  if (auto error = std::get<0>(first)) std::rethrow_exception(error);
  co_return true;
}

}  // namespace async_detail

// Runs `op` with a deadline. Returns nullopt when the deadline passed first
// (the operation is then cancelled). An exception `op` throws is rethrown at
// once. `op` and its deadline run on a strand of their own, for the reason
// first_of_on_strand gives: on an executor of several threads, a wait that
// another thread completes (a channel sent to by a pool's job) resumed on one
// thread while the deadline's cancellation of it ran on another, and freed
// what the cancellation was still in.
template <class T>
net::awaitable<std::optional<T>> with_timeout(net::awaitable<T> op, net::steady_timer::duration limit) {
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto race = async_detail::timed(std::move(op), limit);
  co_return co_await net::co_spawn(strand, std::move(race), net::use_awaitable);
}

// Same for an operation without a result: true when it finished in time.
inline net::awaitable<bool> with_timeout(net::awaitable<void> op, net::steady_timer::duration limit) {
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto race = async_detail::timed(std::move(op), limit);
  co_return co_await net::co_spawn(strand, std::move(race), net::use_awaitable);
}

namespace async_detail {

// The hop's job on the pool: runs `f`, then completes the awaiting handler on
// its own executor with the exception `f` threw or its result. The result
// travels in an optional because Asio builds the completion's arguments before
// it looks at the exception (a Result<T, E> has no default value).
//
// Every job completes its handler exactly once: one that the pool drops unrun
// (a pool stopped with work still queued) completes it with
// operation_aborted. A handler destroyed unrun would take the awaiting
// coroutine's frames with it while whatever races it (a time-out, another
// branch) still refers to them.
//
// The job counts as work of the handler's context until its post there has
// returned: the context cannot run dry, and its owner destroy it, while the
// pool's thread is still inside that post.
template <class R, class F, class Handler>
class HopJob {
 public:
  using Outcome = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  using Executor = net::associated_executor_t<Handler>;

  HopJob(Handler handler, F f)
      : ex_(net::get_associated_executor(handler)),
        work_(net::make_work_guard(ex_)),
        handler_(std::move(handler)),
        f_(std::move(f)) {}
  HopJob(HopJob&& other) noexcept(std::is_nothrow_move_constructible_v<Handler> &&
                                  std::is_nothrow_move_constructible_v<F>)
      : ex_(other.ex_), work_(std::move(other.work_)), handler_(std::move(other.handler_)), f_(std::move(other.f_)) {
    other.handler_.reset();
  }
  HopJob(const HopJob&) = delete;
  HopJob& operator=(const HopJob&) = delete;
  HopJob& operator=(HopJob&&) = delete;
  ~HopJob() {
    if (handler_) {
      complete(std::make_exception_ptr(boost::system::system_error(net::error::operation_aborted)), Outcome{});
    }
  }

  void operator()() {
    std::exception_ptr error;
    Outcome out;
    try {
      if constexpr (std::is_void_v<R>) {
        (*f_)();
      } else {
        out.emplace((*f_)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    complete(std::move(error), std::move(out));
  }

 private:
  // The exception goes to the handler whole (moved, never copied): the
  // pool's thread keeps no reference to it, so that it is freed on the
  // handler's side, after the handler looked at it.
  void complete(std::exception_ptr error, Outcome out) {
    net::post(ex_, [h = std::move(*handler_), error = std::move(error), out = std::move(out)]() mutable {
      std::move(h)(std::move(error), std::move(out));
    });
    handler_.reset();
    work_.reset();
  }

  Executor ex_;
  net::executor_work_guard<Executor> work_;
  std::optional<Handler> handler_;  // empty once completed, or moved from
  std::optional<F> f_;
};

// The hop itself: runs `f` as a HopJob where `where` (a pool, or an
// executor of one) runs what is posted to it.
template <class R, class Where, class F>
auto hop(Where& where, F f) {
  using Outcome = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  return net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, Outcome)>(
      [&where](auto handler, F fn) {
        net::post(where, HopJob<R, F, decltype(handler)>(std::move(handler), std::move(fn)));
      },
      net::use_awaitable, std::move(f));
}

template <class Where, class F>
net::awaitable<std::invoke_result_t<F&>> run_hop(Where& where, F f) {
  using R = std::invoke_result_t<F&>;
  auto hop = async_detail::hop<R>(where, std::move(f));  // named: see the note on lambdas above
  if constexpr (std::is_void_v<R>) {
    co_await std::move(hop);
  } else {
    auto out = co_await std::move(hop);
    co_return std::move(*out);
  }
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
  return async_detail::run_hop(pool, std::move(f));
}

// run_blocking on a strand of a pool: the jobs handed to the same strand run
// one at a time, in the order given, on the pool's threads, while the pool's
// other work runs beside them. `serial` must outlive the wait.
template <class F>
net::awaitable<std::invoke_result_t<F&>> run_blocking(net::strand<net::thread_pool::executor_type>& serial, F f) {
  return async_detail::run_hop(serial, std::move(f));
}

// A result that a job on another thread hands to one waiting coroutine:
// filled once (a value, or the exception the job threw), received on the
// waiter's executor. A waiter that stops waiting (its deadline passed, or it
// is gone) marks it abandoned, and a job not started by then need not run.
// Any thread.
template <class R>
class HandOver {
 public:
  explicit HandOver(const net::any_io_executor& ex) : done_(ex, 1) {}

  // Hands `value` (or `error`) over and wakes the waiter. Once.
  void fill(std::optional<R> value, std::exception_ptr error = {}) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      error_ = error;
    }
    done_.try_send(boost::system::error_code{});
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // Waits until it is filled, or until `deadline` when one is given; what it
  // was filled with (nothing at the deadline). An exception the job threw is
  // rethrown.
  net::awaitable<std::optional<R>> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace net::experimental::awaitable_operators;
    if (deadline) {
      // The channel is sent to from the job's thread.
      net::steady_timer timer(co_await net::this_coro::executor, *deadline);
      auto receive = done_.async_receive(use_nothrow);
      auto expiry = timer.async_wait(use_nothrow);
      co_await first_of_on_strand(std::move(receive), std::move(expiry));
      // A receive cancelled while it waited leaves Boost 1.81's channel
      // refusing a try_send, though its buffer is empty, until the next
      // receive waits: a fill between the two waits would be lost, and the
      // next wait never end. The channel is set back to empty here: a fill
      // that came meanwhile set the value before it sent, and is read below;
      // one that comes later finds the room it needs.
      done_.reset();
    } else {
      co_await done_.async_receive(use_nothrow);
    }
    std::exception_ptr error;
    std::optional<R> value;
    {
      std::lock_guard lock(mutex_);
      error = error_;
      value = std::move(value_);
    }
    if (error) std::rethrow_exception(error);
    co_return value;
  }

 private:
  std::mutex mutex_;
  std::optional<R> value_;    // guarded by mutex_
  std::exception_ptr error_;  // guarded by mutex_
  bool abandoned_ = false;    // guarded by mutex_
  net::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

// Runs blocking `f` on `pool` like run_blocking, but waits for it only until
// `deadline`: nothing when the deadline passed first. Work already running at
// the deadline is not stopped; its result is dropped. Work not started by then
// (or by the time the waiter is gone) never starts: its thread goes to other
// work, and `f` is destroyed unrun. An exception `f` throws in time is
// rethrown in the caller.
template <class F>
net::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_until(
    net::thread_pool& pool, std::chrono::steady_clock::time_point deadline, F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "the work gives a result");
  auto ex = co_await net::this_coro::executor;
  auto slot = std::make_shared<HandOver<R>>(ex);
  // Set when this frame ends: at the deadline, or when the call itself is
  // dropped (its caller gone).
  struct Abandon {
    HandOver<R>& s;
    ~Abandon() { s.abandon(); }
  } abandon{*slot};
  // The job counts as work of this executor's context until it has sent (see
  // the hop): a context whose waiter gave up stays until its job has ended.
  // The guard first: a job dropped unrun lets the slot go before it.
  net::post(pool, [work = net::make_work_guard(ex), slot, f = std::move(f)]() mutable {
    if (!slot->abandoned()) {
      try {
        slot->fill(f());
      } catch (...) {
        slot->fill(std::nullopt, std::current_exception());
      }
    }
    slot.reset();  // its channel belongs to the context the guard keeps
    work.reset();
  });
  auto waited = slot->wait(deadline);
  co_return co_await std::move(waited);
}

namespace async_detail {

// Where block_on keeps what a task ended with, shared with the task.
template <class T>
struct Ending {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;         // guarded by mutex
  std::optional<T> value;    // guarded by mutex
  std::exception_ptr error;  // guarded by mutex

  // Spawns `task` on `ex`; the ending is recorded when it ends.
  static std::shared_ptr<Ending> start(const net::any_io_executor& ex, net::awaitable<T> task) {
    auto ending = std::make_shared<Ending>();
    // The value goes through a coroutine of its own: the completion of an
    // awaitable<T> would need a default T (a Result<T, E> has none).
    auto keep = [](net::awaitable<T> t, std::shared_ptr<Ending> e) -> net::awaitable<void> {
      auto v = co_await std::move(t);
      std::lock_guard lock(e->mutex);
      e->value.emplace(std::move(v));
    };
    net::co_spawn(ex, keep(std::move(task), ending), [ending](std::exception_ptr e) {
      std::lock_guard lock(ending->mutex);
      ending->error = e;
      ending->done = true;
      ending->changed.notify_all();
    });
    return ending;
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex);
    if (error) std::rethrow_exception(error);
    return std::move(value);
  }
};

}  // namespace async_detail

// Runs async `task` to its end for a caller that blocks, for at most `limit`
// (without one, until it ends), and returns its result: nothing when it did
// not end in time. An exception the task threw is rethrown here.
//
// With `runtime`, the task runs there and the calling thread, which must not
// be one of its threads, waits; a task still running at `limit` goes on by
// itself. Without, the calling thread runs it on a private one-thread
// runtime, shut down before returning: what is still queued there is dropped.
// Only a task that nothing completes from another thread may run privately:
// a thread that posts to the private runtime while it is destroyed (a peer
// completing a call, a pool's job ending late) would touch freed memory.
template <class T>
std::optional<T> block_on(net::awaitable<T> task, std::optional<std::chrono::steady_clock::duration> limit,
                          std::optional<net::any_io_executor> runtime = std::nullopt) {
  using Ending = async_detail::Ending<T>;
  if (runtime) {
    auto ending = Ending::start(*runtime, std::move(task));
    std::unique_lock lock(ending->mutex);
    auto ended = [&] { return ending->done; };
    if (limit) {
      if (!ending->changed.wait_for(lock, *limit, ended)) return std::nullopt;
    } else {
      ending->changed.wait(lock, ended);
    }
    lock.unlock();
    return ending->take();
  }
  net::io_context private_runtime(1);
  auto ending = Ending::start(private_runtime.get_executor(), std::move(task));
  if (limit) {
    private_runtime.run_for(*limit);
  } else {
    private_runtime.run();
  }
  return ending->take();
}

}  // namespace base
