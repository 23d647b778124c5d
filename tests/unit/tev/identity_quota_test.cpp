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
  int takes(IdentityQuota& q, std::uint32_t caller, int tries, const std::string& address = "") {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += q.take(caller, address) ? 1 : 0;
    return n;
  }
  Clock::time_point now_ = Clock::time_point() + 1h;
};

TEST_F(IdentityQuotaTest, ACallerHasItsShareWithinItsWindow) {
  auto q = make({.per_caller = 3, .caller_window = 60s, .burst = 100, .per_second = 0});
  EXPECT_EQ(takes(q, 1, 10), 3);
  EXPECT_EQ(takes(q, 2, 10), 3);  // another caller has its own
  // A reservation that stored nothing is given back.
  q.give_back(1, "");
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
  for (std::uint32_t caller = 1; caller <= 20; ++caller) granted += q.take(caller, "") ? 1 : 0;
  EXPECT_EQ(granted, 5);
  now_ += 1s;  // two more
  granted = 0;
  for (std::uint32_t caller = 100; caller < 120; ++caller) granted += q.take(caller, "") ? 1 : 0;
  EXPECT_EQ(granted, 2);
  now_ += 1h;  // never more than the burst
  granted = 0;
  for (std::uint32_t caller = 200; caller < 220; ++caller) granted += q.take(caller, "") ? 1 : 0;
  EXPECT_EQ(granted, 5);
}

// A client that connects again and again (a new caller each time) from one
// address gets its address's share, then one more as its bucket fills; other
// addresses keep theirs.
TEST_F(IdentityQuotaTest, CallersFromOneAddressShareItsBucket) {
  auto q = make({.per_caller = 4, .caller_window = 3600s, .address_burst = 10, .address_per_second = 0.1,
                 .burst = 1000, .per_second = 10});
  int granted = 0;
  for (std::uint32_t caller = 1; caller <= 50; ++caller) {
    granted += takes(q, caller, 4, "192.0.2.7");
    q.forget(caller);  // it leaves and connects again
  }
  EXPECT_EQ(granted, 10);
  EXPECT_EQ(takes(q, 100, 4, "192.0.2.8"), 4);
  EXPECT_EQ(takes(q, 101, 4, ""), 4);  // unknown address: the caller's share only
  // A reservation given back returns to its address.
  q.give_back(1, "192.0.2.7");
  EXPECT_EQ(takes(q, 102, 4, "192.0.2.7"), 1);
  now_ += 10s;
  EXPECT_EQ(takes(q, 103, 4, "192.0.2.7"), 1);
  // Once its bucket is full again the address is forgotten, and starts full.
  now_ += 1h;
  EXPECT_EQ(takes(q, 104, 4, "192.0.2.7"), 4);
  EXPECT_EQ(takes(q, 105, 4, "192.0.2.7"), 4);
  EXPECT_EQ(takes(q, 106, 4, "192.0.2.7"), 2);
}

// The hosts of one IPv6 /64 are one source: they share its bucket, and a
// host of another /64 has its own.
TEST_F(IdentityQuotaTest, TheHostsOfOneIPv6NetworkShareItsBucket) {
  auto q = make({.per_caller = 4, .caller_window = 3600s, .address_burst = 6, .address_per_second = 0,
                 .burst = 1000, .per_second = 10});
  EXPECT_EQ(takes(q, 1, 4, "2001:db8:1:2::a"), 4);
  EXPECT_EQ(takes(q, 2, 4, "2001:db8:1:2:ffff::b"), 2);
  EXPECT_EQ(takes(q, 3, 4, "2001:db8:1:3::a"), 4);
  // Given back to the source it was taken from, whichever host gives it.
  q.give_back(1, "2001:db8:1:2::c");
  EXPECT_EQ(takes(q, 4, 4, "2001:db8:1:2::d"), 1);
}

}  // namespace
}  // namespace kiv_server::tev
