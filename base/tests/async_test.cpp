#include "base/async.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

// Jobs handed to one strand of a pool run one at a time and in the order
// given, each result back in its caller, while other work on the same pool
// runs beside them: the first strand job waits for such work to end.
TEST(RunBlocking, OnAStrandRunsItsJobsOneAtATimeBesideThePoolsOtherWork) {
  net::io_context io;
  net::thread_pool pool(4);
  auto serial = net::make_strand(pool.get_executor());
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> beside_ran{false};
  std::mutex order_mutex;
  std::vector<int> order, results;
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) {
    net::co_spawn(io, [&, i]() -> net::awaitable<void> {
      auto job = [&, i] {
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        if (i == 0) {
          for (auto end = std::chrono::steady_clock::now() + 5s; !beside_ran && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(2ms);
        {
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        }
        --inside;
        return i * 10;
      };
      results.push_back(co_await base::run_blocking(serial, std::move(job)));
    }, net::detached);
  }
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto beside = [&] { beside_ran = true; };
    co_await base::run_blocking(pool, std::move(beside));
  }, net::detached);
  io.run_for(10s);
  pool.join();
  EXPECT_TRUE(beside_ran);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kJobs));
  std::sort(results.begin(), results.end());
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], i * 10);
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

TEST(WithTimeout, RethrowsAThrownErrorAtOnce) {
  // A limit far beyond the run: an error that waited for the timer would
  // leave the coroutine unfinished when the run ends.
  net::io_context io;
  std::string caught;
  bool finished = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto failing = []() -> net::awaitable<int> { throw std::runtime_error("lookup failed"); co_return 0; };
    try {
      (void)co_await base::with_timeout(failing(), 1h);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    auto failing_void = []() -> net::awaitable<void> { throw std::runtime_error("write failed"); co_return; };
    try {
      (void)co_await base::with_timeout(failing_void(), 1h);
    } catch (const std::runtime_error& e) {
      caught += std::string(", ") + e.what();
    }
    finished = true;
  }, net::detached);
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(caught, "lookup failed, write failed");
}

namespace {

// A gate the test opens: pool work waits on it (with a bound) so that the
// test decides when the work ends.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait_for(lock, 10s, [this] { return opened; });
  }
};

}  // namespace

TEST(RunBlockingUntil, GivesTheResultInTimeAndNothingAfterTheDeadline) {
  net::io_context io;
  net::thread_pool pool(1);
  Gate gate;
  std::optional<std::optional<int>> in_time, late;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto quick = [] { return 7; };
    in_time = co_await base::run_blocking_until(pool, std::chrono::steady_clock::now() + 5s, std::move(quick));
    auto stuck = [&gate] {
      gate.wait();
      return 8;
    };
    late = co_await base::run_blocking_until(pool, std::chrono::steady_clock::now() + 20ms, std::move(stuck));
    gate.open();
  }, net::detached);
  io.run_for(5s);
  pool.join();
  ASSERT_TRUE(in_time && late);
  EXPECT_EQ(*in_time, std::optional<int>(7));
  EXPECT_EQ(*late, std::nullopt);
}

// A wait that reached its deadline does not lose what is handed over after
// it: the next wait, with a deadline or without, gets it at once. (A request
// that took its thread just as its wait for one ended was never answered.)
TEST(HandOver, WhatIsFilledAfterAWaitReachedItsDeadlineReachesTheNextWait) {
  const std::optional<std::chrono::steady_clock::duration> kNextWaits[] = {std::nullopt, 1h};
  for (const auto next_limit : kNextWaits) {
    SCOPED_TRACE(next_limit ? "the next wait has a deadline" : "the next wait has none");
    net::io_context io;
    std::optional<int> first, next;
    bool done = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          base::HandOver<int> slot(co_await net::this_coro::executor);
          first = co_await slot.wait(std::chrono::steady_clock::now() + 1ms);
          slot.fill(5);
          std::optional<std::chrono::steady_clock::time_point> until;
          if (next_limit) until = std::chrono::steady_clock::now() + *next_limit;
          next = co_await slot.wait(until);
          done = true;
        },
        net::detached);
    io.run_for(10s);  // ends as soon as the waits are done; a lost fill would wait on
    ASSERT_TRUE(done) << "the fill did not end the next wait";
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(next, std::optional<int>(5));
  }
}

TEST(RunBlockingUntil, WorkStillQueuedAtTheDeadlineNeverRuns) {
  net::io_context io;
  net::thread_pool pool(1);
  Gate gate;
  std::atomic<bool> queued_ran{false};
  auto held = std::make_shared<int>(0);  // owned by the queued work
  std::optional<std::optional<int>> got;
  net::post(pool, [&gate] { gate.wait(); });  // holds the pool's one thread
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto queued = [&queued_ran, held] {
      queued_ran = true;
      return 1;
    };
    got = co_await base::run_blocking_until(pool, std::chrono::steady_clock::now() + 20ms, std::move(queued));
    gate.open();
  }, net::detached);
  io.run_for(5s);
  pool.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_FALSE(queued_ran.load());
  EXPECT_EQ(held.use_count(), 1);  // the work was destroyed unrun
}

