#include "base/fair_lane.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every wait here is of one source (passed as a named value: GCC 12 mishandles a
// class-type temporary argument of a coroutine).
const base::Source kOne;

// A wait with a deadline ends with no turn once the deadline passed, and
// takes none: the turn given back afterwards goes to the next waiter.
TEST(FairLane, AWaitWithADeadlineEndsWithoutATurnOnceItPassed) {
  net::thread_pool ctx(2);
  auto lane = std::make_shared<base::FairLane>(1);
  auto held = net::co_spawn(ctx, lane->take_turn_until(kOne, 1, Clock::now() + 1s), net::use_future).get();
  ASSERT_TRUE(held);
  const auto t0 = Clock::now();
  auto late = net::co_spawn(ctx, lane->take_turn_until(kOne, 2, Clock::now() + 50ms), net::use_future).get();
  EXPECT_FALSE(late);
  EXPECT_GE(Clock::now() - t0, 50ms);
  auto next = net::co_spawn(ctx, lane->take_turn_until(kOne, 3, Clock::now() + 60s), net::use_future);
  held.reset();
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(lane->waiting(), 0u);
}

// How a waiter stops waiting for a turn after `wait`: the lane's own
// deadline (take_turn_until), or a time-out raced against a plain wait
// (take_turn under base::with_timeout).
using TimedWait = net::awaitable<std::optional<base::FairLane::Turn>> (*)(std::shared_ptr<base::FairLane>,
                                                                          std::uint64_t, std::chrono::microseconds);
net::awaitable<std::optional<base::FairLane::Turn>> until_deadline(std::shared_ptr<base::FairLane> lane,
                                                                   std::uint64_t member,
                                                                   std::chrono::microseconds wait) {
  auto taking = lane->take_turn_until(kOne, member, Clock::now() + wait);
  co_return co_await std::move(taking);
}
net::awaitable<std::optional<base::FairLane::Turn>> raced_by_a_time_out(std::shared_ptr<base::FairLane> lane,
                                                                        std::uint64_t member,
                                                                        std::chrono::microseconds wait) {
  auto taking = lane->take_turn(kOne, member);
  auto timed = base::with_timeout(std::move(taking), wait);
  auto got = co_await std::move(timed);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// Turns given back on one thread as their waiters stop waiting on others,
// thousands of times on a runtime of 4 threads: each waiter ends whole with a
// turn or without, and no turn is lost. (A turn that resumed the waiter on
// one thread while its wait was cancelled on another freed the waiter's
// channel with the cancellation still in it: by the deadline's timer in the
// lane, and by a time-out's cancellation in base::with_timeout.)
TEST(FairLane, ATurnGivenAsItsWaiterStopsWaitingLeavesTheWaiterWholeAndNoTurnLost) {
  const std::pair<const char*, TimedWait> kWaits[] = {{"the lane's deadline", &until_deadline},
                                                      {"a time-out raced against the wait", &raced_by_a_time_out}};
  for (const auto& [name, timed_wait] : kWaits) {
    SCOPED_TRACE(name);
    net::thread_pool ctx(4);
    auto lane = std::make_shared<base::FairLane>(1);
    std::atomic<int> turns{0}, missed{0};
    auto one = [](std::shared_ptr<base::FairLane> lane, TimedWait timed_wait, int i, std::atomic<int>& turns,
                  std::atomic<int>& missed) -> net::awaitable<void> {
      auto held = co_await lane->take_turn_until(kOne, 0, Clock::now() + 1s);
      if (!held) co_return;
      // Given back about when the next waiter stops waiting.
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::microseconds(200 + i % 7 * 50));
      auto next = timed_wait(lane, static_cast<std::uint64_t>(i) + 1, std::chrono::microseconds(200 + i % 5 * 50));
      auto waiting = net::co_spawn(co_await net::this_coro::executor, std::move(next), net::use_future);
      co_await pause.async_wait(net::use_awaitable);
      held.reset();
      auto got = waiting.get();
      ++(got ? turns : missed);
    };
    for (int i = 0; i < 2000; ++i) {
      net::co_spawn(ctx, one(lane, timed_wait, i, turns, missed), net::use_future).get();
    }
    EXPECT_EQ(turns + missed, 2000);
    auto last = net::co_spawn(ctx, lane->take_turn_until(kOne, 0, Clock::now() + 60s), net::use_future);
    ASSERT_EQ(last.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(last.get());
  }
}

}  // namespace
