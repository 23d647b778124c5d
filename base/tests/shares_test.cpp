#include "base/shares.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fair_queue.hpp"
#include "base/source.hpp"

namespace {

using base::FairQueue;
using base::Shares;
using base::Source;

TEST(Source, IPv4IsItselfAndIPv6CountsByItsSlash64) {
  struct Case {
    const char* address;
    const char* group;
  };
  const Case kCases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(Source::parse(c.address).to_string(), c.group);
  }
  EXPECT_EQ(Source::parse("2001:db8:1:2::1"), Source::parse("2001:db8:1:2:ffff::9"));
  EXPECT_NE(Source::parse("2001:db8:1:2::1"), Source::parse("2001:db8:1:3::1"));
  EXPECT_NE(Source::parse("0.0.0.1"), Source::parse("::1"));  // same bits, other family
  EXPECT_TRUE(Source::parse("").is_none());
  EXPECT_EQ(Source::parse("2001:db8:1:2::1").address().to_string(), "2001:db8:1:2::");
  // A keyed source is one of its own: apart from every address and other key.
  EXPECT_EQ(Source::keyed(7).to_string(), "key:7");
  EXPECT_EQ(Source::keyed(7), Source::keyed(7));
  EXPECT_NE(Source::keyed(7), Source::keyed(8));
  EXPECT_NE(Source::keyed(1), Source::parse("0.0.0.1"));
  EXPECT_FALSE(Source::keyed(0).is_none());
}

// A holder that records whether it was asked to give way.
struct Recorded {
  Shares::HolderPtr holder;
  std::shared_ptr<std::atomic<bool>> asked = std::make_shared<std::atomic<bool>>(false);
};

Recorded join(const Shares& shares, const char* source, std::uint64_t standing = 0) {
  Recorded r;
  r.holder = shares.join(Source::parse(source), [asked = r.asked] { *asked = true; });
  r.holder->set_standing(standing);
  return r;
}

TEST(Shares, PastTheCapacityTheSourceHoldingTheMostGivesWayAtItsLeastProgressedHolder) {
  Shares shares(100);
  // One source with two holders (40 each), another with one (30).
  auto busy = join(shares, "192.0.2.1", /*standing=*/50);
  auto stalled = join(shares, "192.0.2.1", /*standing=*/10);
  auto other = join(shares, "192.0.2.2", /*standing=*/0);
  EXPECT_TRUE(busy.holder->add(40));
  EXPECT_TRUE(stalled.holder->add(20));
  EXPECT_TRUE(other.holder->add(30));
  EXPECT_EQ(shares.total(), 90u);
  // The other source passes the capacity, but holds less: the first source's
  // stalled holder gives way, although the other's standing is lower.
  EXPECT_TRUE(other.holder->add(15));
  EXPECT_TRUE(*stalled.asked);
  EXPECT_FALSE(*busy.asked);
  EXPECT_FALSE(*other.asked);
  EXPECT_TRUE(stalled.holder->gave_way());
  EXPECT_FALSE(stalled.holder->add(1));  // it reads no further
  // What it held (with the 1 it added since) stays in the total until it lets
  // go, but is not counted again: 40 + 45 are within the capacity.
  EXPECT_EQ(shares.total(), 106u);
  EXPECT_TRUE(busy.holder->add(10));
  EXPECT_FALSE(*busy.asked);
  stalled.holder.reset();
  EXPECT_EQ(shares.total(), 95u);
  EXPECT_EQ(shares.held_by(Source::parse("192.0.2.1")), 50u);
}

TEST(Shares, AHolderOverItsSourcesShareMayBeTheOneThatGivesWay) {
  Shares shares(10);
  auto a = join(shares, "192.0.2.1");
  auto b = join(shares, "192.0.2.2");
  EXPECT_TRUE(b.holder->add(3));
  EXPECT_FALSE(a.holder->add(11));
  EXPECT_TRUE(*a.asked);
  EXPECT_FALSE(*b.asked);
}

TEST(Shares, OfEqualStandingTheHolderHoldingTheMostGivesWay) {
  Shares shares(10);
  auto small = join(shares, "192.0.2.1");
  auto large = join(shares, "192.0.2.1");
  EXPECT_TRUE(small.holder->add(2));
  EXPECT_TRUE(large.holder->add(8));
  EXPECT_TRUE(small.holder->add(1));
  EXPECT_TRUE(*large.asked);
  EXPECT_FALSE(*small.asked);
}

