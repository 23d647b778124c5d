#include "tevrpc/transport/inbound_budget.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tevrpc::transport::InboundBudget;

// Connections of one budget, each recording whether the budget closed it.
struct Connections {
  explicit Connections(InboundBudget& b, int n) : closed(static_cast<std::size_t>(n), false) {
    for (int i = 0; i < n; ++i) accounts.push_back(b.open([this, i] { closed[static_cast<std::size_t>(i)] = true; }));
  }
  std::vector<bool> closed;
  std::vector<std::shared_ptr<InboundBudget::Account>> accounts;
};

// Holds in order, then who was closed: the one holding the most, and of
// equal holds the one that has held longer; never one within the bound.
TEST(InboundBudget, PastTheBoundTheConnectionHoldingTheMostIsClosed) {
  struct Hold {
    int connection;
    std::uint64_t bytes;
  };
  struct Case {
    std::string name;
    std::vector<Hold> holds;
    std::vector<bool> closed;
  };
  const Case cases[] = {
      {"within the bound", {{0, 40}, {1, 60}}, {false, false, false}},
      {"the largest goes", {{0, 40}, {1, 30}, {2, 50}}, {false, false, true}},
      {"of equal holds the older", {{0, 50}, {1, 50}, {2, 50}}, {true, false, false}},
      {"the largest gives way to a smaller newcomer", {{0, 90}, {1, 20}}, {true, false, false}},
      {"a hold given back leaves room", {{0, 90}, {0, 0}, {1, 60}, {2, 40}}, {false, false, false}},
      {"a hold that grows counts its growth", {{0, 30}, {1, 30}, {0, 80}}, {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboundBudget budget(100);
    Connections conns(budget, 3);
    for (const auto& h : c.holds) (void)budget.hold(*conns.accounts[static_cast<std::size_t>(h.connection)], h.bytes);
    EXPECT_EQ(conns.closed, c.closed);
  }
}

// A closed connection reads no further, and what it held counts in the
// total until its stream is gone, but no longer against the others.
TEST(InboundBudget, AClosedConnectionsHoldLeavesTheBoundAndThenTheTotal) {
  InboundBudget budget(100);
  Connections conns(budget, 3);
  EXPECT_TRUE(budget.hold(*conns.accounts[0], 80));
  EXPECT_FALSE(budget.hold(*conns.accounts[1], 90));  // the largest: itself
  EXPECT_TRUE(conns.closed[1]);
  EXPECT_FALSE(budget.hold(*conns.accounts[1], 0));
  EXPECT_EQ(budget.total(), 170u);
  EXPECT_TRUE(budget.hold(*conns.accounts[2], 20));  // 80 + 20 of those still reading
  EXPECT_FALSE(conns.closed[0]);
  budget.release(*conns.accounts[1]);
  EXPECT_EQ(budget.total(), 100u);
}

}  // namespace
