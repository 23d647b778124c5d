// The requests waiting for a peer's serving step: a batch taken out comes in
// the callers' turns, and goes on counting against what the peer reads ahead
// (requests and bytes) until it has been served; its room is made once, for
// the whole batch.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
