#include "tev/identity_quota.hpp"

#include <gtest/gtest.h>

namespace kiv_server::tev {
namespace {

using namespace std::chrono_literals;
using Clock = IdentityQuota::Clock;

class IdentityQuotaTest : public ::testing::Test {
 protected:
  IdentityQuota make(IdentityQuota::Limits limits) {
    return IdentityQuota(limits, [this] { return now_; });
  }
  int takes(IdentityQuota& q, std::uint32_t caller, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += q.take(caller) ? 1 : 0;
    return n;
  }
  Clock::time_point now_ = Clock::time_point() + 1h;
};

TEST_F(IdentityQuotaTest, ACallerHasItsShareWithinItsWindow) {
  auto q = make({.per_caller = 3, .caller_window = 60s, .burst = 100, .per_second = 0});
  EXPECT_EQ(takes(q, 1, 10), 3);
  EXPECT_EQ(takes(q, 2, 10), 3);  // another caller has its own
  // A reservation that stored nothing is given back.
  q.give_back(1);
  EXPECT_EQ(takes(q, 1, 10), 1);
  // The window passes: a new share.
  now_ += 61s;
  EXPECT_EQ(takes(q, 1, 10), 3);
  // A caller that left starts again with its next connection.
  q.forget(2);
  EXPECT_EQ(takes(q, 2, 10), 3);
}

TEST_F(IdentityQuotaTest, AllCallersTogetherDrawOnABucketThatFillsAgain) {
  auto q = make({.per_caller = 1, .caller_window = 3600s, .burst = 5, .per_second = 2});
  int granted = 0;
  for (std::uint32_t caller = 1; caller <= 20; ++caller) granted += q.take(caller) ? 1 : 0;
  EXPECT_EQ(granted, 5);
  now_ += 1s;  // two more
  granted = 0;
  for (std::uint32_t caller = 100; caller < 120; ++caller) granted += q.take(caller) ? 1 : 0;
  EXPECT_EQ(granted, 2);
  now_ += 1h;  // never more than the burst
  granted = 0;
  for (std::uint32_t caller = 200; caller < 220; ++caller) granted += q.take(caller) ? 1 : 0;
  EXPECT_EQ(granted, 5);
}

}  // namespace
}  // namespace kiv_server::tev
