// A router's hold of its id in a cluster under faults between it and Redis
// (cluster_lease_attacks.hpp), run briefly with a short lease: one owner for
// every router id, peer id and name at any moment, peers closed when they
// lose theirs, and a stop that ends. The full-size runs are the
// cluster-attack program's.

#include <gtest/gtest.h>

#include "cluster_lease_attacks.hpp"

namespace kiv_server::router {
namespace {

using namespace cluster_test;

class RouterLeaseRedisFault : public ::testing::TestWithParam<RedisFault> {};

// Redis cut away from router A, or refusing it, for three leases while A's
// NATS link is fine; names of A's peers are asked for on B all along, and a
// newcomer on B tries to take them. A closes its peers before B may take it
// for dead: B's peers are told of a context gone, a name is not found and a
// name goes to another only after A closed the peer it was about. Once
// Redis is back, A admits peers again by itself.
TEST_P(RouterLeaseRedisFault, ARouterCutFromRedisStopsServingBeforeAnotherCleansItUp) {
  RedisCutOptions o;
  o.fault = GetParam();
  o.pairs = 8;
  o.outage = 12000ms;
  const auto seen = redis_cut(o);
  std::cout << seen.summary(o) << "\n";
  ASSERT_EQ(seen.bound, o.pairs);
  EXPECT_EQ(seen.a_closed, o.pairs) << "A went on serving peers whose lease had lapsed";
  EXPECT_EQ(seen.notices, o.pairs) << "each of B's peers is told once that its context is gone";
  EXPECT_EQ(seen.wrong_notices, 0);
  EXPECT_GT(seen.resolves, 0);
  EXPECT_EQ(seen.names.not_found_while_served, 0);
  EXPECT_GT(seen.names.taken, 0) << "no name went to a newcomer once its holder was gone";
  EXPECT_EQ(seen.names.taken_while_served, 0);
  EXPECT_TRUE(seen.a_admits_again);
  EXPECT_TRUE(seen.a_running);
  EXPECT_TRUE(seen.b_running);
}

INSTANTIATE_TEST_SUITE_P(Faults, RouterLeaseRedisFault, ::testing::Values(RedisFault::Cut, RedisFault::Refuse),
                         [](const auto& info) { return info.param == RedisFault::Cut ? "Cut" : "Refusing"; });

// Router A is stopped in order while Redis is cut away from it or refuses
// it, once while it still holds its lease and once after it lapsed: it
// closes every peer and ends within its bound (its stop gives each Redis
// call a second, and its Redis work five), whatever Redis does.
TEST(RouterLeaseStop, EndsWithinItsBoundAndClosesEveryPeerWhateverRedisDoes) {
  struct Case {
    RedisFault fault;
    std::chrono::milliseconds away_before;
  };
  for (const Case c : {Case{RedisFault::Cut, 500ms}, Case{RedisFault::Refuse, 500ms}, Case{RedisFault::Cut, 6000ms}}) {
    StopOptions o;
    o.fault = c.fault;
    o.away_before = c.away_before;
    o.peers = 20;
    SCOPED_TRACE(o.away_before.count());
    const auto seen = stop_without_redis(o);
    std::cout << seen.summary(o) << "\n";
    ASSERT_EQ(seen.peers, o.peers);
    EXPECT_EQ(seen.closed, o.peers);
    ASSERT_TRUE(seen.ended_after) << "the router did not end within 60 s of its stop";
    EXPECT_LT(*seen.ended_after, 15s);
    EXPECT_EQ(seen.status, 0);
  }
}

class RouterLeaseStall : public ::testing::TestWithParam<std::chrono::milliseconds> {};

// Router A stalls (SIGSTOP) until B takes it for dead, and is let go on
// while B gives back what its peers held (B's path to Redis 20 ms long). A
// takes its lease again before anything else and closes its peers, whose
// names and contexts B may have given away: no context of a peer A still
// serves is erased, no partner of one is told, every peer whose name went
// to another is closed within 5 s of A's return, B lets its claim on A's id
// go, A admits peers again, and what the closed peers held is given back
// (by B or by A), each partner told once.
TEST_P(RouterLeaseStall, ARouterThatComesBackDuringItsCleanUpLosesNoLiveRecord) {
  StallOptionsA o;
  o.pairs = 20;
  o.back_after_gone = GetParam();
  const auto seen = stall_and_return(o);
  std::cout << seen.summary(o) << "\n";
  ASSERT_EQ(seen.bound, o.pairs);
  ASSERT_TRUE(seen.gone_logged);
  EXPECT_EQ(seen.served_broken, 0) << "a record of a peer A still serves was erased";
  EXPECT_EQ(seen.ids_left, 0u) << "what A's closed peers held was not all given back";
  EXPECT_EQ(seen.notices, seen.bound - seen.a_served) << "each partner of a peer A closed is told once";
  EXPECT_EQ(seen.wrong_notices, 0);
  EXPECT_EQ(seen.taken_untold, 0);
  EXPECT_TRUE(seen.claim_released);
  EXPECT_TRUE(seen.a_admits_again);
}

INSTANTIATE_TEST_SUITE_P(BackAfterGone, RouterLeaseStall, ::testing::Values(300ms, 1000ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

// Router A stalls until B gives its id back; router C starts with that id
// (as a long stall with an unlucky draw would have it); A is let go on. A
// finds its id taken and closes its peers, and the calls of a peer of B to
// a peer of C are each answered once, never first failed by A.
TEST(RouterLeaseClash, ARouterThatFindsItsIdTakenStopsAndNoCallIsAnsweredTwice) {
  ClashOptions o;
  o.calls_for = 5000ms;
  const auto seen = id_clash(o);
  std::cout << seen.summary(o) << "\n";
  ASSERT_TRUE(seen.a_given_back);
  ASSERT_TRUE(seen.c_took_it);
  ASSERT_GT(seen.calls, 0);
  EXPECT_EQ(seen.answered, seen.calls);
  EXPECT_EQ(seen.twice, 0);
  EXPECT_EQ(seen.failed_first, 0);
  EXPECT_EQ(seen.a_closed, seen.a_peers);
}

}  // namespace
}  // namespace kiv_server::router
