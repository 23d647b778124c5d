#include "base/shares.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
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

// What a holder that gave way holds, now and after it changes, is its
// source's no more: the source is judged by its other holders alone.
TEST(Shares, WhatAHolderThatGaveWayHoldsCountsForNoOne) {
  Shares shares(10);
  auto a1 = join(shares, "192.0.2.1");
  auto a2 = join(shares, "192.0.2.1", 1);
  auto b1 = join(shares, "192.0.2.2");
  a1.holder->add(6);
  a2.holder->add(2);
  b1.holder->add(2);
  ASSERT_EQ(shares.admit(Source::parse("192.0.2.2")), Shares::Admission::MadeRoom);
  ASSERT_TRUE(*a1.asked);
  // It goes on holding more on its way out: 192.0.2.1 still counts 2 only,
  // so 192.0.2.2 (2, asking 1 more) is at its share.
  EXPECT_FALSE(a1.holder->add(4));
  EXPECT_EQ(shares.admit(Source::parse("192.0.2.2")), Shares::Admission::Refused);
  EXPECT_FALSE(*a2.asked);
  // Once it lets go of most, the rest it holds is still not counted; when it
  // ends, the totals are exact again.
  a1.holder->take_back(9);
  EXPECT_EQ(shares.total(), 5u);
  a1.holder.reset();
  EXPECT_EQ(shares.total(), 4u);
  EXPECT_EQ(shares.held_by(Source::parse("192.0.2.1")), 2u);
  EXPECT_EQ(shares.admit(Source::parse("192.0.2.1"), 6), Shares::Admission::Fits);
}

TEST(Shares, WhileWhatGaveWayIsStillHeldPastTheCapacityAHolderWaitsForRoom) {
  // How each wait ends: the one that gave way lets go (partly, then wholly),
  // or the waiting holder is chosen itself.
  enum class End { TakeBackPart, TakeBackAll, End, WaiterGivesWay };
  for (const End end : {End::TakeBackPart, End::TakeBackAll, End::End, End::WaiterGivesWay}) {
    SCOPED_TRACE(static_cast<int>(end));
    Shares shares(100);
    auto flooder = join(shares, "192.0.2.1");
    auto waiter = join(shares, "192.0.2.2");
    auto wakes = std::make_shared<std::atomic<int>>(0);
    auto wake = [wakes] { ++*wakes; };
    EXPECT_TRUE(waiter.holder->add(10));
    // Room, and nothing leaving: no wait.
    EXPECT_FALSE(waiter.holder->wait_for_room(wake));
    EXPECT_TRUE(flooder.holder->add(80));
    EXPECT_TRUE(waiter.holder->add(30));  // past 100: the flooder gives way, and still holds its 80
    ASSERT_TRUE(*flooder.asked);
    EXPECT_EQ(shares.total(), 120u);
    ASSERT_TRUE(waiter.holder->wait_for_room(wake));
    EXPECT_TRUE(waiter.holder->wait_for_room(wake));  // a second wait replaces the first
    switch (end) {
      case End::TakeBackPart:
        flooder.holder->take_back(10);  // 110: still past the capacity
        EXPECT_EQ(*wakes, 0);
        flooder.holder->take_back(10);  // 100: room
        break;
      case End::TakeBackAll:
        EXPECT_FALSE(flooder.holder->set(0));  // it gave way
        break;
      case End::End: flooder.holder.reset(); break;
      case End::WaiterGivesWay:
        EXPECT_EQ(shares.give_way_below(1), 1u);  // the stall sweep: only the waiter is left to choose
        EXPECT_TRUE(waiter.holder->gave_way());
        break;
    }
    EXPECT_EQ(*wakes, 1);
    // Woken once, and not waiting any more.
    EXPECT_FALSE(waiter.holder->wait_for_room(wake));
    if (flooder.holder) flooder.holder.reset();
    EXPECT_EQ(*wakes, 1);
  }
}

