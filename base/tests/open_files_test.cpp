#include "base/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

using base::OpenFileShares;

TEST(OpenFileShares, DividesTheLimitWithoutLosingADescriptor) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t reserved;
    std::uint64_t rest;
    std::uint64_t rpc;
  };
  const Case kCases[] = {
      {64, 32, 16, 16},             // too low: the listeners keep their least
      {223, 191, 16, 16},           // just too low
      {256, 192, 16, 48},           // the rest of the process keeps its least
      {1024, 256, 192, 576},        // a quarter
      {4096, 1024, 768, 2304},      //
      {65536, 16384, 4096, 45056},  // the REST listener at its most
      {1048576, 262144, 4096, 782336},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    const auto s = OpenFileShares::of(c.limit);
    EXPECT_EQ(s.reserved, c.reserved);
    EXPECT_EQ(s.rest, c.rest);
    EXPECT_EQ(s.rpc, c.rpc);
    EXPECT_EQ(s.reserved + s.rest + s.rpc, c.limit);
    EXPECT_EQ(s.squeezed(), c.reserved < OpenFileShares::kReservedAtLeast);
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
