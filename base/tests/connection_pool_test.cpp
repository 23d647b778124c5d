#include "base/connection_pool.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Connections are numbers; the hooks count what the pool asks of them.
struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> checked{0};
  std::atomic<bool> refuse_open{false};
  std::atomic<int> fail_checks{0};
};

base::PoolHooks<int> hooks(Counters& c) {
  base::PoolHooks<int> h;
  h.open = [&c](std::optional<std::chrono::milliseconds>) -> base::Result<int, std::string> {
    if (c.refuse_open) return base::Unexpected(std::string("refused"));
    return ++c.opened;
  };
  h.check = [&c](int&, std::chrono::milliseconds) -> std::optional<std::string> {
    ++c.checked;
    if (c.fail_checks > 0) {
      --c.fail_checks;
      return std::string("stale");
    }
    return std::nullopt;
  };
  h.reusable = [](const int& n) { return n > 0; };
  return h;
}

base::PoolSettings small() {
  base::PoolSettings s;
  s.max_size = 2;
  s.min_idle = 1;
  s.checkout_timeout = 200ms;
  return s;
}

TEST(ConnectionPool, CreationOpensTheIdleMinimumOrTimesOut) {
  Counters c;
  auto pool = base::ConnectionPool<int>::create(hooks(c), small());
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->live(), 1u);
  EXPECT_EQ((*pool)->idle(), 1u);

  Counters down;
  down.refuse_open = true;
  auto none = base::ConnectionPool<int>::create(hooks(down), small());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "timed out waiting for connection: refused");
}

TEST(ConnectionPool, CheckoutChecksIdleConnectionsAndDropsStaleOnes) {
  Counters c;
  auto pool = std::move(base::ConnectionPool<int>::create(hooks(c), small())).value();
  c.fail_checks = 1;
  auto lease = pool->checkout();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->get(), 2);  // the stale first one was dropped, a new one opened
  EXPECT_EQ(pool->live(), 1u);
}

// After a cut link every idle connection is dead, and each check costs its
// whole time: one failed check drops the others idle beside it, and the
// check-out opens a new one rather than check them one by one.
TEST(ConnectionPool, AFailedCheckDropsTheConnectionsIdleBesideIt) {
  Counters c;
  auto settings = small();
  settings.max_size = 4;
  settings.min_idle = 4;
  auto pool = std::move(base::ConnectionPool<int>::create(hooks(c), settings)).value();
  ASSERT_EQ(pool->idle(), 4u);
  c.fail_checks = 4;
  auto lease = pool->checkout();
  ASSERT_TRUE(lease);
  EXPECT_EQ(c.checked, 1);
  EXPECT_EQ(lease->get(), 5);  // newly opened
  EXPECT_EQ(pool->live(), 1u);
  EXPECT_EQ(pool->idle(), 0u);
}

TEST(ConnectionPool, WaitsAtMostTheCheckoutTimeWhenAllAreLeased) {
  Counters c;
  auto pool = std::move(base::ConnectionPool<int>::create(hooks(c), small())).value();
  auto a = pool->checkout();
  auto b = pool->checkout();
  ASSERT_TRUE(a && b);
  const auto start = std::chrono::steady_clock::now();
  auto third = pool->checkout();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "timed out waiting for connection");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// A connection given back goes to the caller that waited for it, not to one
