#include "base/build_charge.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/source.hpp"

namespace {

using base::BuildCharge;
using base::BuildScope;
using base::Shares;
using base::Source;

// A bound of 100 where a request of 192.0.2.1 holds 10 (its head) and is
// under way (firm) while its answer is built, beside the others' holds.
// Charging 40 or 70 more: who gives way, and whether the building goes on.
TEST(BuildCharge, ChargesGoOnWhileRoomCanBeMadeAndAreRefusedOnceTheSourceHoldsItsShare) {
  struct Other {
    const char* source;
    std::uint64_t held;
    bool gives_way;
  };
  struct Case {
    std::string_view name;
    std::vector<Other> others;
    std::uint64_t charge;
    bool charged;
  };
  const Case kCases[] = {
      {"room", {{"192.0.2.2", 30, false}}, 40, true},
      {"another source holding more gives way", {{"192.0.2.2", 80, true}}, 40, true},
      {"a larger hold of its own source gives way (a slow reader)", {{"192.0.2.1", 80, true}}, 40, true},
      {"refused: its source holds its share and no hold is larger",
       {{"192.0.2.1", 30, false}, {"192.0.2.2", 30, false}},
       70,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Shares shares(100);
    auto request = shares.join(Source::parse("192.0.2.1"));
    ASSERT_TRUE(request->add(10));
    request->set_standing(Shares::kFirm);
    std::vector<std::pair<Shares::HolderPtr, std::shared_ptr<bool>>> others;
    for (const auto& o : c.others) {
      auto asked = std::make_shared<bool>(false);
      auto h = shares.join(Source::parse(o.source), [asked] { *asked = true; });
      h->set_standing(Shares::now_standing());
      ASSERT_TRUE(h->add(o.held));
      others.emplace_back(std::move(h), asked);
    }
    BuildCharge charge(shares, request);
    EXPECT_EQ(charge.add(c.charge), c.charged);
    EXPECT_EQ(charge.refused(), !c.charged);
    EXPECT_EQ(charge.held(), c.charged ? c.charge : 0);
    EXPECT_EQ(request->held(), 10 + charge.held());
    for (std::size_t i = 0; i < others.size(); ++i) EXPECT_EQ(*others[i].second, c.others[i].gives_way) << i;
    // Once refused, the building has ended: nothing more is charged.
    if (!c.charged) {
      EXPECT_FALSE(charge.add(1));
      EXPECT_FALSE(charge.add_reply(1));
      EXPECT_EQ(request->held(), 10u);
    }
  }
}

// A reply's memory is charged as it is taken; a copy of it let go of is
// taken back (never more than the reply holds); the next reply's first bytes
// take the place of the one before (its reader has let go of it), while what
// the building made of it stays charged.
TEST(BuildCharge, EachReplyTakesThePlaceOfTheOneBefore) {
  Shares shares(1000);
  auto request = shares.join(Source::parse("192.0.2.1"));
  BuildCharge charge(shares, request);
  charge.begin_reply();
  EXPECT_TRUE(charge.add_reply(100));  // the buffer it arrives in
  EXPECT_TRUE(charge.add_reply(50));   // its reader's copy
  EXPECT_TRUE(charge.add(120));        // the records read from it
  EXPECT_EQ(request->held(), 270u);
  charge.take_back_reply(100);  // the buffer let go of
  EXPECT_EQ(request->held(), 170u);
  charge.take_back_reply(80);  // more than the reply holds: its 50
  EXPECT_EQ(request->held(), 120u);
  EXPECT_TRUE(charge.add_reply(50));
  charge.begin_reply();
  EXPECT_EQ(request->held(), 120u);
  EXPECT_TRUE(charge.add_reply(30));
  EXPECT_EQ(request->held(), 150u);
  EXPECT_EQ(charge.held(), 150u);
  EXPECT_EQ(shares.total(), 150u);
}

// The calling thread's charge is its scope's, nested scopes restoring the
// one outside; without one, charging is free and never refused.
TEST(BuildCharge, AScopeMakesTheChargeTheThreadsWhileItLives) {
  Shares shares(10);
  auto outer_holder = shares.join(Source::parse("192.0.2.1"));
  auto inner_holder = shares.join(Source::parse("192.0.2.2"));
  BuildCharge outer(shares, outer_holder);
  BuildCharge inner(shares, inner_holder);
  EXPECT_TRUE(base::charge_building(1'000));
  EXPECT_FALSE(base::building_refused());
  {
    BuildScope a(&outer);
    EXPECT_TRUE(base::charge_building(4));
    {
      BuildScope b(&inner);
      EXPECT_TRUE(base::charge_building(3));
      {
        BuildScope none(nullptr);
        EXPECT_TRUE(base::charge_building(1'000));
      }
      EXPECT_FALSE(base::charge_building(7));  // 4 + 3 + 7 > 10: its source would hold the most
      EXPECT_TRUE(base::building_refused());
    }
    EXPECT_FALSE(base::building_refused());
    EXPECT_TRUE(base::charge_building(2));
  }
  EXPECT_EQ(outer_holder->held(), 6u);
  EXPECT_EQ(inner_holder->held(), 3u);
  EXPECT_EQ(base::BuildCharge::current(), nullptr);
}

}  // namespace
