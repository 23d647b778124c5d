// The requests waiting for a peer's serving step: a batch taken out comes in
// the callers' turns, and goes on counting against what the peer reads ahead
// (requests and bytes) until it has been served; its room is made once, for
// the whole batch.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fair_queue.hpp"
#include "base/source.hpp"
#include "peer/peer_shared.hpp"

namespace {

using tevrpc::TevRpcMessage;
using tevrpc::TevRpcServedLimits;
using tevrpc::peer_detail::WaitingRequests;

TevRpcMessage call_from(std::uint32_t caller, std::uint32_t call_id) {
  tevrpc::TevRpcHdr hdr{};
  hdr.src_id = caller;
  return TevRpcMessage(TevRpcMessage::Call{hdr, {call_id, 1, 1}, "\x90"});
}

TevRpcServedLimits limits(std::size_t waiting, std::size_t waiting_bytes) {
  TevRpcServedLimits l;
  l.waiting = waiting;
  l.waiting_bytes = waiting_bytes;
  return l;
}

// (caller, call id) of each message, in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> order_of(const std::vector<TevRpcMessage>& batch) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& m : batch) out.emplace_back(m.hdr().src_id, m.get_if<TevRpcMessage::Call>()->msg.call_id);
  return out;
}

TEST(PeerWaitingRequests, ABatchComesInTheCallersTurnsAndUpToItsSize) {
  WaitingRequests w;
  w.set_limits(limits(64, 1u << 20));
  for (std::uint32_t i = 0; i < 3; ++i) w.push(7, call_from(7, i), 10, 1);
  w.push(8, call_from(8, 100), 10, 1);
  std::vector<TevRpcMessage> batch;
  EXPECT_EQ(w.take(batch, 3), 3u);
  using Order = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(order_of(batch), (Order{{7, 0}, {8, 100}, {7, 1}}));
  w.served();
  batch.clear();
  EXPECT_EQ(w.take(batch, 3), 1u);
  EXPECT_EQ(order_of(batch), (Order{{7, 2}}));
  w.served();
  EXPECT_TRUE(w.empty());
}

// What the peer reads ahead stays bounded while a batch is being served: the
// batch counts until served(), and the reader waiting for room is woken once
// for it, not once per request.
TEST(PeerWaitingRequests, ABatchTakenCountsAsWaitingUntilServedAndWakesTheReaderOnce) {
  struct Case {
    const char* name;
    std::size_t waiting;
    std::size_t waiting_bytes;
  };
  for (const Case& c : {Case{"by requests", 4, 1u << 20}, Case{"by bytes", 64, 40}}) {
    SCOPED_TRACE(c.name);
    WaitingRequests w;
    w.set_limits(limits(c.waiting, c.waiting_bytes));
    for (std::uint32_t i = 0; i < 4; ++i) w.push(7, call_from(7, i), 10, 1);
    ASSERT_TRUE(w.full());
    int wakes = 0;
    w.on_room([&] { ++wakes; });
    EXPECT_EQ(wakes, 0);
    std::vector<TevRpcMessage> batch;
    ASSERT_EQ(w.take(batch, 64), 4u);
    EXPECT_TRUE(w.empty());
    EXPECT_TRUE(w.full()) << "the batch taken no longer counted";
    // Dropping what waits leaves the batch in hand counted.
    w.clear();
    EXPECT_TRUE(w.full());
    EXPECT_EQ(wakes, 0);
    w.served();
    EXPECT_FALSE(w.full());
    EXPECT_EQ(wakes, 1);
    w.served();  // nothing taken: no room made
    EXPECT_EQ(wakes, 1);
  }
}

// The order in which requests are served is the callers' fair turns whatever
// the mix: a caller alone with requests waiting, another caller (of its
// source or of another) coming while some of them were served already,
// requests counting several turns. Checked against the fair queue itself
// over random mixes of pushes and batches taken.
TEST(PeerWaitingRequests, TheOrderServedIsTheFairQueuesWhateverTheMixOfCallers) {
  using Order = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::function<base::Source(std::uint32_t)> source_of;  // none: one source for all
  };
  const Case cases[] = {
      {"one source", nullptr},
      {"two sources", [](std::uint32_t caller) { return base::Source::keyed(caller % 2); }},
      {"a source each", [](std::uint32_t caller) { return base::Source::keyed(caller); }},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
      WaitingRequests w;
      w.set_limits(limits(1u << 20, 1u << 30));
      if (c.source_of) w.set_sources(c.source_of);
      base::FairQueue<std::pair<std::uint32_t, std::uint32_t>> model;
      std::mt19937 rng(seed);
      std::uint32_t id = 0;
      Order served, expected;
      std::vector<TevRpcMessage> batch;
      for (int step = 0; step < 60; ++step) {
        if (rng() % 10 < 6) {
          // Mostly one caller, so that it often waits alone.
          const std::uint32_t caller = rng() % 4 == 0 ? 1 + rng() % 4 : 1;
          const std::uint64_t turns = rng() % 5 == 0 ? 3 : 1;
          w.push(caller, call_from(caller, ++id), 10, turns);
          model.push(c.source_of ? c.source_of(caller) : base::Source(), caller, {caller, id}, turns);
        } else {
          const std::size_t most = 1 + rng() % 4;
          batch.clear();
          w.take(batch, most);
          w.served();
          for (const auto& taken : order_of(batch)) served.push_back(taken);
          for (std::size_t i = 0; i < most; ++i) {
            auto next = model.pop();
            if (!next) break;
            expected.push_back(*next);
          }
          ASSERT_EQ(served, expected);
        }
      }
      batch.clear();
      w.take(batch, 1u << 20);
      w.served();
      for (const auto& taken : order_of(batch)) served.push_back(taken);
      while (auto next = model.pop()) expected.push_back(*next);
      EXPECT_EQ(served, expected);
      EXPECT_TRUE(w.empty());
      EXPECT_FALSE(w.full());
    }
  }
}

// What waits counts against the read-ahead bound however it waits: a lone
// caller's requests (turns and bytes) as much as callers' in turns.
TEST(PeerWaitingRequests, ALoneCallersRequestsCountAgainstTheBound) {
  WaitingRequests w;
  w.set_limits(limits(4, 1u << 20));
  EXPECT_FALSE(w.push(7, call_from(7, 1), 10, 1));
  EXPECT_FALSE(w.push(7, call_from(7, 2), 10, 2));
  EXPECT_TRUE(w.push(7, call_from(7, 3), 10, 1)) << "4 turns wait";
  EXPECT_TRUE(w.full());
  std::vector<TevRpcMessage> batch;
  ASSERT_EQ(w.take(batch, 1), 1u);
  EXPECT_TRUE(w.full()) << "the batch taken no longer counted";
  w.served();
  EXPECT_FALSE(w.full());
  // Another caller comes: what waits joins the queue and still counts.
  EXPECT_TRUE(w.push(8, call_from(8, 9), 10, 1));
  w.clear();
  EXPECT_TRUE(w.empty());
  EXPECT_FALSE(w.full());
}

}  // namespace
