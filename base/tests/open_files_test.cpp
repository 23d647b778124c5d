#include "base/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

using base::OpenFileShares;

// The rest of the process keeps what its configured sizes use; the
// listeners' connections all the remainder, one pool of places in which each
// listener keeps an eighth (16 to 64); a limit too low keeps 32 places.
TEST(OpenFileShares, DividesTheLimitWithoutLosingADescriptor) {
  // 40 + 17 + 1 + 74 + 6 + 3 x 10 + 32: 200 descriptors.
  const base::DescriptorUse use{.database = 40, .redis = 17, .nats = 1, .outside = 74, .files = 6, .event_loops = 10};
  ASSERT_EQ(use.total(), 200u);
  struct Case {
    std::uint64_t limit;
    std::uint64_t reserved;
    std::uint64_t places;
    std::uint64_t floor;
  };
  const Case kCases[] = {
      {64, 32, 32, 16},           // too low: the listeners keep their least
      {231, 199, 32, 16},         // just too low
      {232, 200, 32, 16},         // the rest of the process has what it uses
      {256, 200, 56, 16},         //
      {600, 200, 400, 50},        // an eighth
      {1024, 200, 824, 64},       // the floor at its most
      {4096, 200, 3896, 64},      //
      {65536, 200, 65336, 64},    //
      {1048576, 200, 1048376, 64},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    const auto s = OpenFileShares::of(c.limit, use);
    EXPECT_EQ(s.reserved, c.reserved);
    EXPECT_EQ(s.places, c.places);
    EXPECT_EQ(s.floor, c.floor);
    EXPECT_EQ(s.reserved + s.places, c.limit);
    EXPECT_EQ(s.squeezed(), c.reserved < use.total());
    // The pool: both listeners' floors within it.
    const auto pool = s.pool();
    EXPECT_EQ(pool.capacity(), c.places);
    EXPECT_EQ(pool.floor_of(OpenFileShares::kRpcPart), c.floor);
    EXPECT_EQ(pool.floor_of(OpenFileShares::kRestPart), c.floor);
    EXPECT_LE(2 * c.floor, c.places);
  }
}

// The division of the process's limit follows the use set at start.
TEST(OpenFileShares, TheCurrentDivisionReservesTheUseSet) {
  const base::DescriptorUse larger{.database = 200};
  OpenFileShares::use(larger);
  const auto set = OpenFileShares::current();
  OpenFileShares::use(base::DescriptorUse{});
  const auto by_default = OpenFileShares::current();
  EXPECT_EQ(set.needed, larger.total());
  EXPECT_EQ(by_default.needed, base::DescriptorUse{}.total());
  if (!set.squeezed()) {
    EXPECT_EQ(set.reserved, by_default.reserved + 180);
  }
}

// The soft limit goes up to the hard one, and the division follows it.
TEST(OpenFileShares, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 2) GTEST_SKIP() << "no finite hard limit to test with";
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto raised = base::raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_FALSE(raised.error);
  EXPECT_EQ(raised.before, before.rlim_max / 2);
  EXPECT_EQ(raised.after, before.rlim_max);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace
