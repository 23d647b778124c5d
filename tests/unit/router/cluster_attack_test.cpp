// Attacks on the links of a cluster's routers (cluster_attacks.hpp), run
// briefly: a stalled or cut-off NATS holds up nothing but the calls that
// cross, slow readers on one router cost the others' calls nothing, and a
// stop cut short leaves nothing of the router behind. The full-size runs
// are the cluster-attack program's.

#include <gtest/gtest.h>

#include "cluster_attacks.hpp"
#include "router/interceptor.hpp"

namespace kiv_server::router {
namespace {

using namespace cluster_test;

class RouterNatsFault : public ::testing::TestWithParam<NatsFault> {};

// NATS frozen, or router A's path to it dropping everything, for 7 s (long
// enough for both connections to be taken for lost) while
// pairs of peers flood calls of 256 KiB from A to B: A's local calls and
// admissions are all answered within 2 s throughout (a router that waited on
// NATS would hold them for the whole outage), the calls that cannot cross
// are answered failed, A's memory stays within its queue toward NATS, and
// once NATS is back, the flood going on, another pair's calls cross again
// without a restart: each connection is made again within about one
// connection time-out (Reconnects). How soon after the return is the
// full-size run's figure (Release: within 2 s); here, on a sanitizer build
// that may share its cores, the flood's backlog that NATS delivers first
// takes what the machine takes, so the bound is the outage's own length (a
// link that waited for a restart, or backed off past it, never meets it).
TEST_P(RouterNatsFault, HoldsUpOnlyTheCallsThatCrossAndTheLinkComesBackByItself) {
  StallOptions o;
  o.fault = GetParam();
  o.outage = 7000ms;
  o.cross_pairs = 2;
  const auto seen = nats_stall(o);
  std::cout << seen.summary(o) << "\n";
  ASSERT_GT(seen.local_calls, 0);
  EXPECT_EQ(static_cast<int>(seen.local.size()), seen.local_calls) << "a local call waited on NATS";
  ASSERT_GT(seen.admission_tries, 0);
  EXPECT_EQ(static_cast<int>(seen.admissions.size()), seen.admission_tries) << "an admission waited on NATS";
  EXPECT_GT(seen.cross_failed, 0) << "no call that could not cross was answered failed";
  ASSERT_TRUE(seen.cross_again) << "no call crosses 30 s after the outage";
  EXPECT_LT(*seen.cross_again, o.outage);
  // The queue toward NATS, with room for the sanitizer's own keeping.
  EXPECT_LT(seen.rss_peak, seen.rss_before + 3 * RouterInterceptor::kOutgoingBytes);
  EXPECT_TRUE(seen.a_running);
  EXPECT_TRUE(seen.b_running);
}

INSTANTIATE_TEST_SUITE_P(Faults, RouterNatsFault, ::testing::Values(NatsFault::Freeze, NatsFault::Drop),
                         [](const auto& info) { return info.param == NatsFault::Freeze ? "Frozen" : "CutOff"; });

// 8 peers of B never read while peers of A flood them with 64 KiB calls:
// another pair's calls from A to B are all answered (none is lost; how fast
// is the full-size run's figure), B's NATS client drops nothing (what is
// shed is the flood's, at B's readers), and B's memory stays within its
// bounds.
TEST(RouterSlowReaders, CostTheOtherPairsCallsAcrossNothing) {
  SlowReaderOptions o;
  o.readers = 8;
  o.flood = 3000ms;
  o.pair_limit = 10000ms;
  const auto seen = slow_readers(o);
  std::cout << seen.summary(o) << "\n";
  ASSERT_GT(seen.pair_calls, 0);
  EXPECT_EQ(static_cast<int>(seen.pair.size()), seen.pair_calls) << "a call of the other pair was lost";
  EXPECT_EQ(seen.nats_dropped, 0u);
  // The outgoing queues' bound (RouterOptions::max_queued_bytes) and the
  // messages from other routers (RouterInterceptor::kRemoteBudget), with
  // room for the sanitizer's own keeping.
  EXPECT_LT(seen.rss_peak, seen.rss_before + 2 * ((128u << 20) + RouterInterceptor::kRemoteBudget));
  EXPECT_TRUE(seen.a_running);
  EXPECT_TRUE(seen.b_running);
}

// Router A, its 100 named peers each bound to a peer of B and Redis 5 ms
// away, is stopped and killed 300 ms later, in the middle of giving back
// what its peers hold: B cleans up the rest as after a crash, so that Redis
// holds nothing of A's in the end, and each of B's peers is told of every
// context it lost.
TEST(RouterCutStop, LeavesNothingBehindForGood) {
  CutStopOptions o;
  o.peers = 100;
  o.servers = 10;
  o.kill_after = 300ms;
  o.watch = 60000ms;
  const auto seen = cut_stop(o);
  std::cout << seen.summary(o) << "\n";
  EXPECT_GT(seen.ids_at_kill + seen.names_at_kill + seen.contexts_at_kill, 0u) << "the stop was not cut short";
  ASSERT_TRUE(seen.clean_after) << seen.b_log;
  EXPECT_EQ(seen.ids_left, 0u);
  EXPECT_EQ(seen.names_left, 0u);
  EXPECT_EQ(seen.contexts_left, 0u);
  EXPECT_FALSE(seen.in_router_set);
  EXPECT_GE(seen.unbinds, static_cast<std::size_t>(o.peers));
}

}  // namespace
}  // namespace kiv_server::router
