// Streams that share one inbound budget (MessageStream::share_inbound_budget)
// over real loopback connections, each from a source address of the test's
// choosing: what arrived of a message is held, never what its header only
// announces, and past the budget the source holding the most gives way at
// its connection that progressed least.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/shares.hpp"
#include "tevrpc/transport/listener.hpp"
#include "tevrpc/transport/transport.hpp"
#include "transport/frame_buffer.hpp"
#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Item = tevrpc::TevRpcResult<std::optional<tevrpc::TevRpcMessage>>;
using tevrpc::transport::detail::FrameBuffer;
using transport_test::call_id_of;
using transport_test::encode;
using transport_test::make_call;
using transport_test::run;
using transport_test::run_until;

// A TCP listener on loopback whose accepted streams share `budget`.
struct BudgetFixture {
  explicit BudgetFixture(std::uint64_t capacity) : budget(capacity) {
    auto b = tevrpc::transport::TevRpcListenerBuilder::from_uri("tcp://127.0.0.1:0");
    EXPECT_TRUE(b.has_value());
    b->executor = ioc.get_executor();
    auto l = std::move(*b).build();
    EXPECT_TRUE(l.has_value());
    local = l->local_endpoint();
    incoming.emplace(std::move(*l).incoming());
  }

  // A client from `source` and the server's stream of its connection.
  struct Conn {
    std::unique_ptr<tcp::socket> client;
    std::optional<tevrpc::transport::TevRpcTransport> server;
    tevrpc::transport::MessageStreamPtr stream;
    std::optional<Item> got;  // what the stream's pending next() yielded
  };
  std::unique_ptr<Conn> open(const std::string& source) {
    auto c = std::make_unique<Conn>();
    c->client = std::make_unique<tcp::socket>(ioc);
    c->client->open(tcp::v4());
    c->client->bind({net::ip::make_address(source), 0});
    c->client->connect(local);
    auto pending = run(ioc, incoming->next());
    EXPECT_TRUE(pending && pending->has_value() && pending->value().has_value());
    auto t = run(ioc, std::move(pending->value().value()).wait());
    EXPECT_TRUE(t && t->has_value());
    c->server.emplace(std::move(**t));
    c->stream = c->server->message_stream();
    c->stream->share_inbound_budget(budget);
    return c;
  }
  // Starts the stream's next(); its outcome lands in c.got.
  void read(Conn& c) { transport_test::spawn_into(ioc, c.stream->next(), c.got); }
  // Writes `bytes` from the client (while the server reads) and runs both
  // until `done` and the write is over.
  template <class Pred>
  bool write_until(Conn& c, std::string bytes, Pred done) {
    auto data = std::make_shared<std::string>(std::move(bytes));
    bool written = false;
    net::async_write(*c.client, net::buffer(*data),
                     [data, &written](boost::system::error_code, std::size_t) { written = true; });
    return run_until(ioc, [&] { return written && done(); });
  }

  net::io_context ioc;
  std::optional<tevrpc::transport::TevRpcListenerIncoming> incoming;
  tcp::endpoint local;
  base::Shares budget;
};

