// The pending-request table of a peer: whatever the order in which requests
// are answered, withdrawn or time out, each entry comes out once, whole, and
// the others stay in request order, also while the table grows from a
// wrapped-around state and once it has given a large storage back.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer/peer_shared.hpp"

namespace {

using tevrpc::peer_detail::PendingTable;
using tevrpc::peer_detail::TevRpcAsyncReq;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::now();

Clock::time_point deadline_of(std::uint64_t id) { return kStart + std::chrono::seconds(id % 7); }

TevRpcAsyncReq request(std::uint64_t id) {
  TevRpcAsyncReq req;
  req.kind = TevRpcAsyncReq::Kind::Call;
  req.call_id = id;
  req.dst_id = static_cast<std::uint32_t>(id * 3);
  req.name = std::make_unique<const std::string>("request " + std::to_string(id));
  req.deadline = deadline_of(id);
  return req;
}

// The entry that came out is the one of `id`, with all it was given.
void expect_whole(const TevRpcAsyncReq& req, std::uint64_t id) {
  EXPECT_EQ(req.call_id, id);
  EXPECT_EQ(req.dst_id, id * 3);
  ASSERT_NE(req.name, nullptr);
  EXPECT_EQ(*req.name, "request " + std::to_string(id));
  EXPECT_EQ(req.deadline, deadline_of(id));
}

// Random adds, answers (the oldest matching entry), withdrawals (by call id)
// and time-outs against a plain list of the ids in request order. Each phase
// drives the number of entries towards its target: up past the size where an
// idle table gives its storage back, down to empty, and up again.
TEST(PendingTable, EntriesComeOutOnceAndTheRestKeepsItsOrder) {
  PendingTable table;
  std::deque<std::uint64_t> model;
  std::mt19937 rng(12345);
  std::uint64_t next_id = 0;
  for (std::size_t target : {40u, 5u, 300u, 2000u, 0u, 100u, 0u}) {
    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE(step);
      const int roll = static_cast<int>(rng() % 100);
      const bool grow = model.size() < target;
      if (model.empty() || (grow && roll < 70) || (!grow && roll < 30)) {
        ASSERT_TRUE(table.add(request(next_id)));
        model.push_back(next_id++);
      } else if (roll < 85) {
        // An answer that several requests may match (as answers to requests
        // of one name do): the oldest of them takes it.
        const std::uint64_t key = model[rng() % 4 == 0 ? rng() % model.size() : 0] % 5;
        auto got = table.take_first([&](const TevRpcAsyncReq& r) { return r.call_id % 5 == key; });
        auto oldest = std::find_if(model.begin(), model.end(), [&](std::uint64_t id) { return id % 5 == key; });
        ASSERT_TRUE(got.has_value());
        expect_whole(*got, *oldest);
        model.erase(oldest);
      } else if (roll < 97) {
        // A withdrawal: mostly of the newest request, else of any, or of one
        // that is no longer there.
        const int kind = static_cast<int>(rng() % 5);
        const std::size_t at = kind == 0 ? rng() % model.size() : model.size() - 1;
        const std::uint64_t id = kind == 1 ? next_id + 1 : model[at];
        auto got = table.take(id);
        if (kind == 1) {
          EXPECT_FALSE(got.has_value());
        } else {
          ASSERT_TRUE(got.has_value());
          expect_whole(*got, id);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
      } else {
        const auto now = kStart + std::chrono::seconds(rng() % 3);
        auto expired = table.take_expired(now);
        std::vector<std::uint64_t> want;
        std::erase_if(model, [&](std::uint64_t id) {
          if (deadline_of(id) > now) return false;
          want.push_back(id);
          return true;
        });
        ASSERT_EQ(expired.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) expect_whole(expired[i], want[i]);
      }
      ASSERT_EQ(table.size(), model.size());
      if (!grow && model.size() == target) break;
    }
    ASSERT_EQ(model.size(), target);
  }
}

// Closing hands over what is left in request order; nothing is added after.
TEST(PendingTable, CloseHandsOverTheRestInOrderAndRefusesMore) {
  PendingTable table;
  for (std::uint64_t id = 0; id < 150; ++id) ASSERT_TRUE(table.add(request(id)));
  for (std::uint64_t id = 0; id < 100; ++id) ASSERT_TRUE(table.take(id).has_value());
  for (std::uint64_t id = 150; id < 200; ++id) ASSERT_TRUE(table.add(request(id)));
  auto rest = table.close_all();
  ASSERT_EQ(rest.size(), 100u);
  for (std::size_t i = 0; i < rest.size(); ++i) expect_whole(rest[i], 100 + i);
  TevRpcAsyncReq late = request(500);
  EXPECT_FALSE(table.add(std::move(late)));
  EXPECT_EQ(late.call_id, 500u);  // left as it was: still the caller's
  EXPECT_NE(late.name, nullptr);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
