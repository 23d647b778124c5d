// A link between a router and NATS slower than the traffic
// (cluster_link_attacks.hpp), run briefly: every small call of the pairs is
// answered, with its result or failed, and none reaches the other router
// after a later one of its pair. The full-size runs are the cluster-attack
// program's.

#include <gtest/gtest.h>

#include "cluster_link_attacks.hpp"

namespace kiv_server::router {
namespace {

using namespace cluster_test;

struct LinkCase {
  const char* name;
  SlowLinkOptions options;
};

SlowLinkOptions small_calls_behind_a_flood() {
  SlowLinkOptions o;
  o.rate = 256 * 1024;
  o.bulk_pairs = 2;
  o.bulk_size = 64 * 1024;
  return o;
}

SlowLinkOptions small_calls_beside_the_largest() {
  SlowLinkOptions o;
  o.rate = 8 * 1024 * 1024;
  o.bulk_pairs = 1;
  o.bulk_size = 15 * 1024 * 1024;
  o.bulk_every = 3000ms;
  return o;
}

class RouterSlowLink : public ::testing::TestWithParam<LinkCase> {};

// A's path to NATS carries 256 KiB/s while two pairs send 64 KiB calls back
// to back, or 8 MiB/s while one pair sends a 15 MiB call every 3 s; four
// pairs send a small call every 20 ms all along.
TEST_P(RouterSlowLink, AnswersEverySmallCallAndKeepsEachPairsOrder) {
  auto o = GetParam().options;
  o.run = 8000ms;
  const auto seen = slow_link(o);
  std::cout << seen.summary(o) << "\n";
  ASSERT_GT(seen.sent, 0);
  EXPECT_EQ(seen.unanswered, 0) << "small calls lost without an answer";
  EXPECT_GT(seen.answered, 0) << "no small call crossed";
  EXPECT_EQ(seen.out_of_order, 0);
  EXPECT_TRUE(seen.a_running);
  EXPECT_TRUE(seen.b_running);
}

INSTANTIATE_TEST_SUITE_P(Links, RouterSlowLink,
                         ::testing::Values(LinkCase{"SlowerThanAFlood", small_calls_behind_a_flood()},
                                           LinkCase{"BesideTheLargestCalls", small_calls_beside_the_largest()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv_server::router