// A header that announces 16 MiB holds only the bytes that came with it and
// the room its next read is offered (a read chunk, or as much again as
// arrived, up to a read slice), never what it announces; what arrives after
// it is held as it comes, and nothing once the stream has given the message
// out.
TEST(InboundBudget, WhatArrivedIsHeldNeverWhatAHeaderAnnounces) {
  BudgetFixture f(64u << 20);
  auto c = f.open("127.0.0.2");
  const std::string big = encode(make_call(7, std::string((16u << 20) - 64, 'x')));
  f.read(*c);
  constexpr std::size_t kHeadHeld = 100 + FrameBuffer::kMinReadChunk;
  ASSERT_TRUE(f.write_until(*c, big.substr(0, 100), [&] { return f.budget.total() == kHeadHeld; }));
  // (What arrived and its room grow together: the total is this once all of it is in.)
  constexpr std::size_t kHeld = 300'100 + FrameBuffer::kMaxReadSlice;
  ASSERT_TRUE(f.write_until(*c, big.substr(100, 300'000), [&] { return f.budget.total() == kHeld; }));
  EXPECT_EQ(f.budget.held_by(base::Source::parse("127.0.0.2")), kHeld);
  ASSERT_TRUE(f.write_until(*c, big.substr(300'100), [&] { return c->got.has_value(); }));
  ASSERT_TRUE(*c->got && c->got->value().has_value());
  EXPECT_EQ(call_id_of(*c->got->value()), 7u);
  EXPECT_EQ(f.budget.total(), 0u);
}

// A message smaller than one read holds what arrived of it as a large one
// does (with the room its next read is offered: up to a read chunk in all):
// thousands of them would hold as much.
TEST(InboundBudget, EveryByteOfAnUnfinishedMessageIsHeldWhateverItsSize) {
  BudgetFixture f(64u << 20);
  auto c = f.open("127.0.0.2");
  const std::string small = encode(make_call(5, std::string(6'000, 's')));
  f.read(*c);
  constexpr std::size_t kHeld = 5'000 + (FrameBuffer::kMinReadChunk - 5'000);
  ASSERT_TRUE(f.write_until(*c, small.substr(0, 5'000), [&] { return f.budget.total() == kHeld; }));
  ASSERT_TRUE(f.write_until(*c, small.substr(5'000), [&] { return c->got.has_value(); }));
  ASSERT_TRUE(*c->got && c->got->value().has_value());
  EXPECT_EQ(call_id_of(*c->got->value()), 5u);
  EXPECT_EQ(f.budget.total(), 0u);
}

// Many connections of one source each with a message just short of a read
// chunk: past the budget, they give way one by one, and what stays held is
// within it. Each holds what arrived and the room for the rest of its
// message (the read that may bring it is under way).
TEST(InboundBudget, ManySmallUnfinishedMessagesStayWithinTheBudget) {
  constexpr std::uint64_t kCapacity = 1u << 20;
  BudgetFixture f(kCapacity);
  const std::string whole = encode(make_call(9, std::string(65'536 - 32, 'p')));
  const std::string part = whole.substr(0, 60'000);
  std::vector<std::unique_ptr<BudgetFixture::Conn>> conns;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(f.open("127.0.0.2"));
    f.read(*conns.back());
    ASSERT_TRUE(f.write_until(*conns.back(), part, [&] {
      return f.budget.held_by(base::Source::parse("127.0.0.2")) >= 60'000 || conns.back()->got.has_value();
    }));
  }
  ASSERT_TRUE(run_until(f.ioc, [&] {
    int failed = 0;
    for (auto& c : conns) failed += c->got.has_value() && !*c->got;
    return failed >= 40 - static_cast<int>(kCapacity / whole.size());
  }));
  int failed = 0;
  for (auto& c : conns) failed += c->got.has_value() && !*c->got;
  std::uint64_t held_by_open = 0;
  for (auto& c : conns) {
    if (!c->got.has_value()) held_by_open += whole.size();
  }
  EXPECT_LE(held_by_open, kCapacity);
  EXPECT_EQ(failed, 40 - static_cast<int>(kCapacity / whole.size()));
}

// A message that stopped arriving while the stream asks for more ends when
// its owner ends the holds without progress (Shares::give_way_below): the
// stream fails and gives its hold back. While the stream's reader is busy
// with a message it took, the next one's bytes held meanwhile are firm:
// its peer holds nothing up.
TEST(InboundBudget, AMessageThatStopsArrivingEndsButNotWhileItsReaderIsBusy) {
  BudgetFixture f(64u << 20);
  auto c = f.open("127.0.0.2");
  const std::string first = encode(make_call(1, "first"));
  const std::string second = encode(make_call(2, std::string(200'000, 'x')));
  f.read(*c);
  // The first message whole and 1,000 bytes of the second, at once.
  ASSERT_TRUE(f.write_until(*c, first + second.substr(0, 1000), [&] { return c->got.has_value(); }));
  ASSERT_TRUE(*c->got && c->got->value().has_value());
  EXPECT_EQ(call_id_of(*c->got->value()), 1u);
  EXPECT_EQ(f.budget.total(), 1000u);
  EXPECT_EQ(f.budget.give_way_below(base::Shares::now_standing() + 1), 0u) << "its reader is busy";
  // The stream asks for more, and nothing comes.
  c->got.reset();
  f.read(*c);
  std::size_t ended = 0;
  ASSERT_TRUE(run_until(f.ioc, [&] {
    ended += f.budget.give_way_below(base::Shares::now_standing() + 1);
    return ended == 1;
  }));
  ASSERT_TRUE(run_until(f.ioc, [&] { return c->got.has_value(); }));
  ASSERT_FALSE(*c->got);
  EXPECT_THAT(c->got->error().display(),
              ::testing::HasSubstr(fmt::format("1000 bytes of a message of {} under way given up", second.size())));
  c->stream.reset();
  EXPECT_EQ(f.budget.total(), 0u);
}

// Two connections of one source have begun messages, 1 MiB of 2 each (the
// first progressed earlier), and a connection of another source sends a
// whole message of 2 MiB past the budget of 3.5: the source holding the
// most gives way at its connection that progressed least. The others'
// messages arrive whole.
TEST(InboundBudget, PastTheBudgetTheSourceHoldingTheMostGivesWayAtItsLeastProgressed) {
  constexpr std::size_t kMiB = 1u << 20;
  BudgetFixture f(3 * kMiB + kMiB / 2);
  const std::string a_msg = encode(make_call(1, std::string(2 * kMiB, 'a')));
  const std::string b_msg = encode(make_call(2, std::string(2 * kMiB, 'b')));
  const std::string h_msg = encode(make_call(3, std::string(2 * kMiB, 'h')));
  auto a = f.open("127.0.0.2");
  auto b = f.open("127.0.0.2");
  auto h = f.open("127.0.0.3");
  for (auto* c : {a.get(), b.get(), h.get()}) f.read(*c);
  // Each holds what arrived and the room its next read is offered (a read slice).
  constexpr std::size_t kHeld = kMiB + FrameBuffer::kMaxReadSlice;
  ASSERT_TRUE(f.write_until(*a, a_msg.substr(0, kMiB), [&] { return f.budget.total() == kHeld; }));
  // B's progress comes later than A's by the clock the standings read.
  const auto a_progress = base::Shares::now_standing();
  while (base::Shares::now_standing() == a_progress) std::this_thread::yield();
  ASSERT_TRUE(f.write_until(*b, b_msg.substr(0, kMiB), [&] { return f.budget.total() == 2 * kHeld; }));
  ASSERT_TRUE(f.write_until(*h, h_msg, [&] { return h->got.has_value() && a->got.has_value(); }));
  ASSERT_TRUE(*h->got && h->got->value().has_value());
  EXPECT_EQ(call_id_of(*h->got->value()), 3u);
  EXPECT_FALSE(*a->got) << "the connection that progressed least gives way";
  EXPECT_FALSE(b->got.has_value());
  ASSERT_TRUE(f.write_until(*b, b_msg.substr(kMiB), [&] { return b->got.has_value(); }));
  ASSERT_TRUE(*b->got && b->got->value().has_value());
  EXPECT_EQ(call_id_of(*b->got->value()), 2u);
}

// While a holder that gave way still holds its bytes (its connection is on
// its way out) and the budget's total is past the capacity, a stream reads
// nothing more: the budget bounds what is in memory, not only what is
// counted. It reads on once those bytes are let go, or ends if it is itself
// made to give way while it waits.
TEST(InboundBudget, WhileBytesOfAHolderThatGaveWayAreStillHeldAStreamWaitsToRead) {
  enum class End { TheirBytesAreLetGo, TheWaitingStreamGivesWay };
  for (const End end : {End::TheirBytesAreLetGo, End::TheWaitingStreamGivesWay}) {
    SCOPED_TRACE(static_cast<int>(end));
    constexpr std::uint64_t kCapacity = 4u << 20;
    BudgetFixture f(kCapacity);
    auto c = f.open("127.0.0.2");
    // Larger than one read takes: the stream comes back for more.
    const std::string msg = encode(make_call(4, std::string(2u << 20, 'w')));
    f.read(*c);
    // 1,000 bytes of the message arrive and are held, with the room of the
    // read that asks for more.
    constexpr std::size_t kHeld = 1000 + FrameBuffer::kMinReadChunk;
    ASSERT_TRUE(f.write_until(*c, msg.substr(0, 1000), [&] { return f.budget.total() == kHeld; }));
    // Another source's holder goes past the capacity, is chosen to give way,
    // and goes on holding its bytes (its connection on its way out).
    auto gone = f.budget.join(base::Source::parse("127.0.0.9"));
    (void)gone->add(kCapacity);
    ASSERT_TRUE(gone->gave_way());
    // The rest of the message comes: the read under way takes a part of it,
    // then the stream waits, the rest left in the sockets.
    auto rest = std::make_shared<std::string>(msg.substr(1000));
    net::async_write(*c->client, net::buffer(*rest), [rest](boost::system::error_code, std::size_t) {});
    ASSERT_TRUE(run_until(f.ioc, [&] { return f.budget.total() > kCapacity + kHeld; }));
    f.ioc.run_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(c->got.has_value()) << "read on while the bytes of one that gave way were held";
    const std::uint64_t held = f.budget.held_by(base::Source::parse("127.0.0.2"));
    EXPECT_LT(held, msg.size());
    if (end == End::TheirBytesAreLetGo) {
      gone.reset();
      ASSERT_TRUE(run_until(f.ioc, [&] { return c->got.has_value(); }));
      ASSERT_TRUE(*c->got && c->got->value().has_value());
      EXPECT_EQ(call_id_of(*c->got->value()), 4u);
    } else {
      EXPECT_EQ(f.budget.give_way_below(base::Shares::now_standing() + 1), 1u);
      ASSERT_TRUE(run_until(f.ioc, [&] { return c->got.has_value(); }));
      ASSERT_FALSE(*c->got);
      EXPECT_THAT(c->got->error().display(), ::testing::HasSubstr("given up for the inbound budget"));
      // What it held is let go at once, before its stream goes.
      EXPECT_EQ(f.budget.held_by(base::Source::parse("127.0.0.2")), 0u);
    }
  }
}

}  // namespace