// that comes after (here: the one giving it back, at once checking out again).
// Otherwise a waiter can lose every turn to callers that never sleep, and
// wait out its whole time-out beside a connection that keeps coming back.
TEST(ConnectionPool, AConnectionGivenBackGoesToTheCallerThatWaitedFirst) {
  Counters c;
  base::PoolSettings one;
  one.max_size = 1;
  one.min_idle = 1;
  one.checkout_timeout = 5s;
  auto pool = std::move(base::ConnectionPool<int>::create(hooks(c), one)).value();
  std::mutex mutex;
  std::vector<std::string> served;  // guarded by mutex
  auto first = pool->checkout();
  ASSERT_TRUE(first);
  std::optional<base::ConnectionPool<int>::Lease> held(std::move(*first));
  std::thread waiter([&] {
    auto lease = pool->checkout();
    std::lock_guard lock(mutex);
    served.push_back(lease ? "waiter" : "waiter timed out");
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (pool->waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(pool->waiting(), 1u);
  held.reset();  // given back
  auto again = pool->checkout();
  {
    std::lock_guard lock(mutex);
    served.push_back(again ? "giver" : "giver timed out");
  }
  waiter.join();
  EXPECT_EQ(served, (std::vector<std::string>{"waiter", "giver"}));
}

TEST(ConnectionPool, CreationAndCheckoutGiveTheirOpeningsOnlyTheTimeLeft) {
  std::vector<std::optional<std::chrono::milliseconds>> limits;
  std::mutex mutex;
  base::PoolHooks<int> h;
  h.open = [&](std::optional<std::chrono::milliseconds> limit) -> base::Result<int, std::string> {
    std::lock_guard lock(mutex);
    limits.push_back(limit);
    return 1;
  };
  h.check = [](int&, std::chrono::milliseconds) -> std::optional<std::string> { return std::nullopt; };
  auto pool = std::move(base::ConnectionPool<int>::create(h, small())).value();
  auto a = pool->checkout();  // the idle one
  auto b = pool->checkout();  // opened
  ASSERT_TRUE(a && b);
  std::lock_guard lock(mutex);
  ASSERT_EQ(limits.size(), 2u);
  for (const auto& limit : limits) {
    ASSERT_TRUE(limit);
    EXPECT_GT(*limit, 0ms);
    EXPECT_LE(*limit, 200ms);
  }
}

TEST(ConnectionPool, CloseByEndsWaitingAndLaterCheckoutsAtItsDeadline) {
  Counters c;
  auto settings = small();
  settings.checkout_timeout = 10s;
  auto pool = std::move(base::ConnectionPool<int>::create(hooks(c), settings)).value();
  auto a = pool->checkout();
  auto b = pool->checkout();
  ASSERT_TRUE(a && b);
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { EXPECT_FALSE(pool->checkout()); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (pool->waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(pool->waiting(), 1u);  // it waits for a connection now
  pool->close_by(std::chrono::steady_clock::now() + 100ms);
  pool->close_by(std::chrono::steady_clock::now() + 5s);  // a later deadline changes nothing
  waiter.join();
  // By the first deadline: the later one (5 s) or the check-out time-out (10 s) would be far past this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  const auto later = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->checkout());
  EXPECT_LT(std::chrono::steady_clock::now() - later, 2500ms);  // at once, not after a check-out time-out
}

TEST(ConnectionPool, ConnectionsThatCannotBeReusedAreNotKept) {
  Counters c;
  auto pool = std::move(base::ConnectionPool<int>::create(hooks(c), small())).value();
  {
    auto lease = pool->checkout();
    ASSERT_TRUE(lease);
    lease->get() = -1;  // broken while in use
  }
  EXPECT_EQ(pool->idle(), 0u);
  EXPECT_EQ(pool->live(), 0u);
}

TEST(ConnectionPool, MaintenanceRetiresIdleConnectionsAndReopensTheMinimum) {
  Counters c;
  auto settings = small();
  settings.idle_timeout = 1ms;
  settings.maintenance_interval = 20ms;
  auto pool = std::move(base::ConnectionPool<int>::create(hooks(c), settings)).value();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (c.opened < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(c.opened, 3);  // the first retired and replaced at least twice
  EXPECT_LE(pool->live(), 1u);
}

// After shut_down() nothing of the pool runs any more, though the pool
// lives on: the maintenance thread, which retires and opens connections
// every 20 ms here, is joined, and a check-out fails at once.
TEST(ConnectionPool, ShutDownJoinsTheMaintenanceAndServesNoCheckoutWhileThePoolLivesOn) {
  Counters c;
  auto settings = small();
  settings.idle_timeout = 1ms;
  settings.maintenance_interval = 20ms;
  settings.checkout_timeout = 10s;
  auto pool = std::move(base::ConnectionPool<int>::create(hooks(c), settings)).value();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (c.opened < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(c.opened, 3);  // the maintenance is at work
  pool->shut_down();
  const int opened = c.opened;
  std::this_thread::sleep_for(200ms);  // ten maintenance intervals
  EXPECT_EQ(c.opened, opened);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->checkout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // at once, not after the 10 s time-out
}

}  // namespace
