#include "base/fair_lane.hpp"

#include "router/setup_lane.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "support/eventually.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Jobs that hold their pool thread until the gate opens; the gate opens at
// the latest when the test's scope ends, before the runtime joins the pool.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }
  std::shared_future<void> waiter() const { return future_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::atomic<bool> opened_{false};
};

// Counts the jobs running at once and the most ever seen.
struct Running {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
};

// A set-up job in the lane, as the router runs one. Parameters by value: the
// coroutine outlives the call.
template <class F>
net::awaitable<int> in_lane(std::shared_ptr<tevrpc::SetupLane> lane, std::shared_ptr<net::thread_pool> pool, F job) {
  co_return co_await tevrpc::run_in_lane(std::move(lane), *pool, std::move(job));
}

// Spawns a set-up job that holds its thread until `gate` opens; `done`
// counts the finished ones.
void spawn_held(support::TestRuntime& runtime, const std::shared_ptr<tevrpc::SetupLane>& lane, Running& running,
                const Gate& gate, std::atomic<int>& done) {
  auto job = [&running, wait = gate.waiter()] {
    running.enter();
    wait.wait();
    --running.now;
    return 1;
  };
  net::co_spawn(runtime.executor(), in_lane(lane, runtime.pool(), std::move(job)), [&done](std::exception_ptr e, int n) {
    if (e) ADD_FAILURE() << "a set-up job ended in an exception";
    done += n;
  });
}

// A lane of one turn, which a job on a runtime's pool holds until the gate
// opens. Declared after that runtime: the gate opens before it stops.
struct OneTurnHeld {
  Gate gate;
  Running running;
  std::atomic<int> done{0};
  std::shared_ptr<tevrpc::SetupLane> lane = std::make_shared<tevrpc::SetupLane>(1);

  // True once the job holds the turn.
  bool hold(support::TestRuntime& runtime) {
    spawn_held(runtime, lane, running, gate, done);
    return support::eventually([&] { return running.now.load() == 1; });
  }
};

// Five set-up jobs that hang on a pool of three threads take two of them (the
// lane's width); a lookup on the pool is answered meanwhile. Without the lane,
// the jobs took every thread and the lookup waited for the first of them.
TEST(SetupLane, HoldsAtMostItsWidthAndLeavesThePoolsOtherThreadsFree) {
  support::TestRuntime runtime({.threads = 2, .blocking_threads = 3});
  Gate gate;
  Running running;
  std::atomic<int> done{0};
  auto lane = std::make_shared<tevrpc::SetupLane>(2);
  for (int i = 0; i < 5; ++i) spawn_held(runtime, lane, running, gate, done);
  ASSERT_TRUE(support::eventually([&] { return running.now.load() == 2; }));

  auto lookup = [] { return 7; };
  EXPECT_EQ(runtime.run(base::run_blocking(*runtime.pool(), std::move(lookup)), 5s), 7);
  EXPECT_EQ(done.load(), 0);

  gate.open();
  ASSERT_TRUE(support::eventually([&] { return done.load() == 5; }));
  EXPECT_EQ(running.most.load(), 2);
}

// A wait for a turn that is cancelled takes none: the job never runs, and
// once the turn in use comes back the next job gets it.
TEST(SetupLane, ACancelledWaitTakesNoTurn) {
  using namespace net::experimental::awaitable_operators;
  support::TestRuntime runtime({.threads = 2, .blocking_threads = 2});
  OneTurnHeld held;
  ASSERT_TRUE(held.hold(runtime));
  auto& lane = held.lane;

  std::atomic<bool> ran{false};
  auto never = [&ran] {
    ran = true;
    return 1;
  };
  // Cancelled by the timer while it waits for the turn in use.
  auto timer = std::make_shared<net::steady_timer>(runtime.executor(), 50ms);
  auto given_up = [](net::awaitable<int> wait, std::shared_ptr<net::steady_timer> t) -> net::awaitable<bool> {
    auto first = co_await (std::move(wait) || t->async_wait(net::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(runtime.run(given_up(in_lane(lane, runtime.pool(), std::move(never)), timer), 5s));

  held.gate.open();
  ASSERT_TRUE(support::eventually([&] { return held.done.load() == 1; }));
  auto next = [] { return 2; };
  EXPECT_EQ(runtime.run(in_lane(lane, runtime.pool(), std::move(next)), 5s), 2);
  EXPECT_FALSE(ran.load());
}

// A wait still queued when its runtime stops is dropped with that runtime.
// In the router the waiting coroutine holds the router's state, which holds
// the lane: a wait that the lane kept would never be freed.
TEST(SetupLane, AWaitQueuedInARuntimeThatStopsIsFreedWithIt) {
  support::TestRuntime holding({.threads = 1, .blocking_threads = 1});
  OneTurnHeld held;
  ASSERT_TRUE(held.hold(holding));

  auto held_by_waiter = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held_by_waiter;
  {
    support::TestRuntime waiting({.threads = 1, .blocking_threads = 1});
    auto wait = [](std::shared_ptr<tevrpc::SetupLane> l, std::shared_ptr<int>) -> net::awaitable<void> {
      (void)co_await l->take_turn();
      ADD_FAILURE() << "the wait ended while the only turn was held";
    };
    net::co_spawn(waiting.executor(), wait(held.lane, std::move(held_by_waiter)), [](std::exception_ptr) {});
    // One thread: this runs once the wait above is queued.
    auto after = []() -> net::awaitable<int> { co_return 0; };
    ASSERT_EQ(waiting.run(after(), 5s), 0);
    ASSERT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());

  held.gate.open();
  ASSERT_TRUE(support::eventually([&] { return held.done.load() == 1; }));
}

// Waits are served in turns by source, then by member: five waits of one
// source queued before one of another, that one gets the second turn; a
// member's waits keep their order.
TEST(SetupLane, WaitsAreServedInTurnsBySource) {
  support::TestRuntime runtime({.threads = 1, .blocking_threads = 1});
  OneTurnHeld held;
  ASSERT_TRUE(held.hold(runtime));
  std::mutex mutex;
  std::vector<std::string> order;  // guarded by mutex
  auto wait = [](std::shared_ptr<tevrpc::SetupLane> lane, base::Source source, std::uint64_t member, std::string name,
                 std::mutex& mutex, std::vector<std::string>& order) -> net::awaitable<void> {
    auto turn = co_await lane->take_turn(source, member);
    if (!turn) co_return;
    std::lock_guard lock(mutex);
    order.push_back(name);
  };
  const auto flood = base::Source::parse("192.0.2.1");
  const auto other = base::Source::parse("192.0.2.2");
  for (int i = 0; i < 5; ++i) {
    net::co_spawn(runtime.executor(), wait(held.lane, flood, 1, "a" + std::to_string(i), mutex, order),
                  [](std::exception_ptr) {});
  }
  net::co_spawn(runtime.executor(), wait(held.lane, other, 2, "b", mutex, order), [](std::exception_ptr) {});
  ASSERT_TRUE(support::eventually([&] { return held.lane->waiting() == 6; }));
  held.gate.open();
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 6;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b", "a1", "a2", "a3", "a4"}));
}

}  // namespace
