// The router's resident memory under traffic meant to exhaust it, measured on
// the test router program: first messages larger than a Handshake, peers that
// never read, and buffers left behind by one large message. Sizes are scaled
// down from the attacks they stand for; the bounds they show are the same.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "router_test_peer.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/process_stats.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"
#include "support/test_router.hpp"

namespace {

using namespace std::chrono_literals;
using router_test::RawPeer;
using tevrpc::TevRpcMessage;
using M = tevrpc::TevRpcMessage;
namespace net = boost::asio;

constexpr std::size_t kMiB = 1024 * 1024;

// Resident size of process `pid` in bytes.
std::size_t resident(pid_t pid) { return support::process_resident_bytes(pid); }

TevRpcMessage big_call(tevrpc::TevId src, tevrpc::TevId dst, std::size_t bytes) {
  M::Call c;
  c.hdr.src_id = src;
  c.hdr.dst_id = dst;
  c.msg = {1, 3, 4};
  c.raw.assign(bytes, 'x');
  return c;
}

// Connections that announce a 16 MiB first message are closed after its
// header: nothing of it is kept.
TEST(RouterMemory, FirstMessageLargerThanAHandshakeIsNotRead) {
  support::TestRouter router("tcp", {}, {}, 10000ms, support::measured_memory_env());
  ASSERT_TRUE(router.ready());
  const std::size_t before = resident(router.pid());
  std::string header(16, '\0');
  const std::uint32_t size = 16 * kMiB;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  header[4] = 1;  // a Handshake
  const std::string payload = header + std::string(2 * kMiB, 'x');
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(std::make_unique<RawPeer>(router.port()));
    peers.back()->try_send_bytes(payload);
  }
  for (auto& p : peers) EXPECT_TRUE(p->closed_within(3000ms));
  EXPECT_LT(resident(router.pid()), before + 30 * kMiB);
  RawPeer fine(router.port());
  EXPECT_NE(fine.join(), 0u);
}

// Opens a WebSocket connection to the router (counted in `upgraded`), then
// writes `bytes` as one WebSocket message (counted in `written` once done).
net::awaitable<void> upgrade_and_write(std::unique_ptr<support::ByteLink>& link, std::uint16_t port,
                                       const std::string& bytes, int& upgraded, int& written) {
  link = co_await support::connect_link(support::Wire::Ws, {net::ip::address_v4::loopback(), port});
  ++upgraded;
  co_await link->write(bytes);
  ++written;
}

// Connections not yet admitted hold their first message only, also when the
// WebSocket message that carries it is as large as a message may be: with the
// cache frozen, admissions wait, and the rest of each WebSocket message stays
// in the connection (no sender's write of it ends) while the router's memory
// stays where it was.
TEST(RouterMemory, UnadmittedConnectionsReadNoMoreOfALargeFirstWebSocketMessage) {
  support::RedisServer redis;
  support::TestRouter router("ws", {}, {redis.host()}, 10000ms, support::measured_memory_env());
  ASSERT_TRUE(router.ready());
  TevRpcMessage hs = M::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}};
  hs.set_header_lengths();
  std::string bytes;
  ASSERT_TRUE(hs.write_to(bytes));
  TevRpcMessage call = big_call(0x00010001, 0x00010002, 15 * kMiB);  // more than the socket buffers take
  call.set_header_lengths();
  ASSERT_TRUE(call.write_to(bytes));
  const std::size_t before = resident(router.pid());
  redis.freeze();
  constexpr int kConnections = 12;
  net::io_context ioc;
  std::vector<std::unique_ptr<support::ByteLink>> links(kConnections);
  int upgraded = 0;
  int written = 0;
  int ended = 0;
  for (int i = 0; i < kConnections; ++i) {
    net::co_spawn(ioc, upgrade_and_write(links[i], router.port(), bytes, upgraded, written),
                  [&ended](std::exception_ptr) { ++ended; });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (upgraded < kConnections && std::chrono::steady_clock::now() < deadline) ioc.run_for(10ms);
  ASSERT_EQ(upgraded, kConnections);
  // A window in which a router that read on would have taken the messages.
  std::size_t peak = resident(router.pid());
  for (int i = 0; i < 50; ++i) {
    ioc.run_for(20ms);
    peak = std::max(peak, resident(router.pid()));
  }
  redis.resume();
  EXPECT_EQ(written, 0) << "a large first WebSocket message was read before admission";
  EXPECT_LT(peak, before + 16 * kMiB) << kConnections << " connections sent 15 MiB each before admission";
  for (auto& l : links) l->close();
  const auto closing = std::chrono::steady_clock::now() + 5s;
  while (ended < kConnections && std::chrono::steady_clock::now() < closing) ioc.run_for(10ms);
  EXPECT_EQ(ended, kConnections);
  EXPECT_TRUE(router.running());
}