TEST(Shares, IPv6AddressesOfOneSlash64AreOneSource) {
  Shares shares(4);
  std::vector<Recorded> held;
  for (const char* a : {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"}) {
    held.push_back(join(shares, a));
    EXPECT_EQ(shares.admit(held.back().holder->source()), Shares::Admission::Fits);
    held.back().holder->add(1);
  }
  EXPECT_EQ(shares.sources(), 1u);
  // Another address of the same /64 is the same source, at its share.
  EXPECT_EQ(shares.admit(Source::parse("2001:db8::99")), Shares::Admission::Refused);
  // Another host gets in: one of the /64's holders gives way.
  EXPECT_EQ(shares.admit(Source::parse("2001:db8:0:1::1")), Shares::Admission::MadeRoom);
  int asked = 0;
  for (const auto& r : held) asked += *r.asked ? 1 : 0;
  EXPECT_EQ(asked, 1);
}

TEST(Shares, AdmissionWhenFullGoesToASourceUnderItsShareOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> held;  // source, units
    const char* asking;
    Shares::Admission want;
    const char* gives = "";  // the source that gives way
  };
  using A = Shares::Admission;
  const Case kCases[] = {
      {"room left", {{"192.0.2.1", 5}}, "192.0.2.1", A::Fits},
      {"newcomer against one source", {{"192.0.2.1", 10}}, "192.0.2.2", A::MadeRoom, "192.0.2.1"},
      {"the only source", {{"192.0.2.1", 10}}, "192.0.2.1", A::Refused},
      {"equal shares", {{"192.0.2.1", 5}, {"192.0.2.2", 5}}, "192.0.2.1", A::Refused},
      {"under an even split", {{"192.0.2.1", 4}, {"192.0.2.2", 6}}, "192.0.2.1", A::MadeRoom, "192.0.2.2"},
      {"over an even split", {{"192.0.2.1", 4}, {"192.0.2.2", 6}}, "192.0.2.2", A::Refused},
      // Max-min: 192.0.2.3 holds 1, so the share of each other source is 4.5.
      {"under the max-min share",
       {{"192.0.2.1", 6}, {"192.0.2.2", 3}, {"192.0.2.3", 1}},
       "192.0.2.2",
       A::MadeRoom,
       "192.0.2.1"},
      {"the smallest never gives way",
       {{"192.0.2.1", 6}, {"192.0.2.2", 3}, {"192.0.2.3", 1}},
       "192.0.2.4",
       A::MadeRoom,
       "192.0.2.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Shares shares(10);
    std::vector<Recorded> held;
    for (const auto& [source, units] : c.held) {
      for (int i = 0; i < units; ++i) {
        held.push_back(join(shares, source));
        held.back().holder->add(1);
      }
    }
    EXPECT_EQ(shares.admit(Source::parse(c.asking)), c.want);
    int asked = 0;
    for (const auto& r : held) {
      if (!*r.asked) continue;
      ++asked;
      EXPECT_EQ(r.holder->source(), Source::parse(c.gives));
    }
    EXPECT_EQ(asked, c.want == A::MadeRoom ? 1 : 0);
  }
}

TEST(Shares, ABurstOfNewcomersMakesDistinctHoldersGiveWay) {
  Shares shares(8);
  std::vector<Recorded> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(join(shares, "192.0.2.1", /*standing=*/static_cast<std::uint64_t>(i)));
    held.back().holder->add(1);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shares.admit(Source::parse("192.0.2.2")), Shares::Admission::MadeRoom);
  // The three that progressed least, once each.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*held[static_cast<std::size_t>(i)].asked, i < 3) << i;
}

TEST(Shares, TakeBackAndSetKeepTheTotalsExact) {
  Shares shares(1000);
  auto a = join(shares, "192.0.2.1");
  a.holder->add(10);
  a.holder->take_back(4);
  a.holder->take_back(100);  // at most what it holds
  EXPECT_EQ(a.holder->held(), 0u);
  a.holder->set(30);
  a.holder->set(12);
  EXPECT_EQ(shares.total(), 12u);
  EXPECT_EQ(shares.held_by(Source::parse("192.0.2.1")), 12u);
  a.holder.reset();
  EXPECT_EQ(shares.total(), 0u);
  EXPECT_EQ(shares.sources(), 0u);
}

