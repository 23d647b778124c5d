#include "base/dropping_queue.hpp"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Past the bound the oldest go, counted once with the next take; a take
// with a deadline tells a wait that ran out from the end of the producers,
// and takes what waits even once its deadline has passed.
TEST(DroppingQueue, DropsTheOldestPastItsBoundAndTellsATimeOutFromTheEnd) {
  DroppingQueue<std::string> q(10);
  for (const char* s : {"aaaa", "bbbb", "cccc"}) ASSERT_TRUE(q.push(s, 4));  // "aaaa" goes for "cccc"
  std::uint64_t dropped = 0;
  bool ended = true;
  EXPECT_EQ(q.take_until(Clock::now() - 1s, dropped, ended), "bbbb");
  EXPECT_EQ(dropped, 1u);
  EXPECT_FALSE(ended);
  EXPECT_EQ(q.take(dropped), "cccc");
  EXPECT_EQ(dropped, 0u);

  const auto t0 = Clock::now();
  EXPECT_EQ(q.take_until(t0 + 50ms, dropped, ended), std::nullopt);
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_FALSE(ended);

  // A waiting taker is woken by the producers' end, and what is left is taken first.
  auto waiting = std::async(std::launch::async, [&] {
    std::uint64_t d = 0;
    bool e = false;
    auto item = q.take_until(Clock::now() + 60s, d, e);
    return item ? *item : e ? std::string("ended") : std::string("timed out");
  });
  ASSERT_TRUE(q.push("dd", 2));
  EXPECT_EQ(waiting.get(), "dd");
  ASSERT_TRUE(q.push("ee", 2));
  q.close_producers();
  EXPECT_EQ(q.take_until(Clock::now() + 60s, dropped, ended), "ee");
  EXPECT_EQ(q.take_until(Clock::now() + 60s, dropped, ended), std::nullopt);
  EXPECT_TRUE(ended);

  // Once the consumer is gone nothing is queued.
  q.close_consumer();
  EXPECT_FALSE(q.push("ff", 2));
}

}  // namespace
}  // namespace base
