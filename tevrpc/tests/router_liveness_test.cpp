// The keeper of a router's liveness value, over the memory store.
#include "router/liveness.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using redis_cache::RedisCache;

// The keeper renews the value while the router's runtime beats, across
// several expiries; once the beats stop (a runtime that stopped or hangs) it
// lets the value lapse, as a crashed router's does.
TEST(LivenessKeeper, RenewsTheValueOnlyWhileTheRuntimeBeats) {
  auto cache = RedisCache::new_memory();
  tevrpc::RouterOptions o;
  o.liveness_ttl = 1500ms;
  o.liveness_refresh = 150ms;
  const tevrpc::TevId base = 0x00050000;
  tevrpc::LivenessKeeper keeper(cache, base, o);
  keeper.start();
  const auto alive = [&] { return cache.exists(tevrpc::liveness_key(base)).value_or(false); };
  const auto beat_until = std::chrono::steady_clock::now() + 2 * o.liveness_ttl;
  while (std::chrono::steady_clock::now() < beat_until) {
    keeper.beat();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(alive()) << "the value lapsed while the runtime beat";
  EXPECT_TRUE(support::eventually([&] { return !alive(); }, 10s)) << "the value outlived the beats";
  keeper.mark_gone();
}

}  // namespace