TEST(Shares, HoldersOnManyThreadsLeaveTheTotalsExactAndGiveWayOnce) {
  // Each holder passes the capacity alone, so holders give way all along.
  Shares shares(64 * 1024);
  constexpr int kThreads = 8;
  std::atomic<int> asked{0};
  std::atomic<int> asked_twice{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string source = "192.0.2." + std::to_string(t % 3);
      for (int round = 0; round < 200; ++round) {
        auto times = std::make_shared<std::atomic<int>>(0);
        auto h = shares.join(Source::parse(source), [&, times] {
          ++asked;
          if (++*times > 1) ++asked_twice;
        });
        for (int i = 0; i < 20; ++i) h->add(4096);
        h->take_back(4096 * 10);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shares.total(), 0u);
  EXPECT_EQ(shares.sources(), 0u);
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(asked_twice.load(), 0);
}

TEST(Shares, AHolderMayOutliveItsShares) {
  Shares::HolderPtr h;
  {
    Shares shares(10);
    h = shares.join(Source::parse("192.0.2.1"));
    h->add(20);  // gives way: nobody to call
    EXPECT_TRUE(h->gave_way());
  }
  h->take_back(20);
  h.reset();
}

TEST(FairQueue, SourcesTakeTurnsWhateverTheirNumberOfMembers) {
  FairQueue<std::string> q;
  const auto flood = Source::parse("192.0.2.1");
  const auto honest = Source::parse("192.0.2.2");
  // 100 members of one source queue 4 items each before the other source's one.
  for (std::uint64_t m = 0; m < 100; ++m) {
    for (int i = 0; i < 4; ++i) q.push(flood, m, "flood");
  }
  q.push(honest, 1000, "honest");
  EXPECT_EQ(q.queued_by(flood).first, 400u);
  EXPECT_EQ(*q.pop(), "flood");
  EXPECT_EQ(*q.pop(), "honest");
  EXPECT_EQ(q.size(), 399u);
}

TEST(FairQueue, MembersOfASourceTakeTurnsAndKeepTheirOrder) {
  FairQueue<std::string> q;
  const auto s = Source::parse("192.0.2.1");
  q.push(s, 1, "a1");
  q.push(s, 1, "a2");
  q.push(s, 1, "a3");
  q.push(s, 2, "b1");
  q.push(s, 2, "b2");
  std::vector<std::string> order;
  while (auto item = q.pop()) order.push_back(*item);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.sources(), 0u);
}

TEST(FairQueue, CostsShareTurnsByWhatTheyCount) {
  // Quantum 100: a source of 100-cost items and one of 10-cost items.
  FairQueue<int> q(100);
  const auto large = Source::parse("192.0.2.1");
  const auto small = Source::parse("192.0.2.2");
  for (int i = 0; i < 10; ++i) q.push(large, 1, 100, 100);
  for (int i = 0; i < 100; ++i) q.push(small, 2, 10, 10);
  // In each round the large source takes one item, the small one ten.
  std::vector<int> first;
  for (int i = 0; i < 22; ++i) first.push_back(*q.pop());
  EXPECT_EQ(std::count(first.begin(), first.end(), 100), 2);
  EXPECT_EQ(std::count(first.begin(), first.end(), 10), 20);
  // An item costing more than a turn waits for turns to add up.
  FairQueue<int> big(10);
  big.push(large, 1, 1, 25);
  big.push(small, 2, 2, 10);
  big.push(small, 2, 3, 10);
  big.push(small, 2, 4, 10);
  std::vector<int> order;
  while (auto item = big.pop()) order.push_back(*item);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 4}));
}

TEST(FairQueue, AMemberThatLeftLeavesNothingBehind) {
  FairQueue<int> q;
  const auto s = Source::parse("192.0.2.1");
  const auto t = Source::parse("192.0.2.2");
  for (int i = 0; i < 5; ++i) q.push(s, 1, i);
  q.push(s, 2, 100);
  q.push(t, 3, 200);
  std::vector<int> dropped;
  EXPECT_EQ(q.drop(1, [&](int&& item) { dropped.push_back(item); }), 5u);
  EXPECT_EQ(dropped, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(q.drop(1), 0u);
  EXPECT_EQ(q.queued_of(1), 0u);
  EXPECT_EQ(q.size(), 2u);
  std::vector<int> order;
  while (auto item = q.pop()) order.push_back(*item);
  EXPECT_EQ(order, (std::vector<int>{100, 200}));
  // Its source, emptied, keeps no turn.
  q.push(s, 4, 1);
  EXPECT_EQ(q.drop(4), 1u);
  EXPECT_EQ(q.sources(), 0u);
  EXPECT_FALSE(q.pop());
}

}  // namespace