// Peers that never read: the bytes one sender queues for them are charged
// to that sender, and stay within the bound: past it the sender is closed
// (the router then reads nothing more of it), while the peers that did not
// read keep what was queued for them.
TEST(RouterMemory, PeersThatNeverReadCannotHoldMoreThanTheQueueBound) {
  support::TestRouter router("tcp", {"--max-queued-bytes", std::to_string(16 * kMiB)}, {}, 10000ms,
                             support::measured_memory_env());
  ASSERT_TRUE(router.ready());
  RawPeer sender(router.port());
  ASSERT_NE(sender.join(), 0u);
  std::vector<std::unique_ptr<RawPeer>> sleepers;
  for (int i = 0; i < 10; ++i) {
    sleepers.push_back(std::make_unique<RawPeer>(router.port()));
    ASSERT_NE(sleepers.back()->join(), 0u);
  }
  const std::size_t before = resident(router.pid());
  std::size_t peak = before;
  bool sent_all = true;
  for (int round = 0; round < 20 && sent_all; ++round) {
    for (auto& s : sleepers) {
      TevRpcMessage m = big_call(sender.id, s->id, kMiB);
      m.set_header_lengths();
      std::string out;
      (void)m.write_to(out);
      if (!(sent_all = sender.try_send_bytes(out))) break;
    }
    peak = std::max(peak, resident(router.pid()));
  }
  // The router reads the sender in order until it closes it.
  EXPECT_TRUE(sender.closed_within(10000ms)) << (router.running() ? "the router still runs" : "the router ended");
  peak = std::max(peak, resident(router.pid()));
  EXPECT_LT(peak, before + 64 * kMiB) << "tried to queue 200 MiB";
  // A sleeper that reads now gets the first message queued for it.
  auto first = sleepers.front()->recv(10000ms);
  ASSERT_TRUE(first);
  EXPECT_NE(first->get_if<M::Call>(), nullptr);
}

// Peers that once moved a large message keep no large buffer afterwards.
TEST(RouterMemory, IdleConnectionsGiveTheirLargeBuffersBack) {
  support::TestRouter router("tcp", {}, {}, 10000ms, support::measured_memory_env());
  ASSERT_TRUE(router.ready());
  RawPeer reader(router.port());
  ASSERT_NE(reader.join(), 0u);
  std::vector<std::unique_ptr<RawPeer>> senders;
  for (int i = 0; i < 10; ++i) {
    senders.push_back(std::make_unique<RawPeer>(router.port()));
    ASSERT_NE(senders.back()->join(), 0u);
  }
  const std::size_t before = resident(router.pid());
  for (auto& s : senders) {
    s->send(big_call(s->id, reader.id, 8 * kMiB));
    auto got = reader.recv(10000ms);
    ASSERT_TRUE(got);
  }
  // What is left once the last write has ended and the reads are done.
  const auto bound = before + 30 * kMiB;
  EXPECT_TRUE(support::eventually([&] { return resident(router.pid()) < bound; }, 5000ms))
      << "10 connections moved 8 MiB each";
}

}  // namespace
