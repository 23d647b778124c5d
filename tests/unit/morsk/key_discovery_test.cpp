#include "morsk/key_discovery.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace kiv_server::morsk {
namespace {

using namespace std::chrono_literals;
using KeySet = std::vector<PublishedKey>;

// A key set source that the test changes, counting fetches; a fetch can be
// held until the test releases it.
struct FakeSource {
  std::mutex mutex;
  base::Result<KeySet, MorskError> next = KeySet{};
  std::atomic<int> fetches{0};
  std::promise<void> release;
  std::shared_future<void> gate;
  std::promise<void> entered;
  bool hold = false;
  KeyDiscovery::Clock::time_point last_deadline{};

  KeyDiscovery::Fetch fetch() {
    return [this](KeyDiscovery::Clock::time_point deadline) -> base::Result<KeySet, MorskError> {
      ++fetches;
      last_deadline = deadline;
      if (hold) {
        entered.set_value();
        gate.wait();
      }
      std::lock_guard lock(mutex);
      return next;
    };
  }
  void set(base::Result<KeySet, MorskError> keys) {
    std::lock_guard lock(mutex);
    next = std::move(keys);
  }
  void hold_next() {
    hold = true;
    gate = release.get_future().share();
  }
};

KeySet keys(std::initializer_list<std::pair<std::optional<std::string>, std::optional<std::string>>> list) {
  KeySet out;
  for (const auto& [kid, pem] : list) out.push_back({kid, pem});
  return out;
}

TEST(KeyDiscovery, ConcurrentFirstCallersShareOneDiscoveryAndNoLockIsHeldMeanwhile) {
  FakeSource source;
  source.set(keys({{"k1", "PEM1"}}));
  source.hold_next();
  KeyDiscovery discovery(source.fetch(), 30s);

  std::vector<std::future<std::optional<std::string>>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return discovery.key_for(std::nullopt); }));
  }
  source.entered.get_future().wait();
  // The discovery is in flight: the cache's lock is free.
  EXPECT_EQ(discovery.discoveries(), 1u);
  source.release.set_value();
  for (auto& c : callers) EXPECT_EQ(c.get(), "PEM1");
  EXPECT_EQ(source.fetches.load(), 1);
  EXPECT_EQ(discovery.key_for("k1"), "PEM1");
  EXPECT_EQ(source.fetches.load(), 1);
}

TEST(KeyDiscovery, FailuresAndUnusableKeySetsAreNotCached) {
  FakeSource source;
  KeyDiscovery discovery(source.fetch(), 30s);
  source.set(base::Unexpected(MorskError::http("no answer")));
  EXPECT_FALSE(discovery.key_for(std::nullopt));
  source.set(keys({{std::nullopt, std::nullopt}}));  // first key unusable
  EXPECT_FALSE(discovery.key_for(std::nullopt));
  source.set(keys({}));
  EXPECT_FALSE(discovery.key_for(std::nullopt));
  source.set(keys({{std::nullopt, "PEM"}}));
  EXPECT_EQ(discovery.key_for(std::nullopt), "PEM");
  EXPECT_EQ(source.fetches.load(), 4);
}

TEST(KeyDiscovery, PicksTheKeyByKidAndTheFirstKeyOtherwise) {
  FakeSource source;
  source.set(keys({{"a", "PEM-A"}, {"b", "PEM-B"}}));
  KeyDiscovery discovery(source.fetch(), 1h);
  EXPECT_EQ(discovery.key_for(std::nullopt), "PEM-A");
  EXPECT_EQ(discovery.key_for("b"), "PEM-B");
  EXPECT_FALSE(discovery.key_for("c"));  // unknown, and the last discovery is recent
  EXPECT_EQ(source.fetches.load(), 1);

  // A key set without ids serves every token with its first key.
  FakeSource plain;
  plain.set(keys({{std::nullopt, "PEM-1"}, {std::nullopt, "PEM-2"}}));
  KeyDiscovery plain_discovery(plain.fetch(), 1h);
  EXPECT_EQ(plain_discovery.key_for("anything"), "PEM-1");
}