TEST(Shares, PastTheCapacityWithNothingLeavingNoOneWaits) {
  // Firm holders take the total past the capacity: nothing is on its way
  // out, so waiting would never end.
  Shares shares(100);
  auto firm = join(shares, "192.0.2.1", Shares::kFirm);
  auto other = join(shares, "192.0.2.2");
  EXPECT_TRUE(firm.holder->add(150));
  EXPECT_FALSE(*firm.asked);
  EXPECT_FALSE(other.holder->wait_for_room([] {}));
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

// A holder of a source refused at its share: within the source, the holder
// holding the most gives way while it holds more than the asking one would;
// a firm one never, and one holding no more is left alone.
TEST(Shares, WithinARefusedSourceTheHolderHoldingTheMostGivesWay) {
  Shares shares(10);
  auto flooder = join(shares, "192.0.2.1", 50);
  auto honest = join(shares, "192.0.2.1", 60);
  auto firm = join(shares, "192.0.2.1", Shares::kFirm);
  auto other = join(shares, "192.0.2.2");
  flooder.holder->add(5);
  honest.holder->add(1);
  firm.holder->add(3);
  other.holder->add(1);
  EXPECT_EQ(shares.admit(Source::parse("192.0.2.1"), 1), Shares::Admission::Refused);
  EXPECT_EQ(shares.admit(*honest.holder, 1), Shares::Admission::MadeRoom);
  EXPECT_TRUE(*flooder.asked);
  EXPECT_FALSE(*firm.asked || *other.asked);
  // The flooder is gone; the honest one fills the rest: within the source
  // only a firm holder is left, and nobody gives way.
  flooder.holder.reset();
  honest.holder->add(5);
  EXPECT_EQ(shares.admit(*honest.holder, 1), Shares::Admission::Refused);
  EXPECT_FALSE(*firm.asked || *other.asked || *honest.asked);
}

// A firm holder counts but is never chosen: a newcomer makes another holder
// of that source give way, or is refused when the source has only firm
// ones; past the capacity, a source whose holders are all firm is passed over.
TEST(Shares, AFirmHolderCountsButNeverGivesWay) {
  Shares shares(3);
  auto firm_a = join(shares, "192.0.2.1", Shares::kFirm);
  auto firm_b = join(shares, "192.0.2.1", Shares::kFirm);
  auto loose = join(shares, "192.0.2.1", 100);
  for (auto* r : {&firm_a, &firm_b, &loose}) r->holder->add(1);
  EXPECT_EQ(shares.admit(Source::parse("192.0.2.2")), Shares::Admission::MadeRoom);
  EXPECT_TRUE(*loose.asked);
  EXPECT_FALSE(*firm_a.asked || *firm_b.asked);
  loose.holder.reset();
  auto newcomer = join(shares, "192.0.2.2");
  newcomer.holder->add(1);
  EXPECT_EQ(shares.admit(Source::parse("192.0.2.3")), Shares::Admission::Refused);
  // 192.0.2.1 holds the most, all of it firm: 192.0.2.2 is the one over.
  EXPECT_FALSE(newcomer.holder->add(1));
  EXPECT_TRUE(*newcomer.asked);
  EXPECT_FALSE(*firm_a.asked || *firm_b.asked);
}

// A holder that made no progress since a given standing gives way, full or
// not; one that holds nothing, a firm one and one that gave way already do not.
TEST(Shares, HoldersStandingBelowAGivenStandingGiveWayFullOrNot) {
  Shares shares(1000);
  auto stalled = join(shares, "192.0.2.1", 10);
  auto empty = join(shares, "192.0.2.1", 10);
  auto recent = join(shares, "192.0.2.2", 30);
  auto firm = join(shares, "192.0.2.2", Shares::kFirm);
  stalled.holder->add(5);
  recent.holder->add(5);
  firm.holder->add(5);
  EXPECT_EQ(shares.give_way_below(20), 1u);
  EXPECT_TRUE(*stalled.asked);
  EXPECT_TRUE(stalled.holder->gave_way());
  EXPECT_FALSE(*empty.asked || *recent.asked || *firm.asked);
  // What it holds counts until its owner lets go; it is not asked again.
  EXPECT_EQ(shares.total(), 15u);
  *stalled.asked = false;
  EXPECT_EQ(shares.give_way_below(20), 0u);
  EXPECT_FALSE(*stalled.asked);
  stalled.holder->take_back(5);
  EXPECT_EQ(shares.total(), 10u);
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

// The bound of a queue decides as the shares do (base::makes_room): when an
// item would pass it, the key holding the most of what is full gives way at
// its newest item while it holds more than the pushing key would with the
// item; else the item is refused and nothing of it is queued. Keys here are
// peers' ids, not sources.
TEST(FairQueue, ABoundedQueueMakesRoomAsTheSharesDo) {
  using Queue = FairQueue<int, std::uint32_t>;
  struct Case {
    const char* name;
    Queue::Bound bound;
    // What waits before, pushed in this order: key, item, cost.
    std::vector<std::tuple<std::uint32_t, int, std::uint64_t>> before;
    std::uint32_t key;
    std::uint64_t cost;
    bool queued;
    std::vector<int> shed;
  };
  const Case kCases[] = {
      {"room left", {100, 10}, {{1, 1, 50}}, 2, 50, true, {}},
      {"the key holding the most gives way at its newest item",
       {100, 10},
       {{1, 1, 30}, {1, 2, 30}, {2, 3, 30}},
       3,
       20,
       true,
       {2}},
      {"as often as it takes", {100, 10}, {{1, 1, 30}, {1, 2, 30}, {1, 3, 30}}, 2, 50, true, {3, 2}},
      {"a key that holds the most itself is refused", {100, 10}, {{1, 1, 60}, {2, 2, 30}}, 1, 20, false, {}},
      {"so is one that would hold as much as the most", {100, 10}, {{1, 1, 60}, {2, 2, 30}}, 2, 30, false, {}},
      {"but not one that would hold less", {100, 10}, {{1, 1, 60}, {2, 2, 30}}, 2, 29, true, {1}},
      {"full in items: the key queuing the most items gives way",
       {1000, 4},
       {{1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {2, 4, 500}},
       3,
       1,
       true,
       {3}},
      {"an item past the whole bound is refused, nothing giving way", {100, 10}, {{1, 1, 90}}, 2, 101, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Queue q(1, c.bound);
    std::vector<int> shed;
    for (auto [key, item, cost] : c.before) ASSERT_TRUE(q.push_bounded(key, key, item, cost, shed));
    ASSERT_TRUE(shed.empty());
    int item = 99;
    EXPECT_EQ(q.push_bounded(c.key, c.key, item, c.cost, shed), c.queued);
    EXPECT_EQ(shed, c.shed);
    EXPECT_LE(q.cost(), c.bound.cost);
    EXPECT_LE(q.size(), c.bound.items);
    // What is left is served in turns, the newcomer among it.
    std::vector<int> left;
    while (auto next = q.pop()) left.push_back(*next);
    EXPECT_EQ(std::count(left.begin(), left.end(), 99), c.queued ? 1 : 0);
    EXPECT_EQ(left.size(), c.before.size() + (c.queued ? 1 : 0) - c.shed.size());
    EXPECT_EQ(q.cost(), 0u);
    EXPECT_EQ(q.sources(), 0u);
  }
}

// Items that waited too long are taken out, the first of each member while
// they are too old, and the queue goes on as if they had been served.
TEST(FairQueue, ExpiredItemsAreTakenOutInTheirMembersOrder) {
  FairQueue<int, std::uint32_t> q(1, {100, 100});
  std::vector<int> shed;
  // Items are their ages: member 1 has 9, 8, 1; member 2 has 1; member 3 has 7.
  for (auto [member, age] : {std::pair{1, 9}, {1, 8}, {2, 1}, {1, 1}, {3, 7}}) {
    ASSERT_TRUE(q.push_bounded(member, member, age, 10, shed));
  }
  std::vector<int> old;
  EXPECT_EQ(q.take_expired([](int age) { return age > 5; }, old), 3u);
  std::sort(old.begin(), old.end());
  EXPECT_EQ(old, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.cost(), 20u);
  EXPECT_EQ(q.sources(), 2u);
  EXPECT_EQ(q.queued_by(3).first, 0u);
  // The room they held is the others' again.
  int big = 1;
  EXPECT_TRUE(q.push_bounded(4, 4, big, 80, shed));
  EXPECT_TRUE(shed.empty());
  std::vector<int> left;
  while (auto next = q.pop()) left.push_back(*next);
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(q.empty());
}

// Parts with floors (the listeners' pool of connection places): while there
// is room any part takes it; once full, max-min decides over the sources of
// all parts, but a part at its floor never gives way for another's sake, and
// a part under its floor makes room in another part above its own. Each case
// fills a resource of 10 places (floors 2 and 2 unless given) and then a
// source asks for one more place in a part.
TEST(Shares, PartsKeepTheirFloorsAndShareTheRestByMaxMin) {
  struct Hold {
    std::string source;
    std::size_t part;
    int count;
  };
  // `n` sources of one place each in `part`: 198.51.100.<first + i>.
  auto spread = [](int n, std::size_t part, int first = 1) {
    std::vector<Hold> out;
    for (int i = 0; i < n; ++i) out.push_back({"198.51.100." + std::to_string(first + i), part, 1});
    return out;
  };
  auto plus = [](std::vector<Hold> a, const std::vector<Hold>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string_view name;
    std::vector<Hold> before;
    std::string asking;
    std::size_t part;
    Shares::Admission expected;
    // When room is made: the part and source (empty: any) that gave way.
    std::size_t gave_way_part;
    std::string gave_way_source;
    std::vector<std::uint64_t> floors;
  };
  const std::vector<std::uint64_t> kFloors = {2, 2};
  using A = Shares::Admission;
  const Case kCases[] = {
      {"room left: a part takes it past the other's floor", {{"192.0.2.1", 0, 9}}, "192.0.2.1", 0, A::Fits, 0, "",
       kFloors},
      {"full of one source of part 0: max-min makes room for part 1",
       {{"192.0.2.1", 0, 10}}, "192.0.2.2", 1, A::MadeRoom, 0, "192.0.2.1", kFloors},
      {"full of part 0 from ten sources: part 1 under its floor makes room in part 0", spread(10, 0), "192.0.2.2", 1,
       A::MadeRoom, 0, "", kFloors},
      {"part 1 at its floor from many sources: refused", plus(spread(8, 0), spread(2, 1, 50)), "192.0.2.2", 1,
       A::Refused, 0, "", kFloors},
      {"a part at its floor keeps it against max-min", plus(spread(8, 0), {{"192.0.2.9", 1, 2}}), "192.0.2.2", 0,
       A::Refused, 0, "", kFloors},
      {"without floors the same source gives way", plus(spread(8, 0), {{"192.0.2.9", 1, 2}}), "192.0.2.2", 0,
       A::MadeRoom, 1, "192.0.2.9", {}},
      {"a part over its floor gives way to the other by max-min", plus(spread(6, 0), {{"192.0.2.9", 1, 4}}),
       "192.0.2.2", 0, A::MadeRoom, 1, "192.0.2.9", kFloors},
      {"max-min over both parts: the source holding the most, in its own part",
       {{"192.0.2.1", 0, 6}, {"192.0.2.9", 1, 4}}, "192.0.2.2", 1, A::MadeRoom, 0, "192.0.2.1", kFloors},
      {"the asking source holds the most: refused", {{"192.0.2.1", 0, 6}, {"192.0.2.9", 1, 4}}, "192.0.2.1", 0,
       A::Refused, 0, "", kFloors},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Shares shares(10, c.floors);
    struct Held {
      Recorded r;
      std::string source;
      std::size_t part;
    };
    std::vector<Held> held;
    for (const auto& h : c.before) {
      for (int i = 0; i < h.count; ++i) {
        Recorded r;
        r.holder = shares.take(Source::parse(h.source), 1, 0, [asked = r.asked] { *asked = true; }, h.part);
        ASSERT_TRUE(r.holder);
        held.push_back({r, h.source, h.part});
      }
    }
    EXPECT_EQ(shares.admit(Source::parse(c.asking), 1, c.part), c.expected);
    int asked = 0;
    for (const auto& h : held) {
      if (!*h.r.asked) continue;
      ++asked;
      EXPECT_EQ(h.part, c.gave_way_part);
      if (!c.gave_way_source.empty()) {
        EXPECT_EQ(h.source, c.gave_way_source);
      }
      EXPECT_TRUE(h.r.holder->gave_way());
    }
    EXPECT_EQ(asked, c.expected == A::MadeRoom ? 1 : 0);
  }
}

// Past the capacity (what a holder holds grows), a part at its floor keeps
// it: the source holding the most holds it there and does not give way, the
// other one does; without floors the one holding the most gives way.
TEST(Shares, PastTheCapacityAPartAtItsFloorKeepsIt) {
  struct Case {
    std::vector<std::uint64_t> floors;
    bool kept_gives_way;
  };
  for (const auto& c : {Case{{0, 6}, false}, Case{{}, true}}) {
    SCOPED_TRACE(c.floors.size());
    const Shares shares(10, c.floors);
    Recorded kept, grows;
    kept.holder = shares.join(Source::parse("192.0.2.1"), [asked = kept.asked] { *asked = true; }, 0, 1);
    grows.holder = shares.join(Source::parse("192.0.2.2"), [asked = grows.asked] { *asked = true; }, 0, 0);
    EXPECT_TRUE(kept.holder->add(6));
    EXPECT_TRUE(grows.holder->add(4));
    EXPECT_EQ(shares.held_in(1), c.floors.empty() ? 0u : 6u);
    // 11 past 10: 192.0.2.1 holds the most (6).
    EXPECT_EQ(grows.holder->add(1), c.kept_gives_way);
    EXPECT_EQ(*kept.asked, c.kept_gives_way);
    EXPECT_EQ(*grows.asked, !c.kept_gives_way);
  }
}

// What a part holds is what its holders hold, whether the resource is one
// part (no floors, or a single floor) or several, through every change of
// what they hold: the max-min rule and the floors decide by these counts.
TEST(Shares, WhatEachPartHoldsIsWhatItsHoldersHold) {
  for (const auto& floors :
       {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{40}, std::vector<std::uint64_t>{0, 0},
        std::vector<std::uint64_t>{20, 30}}) {
    SCOPED_TRACE(floors.size());
    const Shares shares(1000, floors);
    const std::size_t parts = std::max<std::size_t>(1, floors.size());
    auto a = shares.join(Source::parse("192.0.2.1"), {}, 0, 0);
    auto b = shares.join(Source::parse("192.0.2.2"), {}, 0, parts - 1);
    auto c = shares.join(Source::parse("192.0.2.2"), {}, 0, parts - 1);
    const auto expect_parts = [&](std::uint64_t in_first, std::uint64_t in_last) {
      if (parts == 1) {
        EXPECT_EQ(shares.held_in(0), in_first + in_last);
      } else {
        EXPECT_EQ(shares.held_in(0), in_first);
        EXPECT_EQ(shares.held_in(parts - 1), in_last);
      }
      EXPECT_EQ(shares.held_in(parts), 0u);
      EXPECT_EQ(shares.total(), in_first + in_last);
    };
    a->add(10);
    b->add(7);
    c->add(5);
    expect_parts(10, 12);
    a->take_back(4);
    b->take_back(100);  // at most what it holds
    expect_parts(6, 5);
    a->set(9);
    c->set(2);
    expect_parts(9, 2);
    c.reset();
    expect_parts(9, 0);
    a.reset();
    b.reset();
    expect_parts(0, 0);
  }
}

// The rule that both decide by.
TEST(Shares, TheMaxMinRuleMakesRoomOnlyFromASourceHoldingMoreThanTheAskingOneWould) {
  EXPECT_TRUE(base::makes_room(10, 9));
  EXPECT_FALSE(base::makes_room(10, 10));
  EXPECT_FALSE(base::makes_room(0, 0));
}

}  // namespace

// take() is the one way a place is taken: a source under its share gets a
// holder standing where asked, holding what it asked for; a refused one holds
// nothing and leaves no trace of its source.
TEST(Shares, TakeHoldsWhatItAdmitsAndNothingWhenRefused) {
  Shares shares(2);
  auto a = shares.take(Source::parse("192.0.2.1"), 1, Shares::kFirm);
  auto b = shares.take(Source::parse("192.0.2.1"), 1, 5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->standing(), 5u);
  EXPECT_EQ(shares.held_by(Source::parse("192.0.2.1")), 2u);
  EXPECT_EQ(shares.take(Source::parse("192.0.2.1"), 1, 0), nullptr);
  EXPECT_EQ(shares.sources(), 1u);
  bool asked = false;
  auto c = shares.take(Source::parse("192.0.2.2"), 1, 0, [&] { asked = true; });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->held(), 1u);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(b->gave_way());  // the source holding the most, at its loose holder
  EXPECT_FALSE(a->gave_way());
}