TEST(RunBlockingUntil, RethrowsTheWorksExceptionInTheCaller) {
  net::io_context io;
  net::thread_pool pool(1);
  std::string caught;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto work = []() -> int { throw std::runtime_error("claim failed"); };
    try {
      (void)co_await base::run_blocking_until(pool, std::chrono::steady_clock::now() + 5s, std::move(work));
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }, net::detached);
  io.run_for(5s);
  pool.join();
  EXPECT_EQ(caught, "claim failed");
}

namespace {

// Result<T, E> has no default value: the runner must carry it without one.
net::awaitable<base::Result<std::string, std::string>> answer_after(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
  co_return std::string("done");
}

}  // namespace

TEST(BlockOn, RunsOnARuntimeOrPrivatelyAndStopsWaitingAtTheLimit) {
  net::io_context runtime;
  auto guard = net::make_work_guard(runtime);
  std::thread runner([&runtime] { runtime.run(); });
  auto on_runtime = base::block_on(answer_after(1ms), 5s, runtime.get_executor());
  auto late = base::block_on(answer_after(10s), 20ms, runtime.get_executor());
  auto privately = base::block_on(answer_after(1ms), std::nullopt);
  auto privately_late = base::block_on(answer_after(10s), 20ms);
  guard.reset();
  runtime.stop();
  runner.join();
  ASSERT_TRUE(on_runtime && *on_runtime);
  EXPECT_EQ(**on_runtime, "done");
  EXPECT_FALSE(late);
  ASSERT_TRUE(privately && *privately);
  EXPECT_EQ(**privately, "done");
  EXPECT_FALSE(privately_late);
}

TEST(BlockOn, RethrowsTheTasksException) {
  auto failing = []() -> net::awaitable<int> { throw std::runtime_error("task failed"); co_return 0; };
  EXPECT_THROW(base::block_on(failing(), 5s), std::runtime_error);
  net::io_context runtime;
  auto guard = net::make_work_guard(runtime);
  std::thread runner([&runtime] { runtime.run(); });
  EXPECT_THROW(base::block_on(failing(), 5s, runtime.get_executor()), std::runtime_error);
  guard.reset();
  runtime.stop();
  runner.join();
}

// A caller that waits for pool work on a context of its own and destroys it
// as soon as the wait ends: the pool's thread must be done with that context
// by then (the sanitizers see a post still signalling a destroyed context).
TEST(RunBlocking, AContextDestroyedAsSoonAsItsWaitEndsIsNotTouchedAfterwards) {
  net::thread_pool pool(2);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    std::optional<int> got;
    {
      net::io_context private_runtime(1);
      net::co_spawn(private_runtime, base::run_blocking(pool, [i] { return i; }),
                    [&got](std::exception_ptr, int v) { got = v; });
      private_runtime.run();
    }
    ASSERT_EQ(got, i);
    std::optional<std::optional<int>> until;
    {
      net::io_context private_runtime(1);
      net::co_spawn(private_runtime,
                    base::run_blocking_until(pool, std::chrono::steady_clock::now() + 5s, [i] { return i; }),
                    [&until](std::exception_ptr, std::optional<int> v) { until = v; });
      private_runtime.run();
    }
    ASSERT_TRUE(until);
    EXPECT_EQ(*until, i);
  }
  pool.join();
}

// A pool stopped with a job still queued (a server stopping) completes that
// job's waiter with operation_aborted instead of dropping it: the waiter
// resumes, and a time-out raced against it finds it still there. The same
// for a job queued on a strand of the pool.
TEST(RunBlocking, AJobThePoolDropsEndsItsWaiterWithOperationAborted) {
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "on a strand of the pool" : "on the pool");
    auto pool = std::make_unique<net::thread_pool>(1);
    std::optional<net::strand<net::thread_pool::executor_type>> serial;
    if (on_strand) serial.emplace(net::make_strand(*pool));
    std::promise<void> release;
    auto released = release.get_future().share();
    net::post(*pool, [released] { released.wait(); });  // holds the pool's one thread
    net::io_context io;
    std::optional<std::string> plain;
    std::optional<std::string> raced;
    bool ran = false;
    auto wait = [&](std::optional<std::string>* seen) -> net::awaitable<void> {
      try {
        auto job = [&ran] { ran = true; };
        if (serial) {
          co_await base::run_blocking(*serial, std::move(job));
        } else {
          co_await base::run_blocking(*pool, std::move(job));
        }
        *seen = "completed";
      } catch (const boost::system::system_error& e) {
        *seen = e.code() == net::error::operation_aborted ? "aborted" : e.what();
      }
    };
    net::co_spawn(io, wait(&plain), net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> { (void)co_await base::with_timeout(wait(&raced), 10s); },
                  net::detached);
    io.poll();  // both jobs are queued behind the one that holds the thread
    pool->stop();
    release.set_value();
    pool->join();
    serial.reset();  // its queued jobs stay with the pool
    pool.reset();    // the queued jobs go here
    io.run_for(5s);
    EXPECT_FALSE(ran);
    EXPECT_EQ(plain, "aborted");
    EXPECT_EQ(raced, "aborted");
  }
}
