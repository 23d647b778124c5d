// The keeper of a router's liveness value, over the memory store, on a clock
// that the test moves on: each step waits until the keeper has done its
// refreshes for the new time, never on the wall clock.
#include "router/liveness.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using redis_cache::RedisCache;
using Clock = tevrpc::LivenessClock::Clock;

// A clock that stands still until advance(). The keeper's wait ends when the
// clock reaches its time (or the keeper is stopped); settled() waits until
// the keeper waits again for a time still to come, its refreshes for the
// clock's time done.
class ManualClock final : public tevrpc::LivenessClock {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point at,
                  const std::function<bool()>& done) override {
    while (!done()) {
      {
        std::lock_guard own(mutex_);
        if (now_ >= at) break;
        waiter_ = Waiter{lock.mutex(), &cv, at};
      }
      waiting_.notify_all();
      cv.wait(lock);
      std::lock_guard own(mutex_);
      waiter_.reset();
    }
    return done();
  }

  // Moves the clock on and wakes the keeper when it waits for a time now reached.
  void advance(Clock::duration by) {
    std::optional<Waiter> w;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      if (waiter_ && waiter_->at <= now_) w = waiter_;
    }
    // Under the keeper's mutex: a keeper between its look at the time and its
    // wait holds it, so the wake-up cannot come before the wait.
    if (w) {
      std::lock_guard lock(*w->mutex);
      w->cv->notify_all();
    }
  }
  // True once the keeper waits for a time after now (at most 10 s).
  bool settled() {
    std::unique_lock lock(mutex_);
    return waiting_.wait_for(lock, 10s, [this] { return waiter_ && waiter_->at > now_; });
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    Clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::condition_variable waiting_;
  Clock::time_point now_{};       // guarded by mutex_
  std::optional<Waiter> waiter_;  // guarded by mutex_
};

class LivenessKeeperTest : public ::testing::Test {
 protected:
  static constexpr tevrpc::TevId kBase = 0x00050000;
  LivenessKeeperTest() {
    // The store's own expiry runs on the wall clock: far beyond the test's run.
    options_.liveness_ttl = 60s;
    options_.liveness_refresh = 1s;
  }
  bool alive() const { return cache_.exists(tevrpc::liveness_key(kBase)).value_or(false); }
  void drop_value() const { (void)cache_.del(tevrpc::liveness_key(kBase)); }
  // Moves the clock on by `by` and waits until the keeper has caught up.
  ::testing::AssertionResult step(Clock::duration by) {
    clock_->advance(by);
    if (!clock_->settled()) return ::testing::AssertionFailure() << "the keeper did not wait again within 10 s";
    return ::testing::AssertionSuccess();
  }

  RedisCache cache_ = RedisCache::new_memory();
  tevrpc::RouterOptions options_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// The keeper renews the value while the router's runtime beats, across
// several expiries; once the beats stop for longer than an expiry (a runtime
// that stopped or hangs) it leaves the value alone, as a crashed router's
// lapses; once they come back, it renews again. (The value is taken away
// before a refresh to see that the refresh wrote it.)
TEST_F(LivenessKeeperTest, RenewsTheValueOnlyWhileTheRuntimeBeats) {
  tevrpc::LivenessKeeper keeper(cache_, kBase, options_, clock_);
  keeper.start();
  ASSERT_TRUE(clock_->settled());
  ASSERT_TRUE(alive());
  for (int expiry = 0; expiry < 3; ++expiry) {
    for (auto t = 0ms; t < options_.liveness_ttl; t += options_.liveness_refresh) {
      keeper.beat();
      ASSERT_TRUE(step(options_.liveness_refresh));
    }
    drop_value();
    keeper.beat();
    ASSERT_TRUE(step(options_.liveness_refresh));
    EXPECT_TRUE(alive()) << "no refresh while the runtime beat, expiry " << expiry;
  }
  ASSERT_TRUE(step(options_.liveness_ttl + options_.liveness_refresh));  // no beat since
  drop_value();
  ASSERT_TRUE(step(options_.liveness_refresh));
  EXPECT_FALSE(alive()) << "renewed while the runtime did not beat";
  keeper.beat();
  ASSERT_TRUE(step(options_.liveness_refresh));
  EXPECT_TRUE(alive()) << "not renewed once the runtime beat again";
  keeper.mark_gone();
  EXPECT_FALSE(alive());
}

// A refresh that finds the value gone writes it again, tells so once
// (take_lost), and keeps the router from judging others for one expiry from
// then (quiet), not longer.
TEST_F(LivenessKeeperTest, IsQuietForOneExpiryAfterARefreshFoundTheValueGone) {
  tevrpc::LivenessKeeper keeper(cache_, kBase, options_, clock_);
  keeper.start();
  ASSERT_TRUE(clock_->settled());
  EXPECT_FALSE(keeper.quiet());
  ASSERT_TRUE(step(options_.liveness_refresh));
  EXPECT_FALSE(keeper.take_lost()) << "a value that was there taken for lost";

  drop_value();
  keeper.beat();
  ASSERT_TRUE(step(options_.liveness_refresh));  // the refresh that finds it gone
  EXPECT_TRUE(alive());
  EXPECT_TRUE(keeper.take_lost());
  EXPECT_FALSE(keeper.take_lost()) << "told twice";
  EXPECT_TRUE(keeper.quiet());
  EXPECT_TRUE(keeper.quiet_after_refresh());
  // Just before one expiry from that refresh, then at it, beating all along.
  for (auto t = 0ms; t < options_.liveness_ttl; t += options_.liveness_refresh) {
    keeper.beat();
    ASSERT_TRUE(step(options_.liveness_refresh - (t + options_.liveness_refresh == options_.liveness_ttl ? 1ms : 0ms)));
  }
  EXPECT_TRUE(keeper.quiet()) << "quiet for less than one expiry";
  ASSERT_TRUE(step(1ms));
  EXPECT_FALSE(keeper.quiet()) << "quiet for more than one expiry";
  EXPECT_FALSE(keeper.take_lost());
  keeper.mark_gone();
}

// A keeper that cannot take its lease at its start (the cache away) keeps the
// router closed: it serves nobody without a lease. Once the cache answers, a
// renewal takes the lease and the router serves.
TEST_F(LivenessKeeperTest, ServesNothingUntilItTookItsLease) {
  struct Gate final : redis_cache::CacheGate {
    std::atomic<bool> is_open{false};
    bool open() const override { return is_open.load(); }
  };
  auto gate = std::make_shared<Gate>();
  tevrpc::LivenessKeeper keeper(cache_.with_gate(gate), kBase, options_, clock_);
  EXPECT_FALSE(keeper.start());
  ASSERT_TRUE(clock_->settled());
  EXPECT_FALSE(keeper.open()) << "serving without a lease";
  EXPECT_FALSE(keeper.must_fence()) << "nobody was admitted, nobody to close";
  keeper.beat();
  ASSERT_TRUE(step(options_.liveness_refresh));
  EXPECT_FALSE(keeper.open());
  gate->is_open = true;
  keeper.beat();
  ASSERT_TRUE(step(options_.liveness_refresh));
  EXPECT_TRUE(alive());
  EXPECT_TRUE(keeper.open()) << "the lease taken, the router serves";
  keeper.mark_gone();
}

}  // namespace