TEST(KeyDiscovery, RotatedKeyIsPickedUpOncePerIntervalOnUnknownKid) {
  FakeSource source;
  source.set(keys({{"old", "PEM-OLD"}}));
  auto now = KeyDiscovery::Clock::now();
  KeyDiscovery discovery(source.fetch(), 30s, [&] { return now; });
  EXPECT_EQ(discovery.key_for("old"), "PEM-OLD");
  source.set(keys({{"new", "PEM-NEW"}}));

  // Within the interval an unknown kid costs no request.
  EXPECT_FALSE(discovery.key_for("new"));
  EXPECT_EQ(source.fetches.load(), 1);
  now += 29s;
  EXPECT_FALSE(discovery.key_for("new"));
  EXPECT_EQ(source.fetches.load(), 1);
  now += 1s;
  EXPECT_EQ(discovery.key_for("new"), "PEM-NEW");
  EXPECT_EQ(source.fetches.load(), 2);
  // Within the next interval a still unknown kid asks nothing.
  EXPECT_FALSE(discovery.key_for("other"));
  EXPECT_EQ(source.fetches.load(), 2);
}

TEST(KeyDiscovery, FailedSignatureRediscoversAndKeepsTheOldSetWhenTheNewOneFails) {
  FakeSource source;
  source.set(keys({{std::nullopt, "PEM-OLD"}}));
  KeyDiscovery discovery(source.fetch(), 0s);
  EXPECT_EQ(discovery.key_for(std::nullopt), "PEM-OLD");

  source.set(base::Unexpected(MorskError::http("down")));
  EXPECT_FALSE(discovery.key_after_failure(std::nullopt, "PEM-OLD"));
  EXPECT_EQ(discovery.key_for(std::nullopt), "PEM-OLD");  // still cached

  source.set(keys({{std::nullopt, "PEM-NEW"}}));
  EXPECT_EQ(discovery.key_after_failure(std::nullopt, "PEM-OLD"), "PEM-NEW");
  EXPECT_EQ(discovery.key_for(std::nullopt), "PEM-NEW");
}

TEST(KeyDiscovery, FailedSignatureWithinTheIntervalAsksNothing) {
  FakeSource source;
  source.set(keys({{std::nullopt, "PEM"}}));
  KeyDiscovery discovery(source.fetch(), 1h);
  EXPECT_EQ(discovery.key_for(std::nullopt), "PEM");
  EXPECT_FALSE(discovery.key_after_failure(std::nullopt, "PEM"));
  EXPECT_EQ(source.fetches.load(), 1);
}

TEST(KeyDiscovery, ACallerWaitsForADiscoveryInFlightAtMostTheLimit) {
  FakeSource source;
  source.set(keys({{std::nullopt, "PEM"}}));
  source.hold_next();
  KeyDiscovery discovery(source.fetch(), 30s, KeyDiscovery::Clock::now, 200ms);
  const auto started = KeyDiscovery::Clock::now();
  auto starting = std::async(std::launch::async, [&] { return discovery.key_for(std::nullopt); });
  source.entered.get_future().wait();
  // The fetch is told the same limit.
  EXPECT_GE(source.last_deadline, started + 200ms);
  EXPECT_LE(source.last_deadline, KeyDiscovery::Clock::now() + 200ms);

  // Neither the caller that started it nor one that came later waits past
  // the limit; the discovery goes on on its own thread.
  auto waiting = std::async(std::launch::async, [&] { return discovery.key_for(std::nullopt); });
  const bool returned =
      waiting.wait_for(10s) == std::future_status::ready && starting.wait_for(10s) == std::future_status::ready;
  source.release.set_value();
  ASSERT_TRUE(returned) << "a caller waited for the discovery beyond its limit";
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(starting.get());
  // What it found is cached once it ends.
  EXPECT_TRUE(support::eventually([&] { return discovery.cached(std::nullopt) == "PEM"; }));
  EXPECT_EQ(source.fetches.load(), 1);
}

// The request path never waits: what a kid can expect is known at once, a
// discovery it needs runs on the discovery's own thread and calls back every
// caller that asked once it ends, and a failed signature starts one (when
// due) without waiting for it.
TEST(KeyDiscovery, TheRequestPathNeverWaitsAndIsCalledBackWhenTheDiscoveryEnds) {
  FakeSource source;
  source.set(keys({{"k1", "PEM1"}}));
  source.hold_next();
  auto now = KeyDiscovery::Clock::now();
  std::mutex clock;
  KeyDiscovery discovery(
      source.fetch(), 30s,
      [&] {
        std::lock_guard lock(clock);
        return now;
      },
      10s);
  EXPECT_EQ(discovery.readiness("k1"), KeyDiscovery::Readiness::Discovering);  // nothing cached: due
  EXPECT_FALSE(discovery.cached("k1"));

  std::atomic<int> called{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  for (int i = 0; i < 3; ++i) {
    discovery.when_ready("k1", [&] {
      on_caller = on_caller || std::this_thread::get_id() == caller;
      ++called;
    });
  }
  source.entered.get_future().wait();
  EXPECT_EQ(called.load(), 0);  // it is in flight: nobody waited for it
  EXPECT_EQ(discovery.discoveries(), 1u);
  source.release.set_value();
  ASSERT_TRUE(support::eventually([&] { return called.load() == 3; }));
  source.hold = false;
  EXPECT_FALSE(on_caller);
  EXPECT_EQ(discovery.cached("k1"), "PEM1");
  EXPECT_EQ(discovery.readiness("k1"), KeyDiscovery::Readiness::Known);

  // A kid still unknown within the interval: nothing to wait for, called back at once.
  EXPECT_EQ(discovery.readiness("k2"), KeyDiscovery::Readiness::Unknown);
  bool at_once = false;
  discovery.when_ready("k2", [&] { at_once = true; });
  EXPECT_TRUE(at_once);
  EXPECT_FALSE(discovery.after_failure("k1", "PEM1"));  // within the interval: no discovery
  EXPECT_EQ(source.fetches.load(), 1);

  // Past the interval a failed signature starts one, and the next caller gets its key.
  source.set(keys({{"k1", "PEM1-NEW"}, {"k2", "PEM2"}}));
  {
    std::lock_guard lock(clock);
    now += 30s;
  }
  EXPECT_FALSE(discovery.after_failure("k1", "PEM1"));
  ASSERT_TRUE(support::eventually([&] { return discovery.cached("k1") == "PEM1-NEW"; }));
  EXPECT_EQ(discovery.after_failure("k1", "PEM1"), "PEM1-NEW");
  EXPECT_EQ(discovery.cached("k2"), "PEM2");
  EXPECT_EQ(source.fetches.load(), 2);
}

// The server's stop ends the discovery's thread while its clients live on:
// the end waits for the fetch in flight (whose waiters are called back),
// and from then on nothing starts one, even with no usable key known (when
// every caller would start one), and nobody waits.
TEST(KeyDiscovery, ShutDownEndsTheThreadAfterTheFetchInFlightAndStartsNoOther) {
  FakeSource source;
  source.set(base::Unexpected(MorskError::http("no answer")));
  source.hold_next();
  KeyDiscovery discovery(source.fetch(), 30s, KeyDiscovery::Clock::now, 10s);
  std::atomic<int> called{0};
  discovery.when_ready("k1", [&] { ++called; });
  source.entered.get_future().wait();
  auto ending = std::async(std::launch::async, [&] { discovery.shut_down(); });
  EXPECT_EQ(ending.wait_for(100ms), std::future_status::timeout);  // the fetch is still held
  EXPECT_EQ(called.load(), 0);
  source.release.set_value();
  ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(called.load(), 1);

  EXPECT_EQ(discovery.readiness("k1"), KeyDiscovery::Readiness::Unknown);
  bool at_once = false;
  discovery.when_ready("k1", [&] { at_once = true; });
  EXPECT_TRUE(at_once);
  EXPECT_FALSE(discovery.after_failure("k1", "PEM1"));
  EXPECT_FALSE(discovery.key_for("k1"));
  EXPECT_EQ(source.fetches.load(), 1);
  EXPECT_EQ(discovery.discoveries(), 1u);
}

}  // namespace
}  // namespace kiv_server::morsk
