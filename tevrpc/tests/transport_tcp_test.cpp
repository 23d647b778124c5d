/*
 * Drives TCP transports over loopback and checks reading, writing, interception, connecting and
 * closing. A raw socket often stands at the far end, so that a test decides exactly which bytes
 * arrive and when, and sees exactly which leave. Outside the threaded test at the end, the
 * io_context advances only while the test thread runs or polls it, so a blocking call on the raw
 * socket must not depend on work the transport still has to do there. Reading tests run once for
 * an accepted transport and once for a connected one.
 */
#include "tevrpc/transport/tcp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "tevrpc/transport/listener.hpp"
#include "tevrpc/transport/transport.hpp"
#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using tevrpc::TevRpcError;
using tevrpc::TevRpcMessage;
using tevrpc::TevRpcTransportError;
using tevrpc::transport::MessageInterceptor;
using tevrpc::transport::TevRpcListenerBuilder;
using tevrpc::transport::TevRpcListenerIncoming;
using tevrpc::transport::TevRpcTransport;
using transport_test::call_id_of;
using transport_test::encode;
using transport_test::make_call;
using transport_test::run;

// A TCP listener on a free loopback port and a raw client socket connected to it.
struct TcpFixture {
  // Declared first and so destroyed last: the listener's side is bound to this context's executor
  // and must be gone before it.
  net::io_context ioc;
  std::optional<TevRpcListenerIncoming> incoming;
  tcp::endpoint local;

  // Port 0 lets the system pick a free port, so fixtures never clash with one another. Checks use
  // EXPECT because ASSERT returns from the function, which a constructor does not allow.
  explicit TcpFixture(tevrpc::transport::MessageInterceptorPtr interceptor = nullptr,
                      std::string_view url = "tcp://127.0.0.1:0") {
    auto b = TevRpcListenerBuilder::from_uri(url);
    EXPECT_TRUE(b.has_value());
    b->executor = ioc.get_executor();
    b->interceptor = std::move(interceptor);
    auto l = std::move(*b).build();
    EXPECT_TRUE(l.has_value()) << l.error().display();
    // Has to be read before incoming() consumes the listener; it holds the port the system chose
    // in place of 0.
    local = l->local_endpoint();
    incoming.emplace(std::move(*l).incoming());
  }

  // Accepts the connection of `client` and returns the server transport.
  TevRpcTransport accept(tcp::socket& client) {
    // This blocking connect finishes although no accept is under way: the listening socket's
    // backlog completes it in the kernel.
    client.connect(local);
    // Without this, small writes could be held back and merged, and the cuts made by the reading
    // tests would be lost.
    client.set_option(tcp::no_delay(true));
    // Accepting has two steps: next() hands out the pending connection, and wait() turns it into a
    // usable transport. Each result is an optional from run, empty if the operation did not
    // finish, around the operation's own result.
    auto pending = run(ioc, incoming->next());
    EXPECT_TRUE(pending && pending->has_value());
    auto t = run(ioc, std::move(pending->value().value()).wait());
    EXPECT_TRUE(t && t->has_value());
    return std::move(**t);
  }
};

// The end of a connection that a transport under test is: accepted by a
// listener (an idle stream waits without a read buffer) or connected to a
// server (it keeps its buffer and reads as soon as it waits).
enum class End { Accepted, Connected };

// A transport at `end` of a new loopback connection whose other end is the
// raw socket `raw`.
TevRpcTransport open_end(TcpFixture& f, End end, tcp::socket& raw) {
  if (end == End::Accepted) return f.accept(raw);
  // The fixture's listener plays no part at this end; only its context is used. The acceptor
  // listens as soon as it is constructed, so connect() can complete from the backlog before
  // accept(raw) is called.
  tcp::acceptor server(f.ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const auto port = server.local_endpoint().port();
  auto uri = tevrpc::transport::uri::TevRpcUri::parse(fmt::format("tcp://127.0.0.1:{}", port));
  auto client = run(f.ioc, TevRpcTransport::connect(*uri));
  EXPECT_TRUE(client && client->has_value());
  server.accept(raw);
  raw.set_option(tcp::no_delay(true));
  return std::move(**client);
}

// The parameter chooses which end open_end builds, so each TEST_P below has to hold for both
// buffering behaviours.
class TcpReading : public ::testing::TestWithParam<End> {};

INSTANTIATE_TEST_SUITE_P(Ends, TcpReading, ::testing::Values(End::Accepted, End::Connected),
                         [](const auto& info) { return info.param == End::Accepted ? "Accepted" : "Connected"; });

// Writes `parts` one after the other, letting the reader run between them.
net::awaitable<void> write_parts(tcp::socket& s, std::vector<std::string> parts) {
  // The parts are taken by value and live in the coroutine's frame, since callers start this
  // detached with temporaries. The socket is only referenced and must outlive the coroutine.
  for (auto& p : parts) {
    co_await net::async_write(s, net::buffer(p), net::use_awaitable);
    auto ex = co_await net::this_coro::executor;
    // Each post goes behind the handlers already queued, which gives the reader turns to consume
    // this part before the next one is written.
    for (int i = 0; i < 3; ++i) co_await net::post(ex, net::use_awaitable);
  }
}

using Item = tevrpc::TevRpcResult<std::optional<TevRpcMessage>>;

// Collects up to n items and stops early at an error or at the end of the stream. That last item
// is kept in the result, so callers check each item as well as the count.
net::awaitable<std::vector<Item>> read_n(tevrpc::transport::MessageStream& stream, std::size_t n) {
  std::vector<Item> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(co_await stream.next());
    if (!out.back() || !*out.back()) break;
  }
  co_return out;
}

TEST_P(TcpReading, YieldsMessagesSplitAtEveryByte) {
  std::string bytes = encode(make_call(1, "0123456789")) + encode(make_call(2, "abc"));
  // Both ends are included: at cut 0 and at the full length one part is empty and both messages
  // come in a single piece.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new connection for each cut, so that no buffer state left by the previous one can hide a
    // failure.
    TcpFixture f;
    tcp::socket client(f.ioc);
    auto server = open_end(f, GetParam(), client);
    auto stream = server.message_stream();
    // The writer shares the context with the reader, so the run() below advances both in turn.
    net::co_spawn(f.ioc, write_parts(client, {bytes.substr(0, cut), bytes.substr(cut)}), net::detached);
    auto got = run(f.ioc, read_n(*stream, 2));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    ASSERT_TRUE((*got)[0] && *(*got)[0]);
    ASSERT_TRUE((*got)[1] && *(*got)[1]);
    EXPECT_EQ((*got)[0]->value(), make_call(1, "0123456789"));
    EXPECT_EQ((*got)[1]->value(), make_call(2, "abc"));
  }
}

TEST_P(TcpReading, YieldsEachMessageOfOneWriteAndLongMessagesOverManyReads) {
  TcpFixture f;
  tcp::socket client(f.ioc);
  auto server = open_end(f, GetParam(), client);
  auto stream = server.message_stream();
  // Twenty thousand bytes in the middle message, with small ones on both sides: the reader has to
  // gather it over several reads and still find the message behind it.
  std::string big(20000, 'x');
  std::string bytes = encode(make_call(1, "a")) + encode(make_call(2, big)) + encode(make_call(3, ""));
  net::write(client, net::buffer(bytes));
  // Taking one message alone leaves the stream holding whatever it has read beyond it; the next
  // reads have to start from that remainder.
  auto first = run(f.ioc, stream->next());
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ(call_id_of(***first), 1u);
  auto rest = run(f.ioc, read_n(*stream, 2));
  ASSERT_TRUE(rest && rest->size() == 2);
  EXPECT_EQ((*rest)[0]->value(), make_call(2, big));
  EXPECT_EQ((*rest)[1]->value(), make_call(3, ""));
  EXPECT_FALSE(stream->ready());
}

TEST_P(TcpReading, YieldsAStreamOfMixedSizesArrivingInOddPieces) {
  // Small messages fill whole reads with a message cut at the end, large ones
  // need more than one read's room: the buffer moves, grows and is reused.
  // With a decode pool, the large ones (alone in the buffer or with others
  // behind them) are decoded there and still come in their order.
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "large messages decoded on a pool" : "all decoded by the reader");
    TcpFixture f;
    tcp::socket client(f.ioc);
    auto server = open_end(f, GetParam(), client);
    auto stream = server.message_stream();
    auto pool = std::make_shared<net::thread_pool>(2);
    // Set before anything is read, so that every message of this round falls under the same rule.
    if (pooled) stream->decode_large_on(pool, 4096);
    std::vector<TevRpcMessage> sent;
    std::string bytes;
    for (std::uint32_t i = 0; i < 400; ++i) {
      // Eight bodies are close to 300000 bytes (299993 at i = 7, then every fiftieth); the others
      // cycle below 5000. Some of those pass 4096 too, such as 4107 at i = 111, so pooled and
      // directly decoded messages are mixed closely and any overtaking would show.
      std::size_t len = i % 50 == 7 ? 300000 - i : (i * 37) % 5000;
      sent.push_back(make_call(i, std::string(len, static_cast<char>('a' + i % 26))));
      bytes += encode(sent.back());
    }
    std::vector<std::string> parts;
    // The step is unrelated to the message sizes, so the cuts fall at shifting places in headers
    // and bodies. A body near 300000 bytes spans at least five parts.
    for (std::size_t at = 0; at < bytes.size(); at += 70001) parts.push_back(bytes.substr(at, 70001));
    net::co_spawn(f.ioc, write_parts(client, std::move(parts)), net::detached);
    auto got = run(f.ioc, read_n(*stream, sent.size()), std::chrono::seconds(20));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_TRUE((*got)[i] && *(*got)[i]) << i;
      // Compared by position, so a message decoded out of turn fails here even if it arrives
      // whole.
      ASSERT_EQ((*got)[i]->value(), sent[i]) << i;
    }
    EXPECT_FALSE(stream->ready());
  }
}

TEST_P(TcpReading, PeerClosingEndsTheStream) {
  TcpFixture f;
  tcp::socket client(f.ioc);
  auto server = open_end(f, GetParam(), client);
  auto stream = server.message_stream();
  client.close();
  auto item = run(f.ioc, stream->next());
  // A peer that closes between messages gives a successful result holding no message; an error
  // would mean something else went wrong.
  ASSERT_TRUE(item && item->has_value());
  EXPECT_FALSE(item->value().has_value());
}

// A reader that stops between messages (its handler busy) takes, when it
// reads on, what its last read left buffered and what came meanwhile, then
// waits for more: nothing buffered is left unparsed, and a reader with
// nothing buffered always has a read under way.
TEST_P(TcpReading, AReaderThatPausesTakesWhatCameMeanwhileThenWaitsForMore) {
  TcpFixture f;
  tcp::socket client(f.ioc);
  auto server = open_end(f, GetParam(), client);
  auto stream = server.message_stream();
  const std::string third = encode(make_call(3, std::string(3000, 'c')));
  // One write carries two whole messages and the first 100 bytes of a third, so the read that
  // yields the first can leave both a complete message and a fragment in the buffer.
  net::write(client, net::buffer(encode(make_call(1, "a")) + encode(make_call(2, "b")) + third.substr(0, 100)));
  auto first = run(f.ioc, stream->next());
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ(call_id_of(***first), 1u);
  // Paused: the rest of the third message and a fourth arrive unread.
  net::write(client, net::buffer(third.substr(100) + encode(make_call(4, "d"))));
  auto rest = run(f.ioc, read_n(*stream, 3));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*rest)[i] && *(*rest)[i]) << i;
    // Message 1 is already taken, so positions 0, 1 and 2 hold ids 2, 3 and 4.
    EXPECT_EQ(call_id_of(*(*rest)[i].value()), i + 2);
  }
  EXPECT_FALSE(stream->ready());
  // Everything taken: the next read waits for the peer.
  for (std::uint32_t id = 5; id < 8; ++id) {
    // Repeated for three messages, because the stream has to go back to waiting after each one and
    // not only the first time.
    std::optional<Item> item;
    transport_test::spawn_into(f.ioc, stream->next(), item);
    // A context that has run out of work stays stopped, and poll() would then return without
    // running anything.
    f.ioc.restart();
    f.ioc.poll();
    // poll() runs only what is ready. With no bytes sent yet, an item here would be a false
    // message, end or error.
    EXPECT_FALSE(item.has_value()) << id;
    net::write(client, net::buffer(encode(make_call(id, "e"))));
    ASSERT_TRUE(transport_test::run_until(f.ioc, [&] { return item.has_value(); })) << id;
    ASSERT_TRUE(*item && **item) << id;
    EXPECT_EQ(call_id_of(***item), id);
  }
}

// Builds a bare 16-byte header: the size in bytes 0 to 3, lowest byte first, the type in byte 4,
// the rest zero. Size 16 gives 10 00 00 00 in hexadecimal, and 16 MiB + 1 gives 01 00 00 01.
std::string header_bytes(std::uint32_t size, std::uint8_t type) {
  std::string h(16, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  h[4] = static_cast<char>(type);
  return h;
}

// An empty text means that only the kind of the error is compared.
struct BadInputCase {
  std::string_view name;
  std::string bytes;
  TevRpcError::Kind kind;
  std::string_view text;
  bool closes;  // the transport closes the connection itself
};

TEST_P(TcpReading, FailsTheStreamOnBadInput) {
  // In each case the client sends nothing more and keeps its socket open, so the error has to come
  // from these bytes alone. The second case declares 8 bytes, less than a header, and sends just
  // those; the third declares one byte over 16 MiB and sends no body.
  const BadInputCase cases[] = {
      {"unknown kind", header_bytes(16, 30), TevRpcError::Kind::Internal, "Internal error: Msg type unknown - (30)",
       false},
      {"size below the header", header_bytes(8, 9).substr(0, 8), TevRpcError::Kind::Io, "failed to fill whole buffer",
       false},
      {"size above the limit", header_bytes(16 * 1024 * 1024 + 1, 21), TevRpcError::Kind::Proto, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpFixture f;
    tcp::socket client(f.ioc);
    auto server = open_end(f, GetParam(), client);
    auto stream = server.message_stream();
    net::write(client, net::buffer(c.bytes));
    auto item = run(f.ioc, stream->next());
    ASSERT_TRUE(item);
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(item->error().display(), c.text);
    }
    if (c.closes) {
      char byte;
      boost::system::error_code ec;
      client.read_some(net::buffer(&byte, 1), ec);
      // Either outcome shows the close: closing a socket that still has unread input can reset the
      // connection instead of ending it in order.
      EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    }
  }
}

TEST(TcpTransport, FlushWritesQueuedMessagesBackToBackAndCloseDropsThem) {
  TcpFixture f;
  tcp::socket client(f.ioc);
  auto server = f.accept(client);
  auto sink = server.message_sink();
  // A flush of an empty queue succeeds at once instead of waiting for a message.
  ASSERT_TRUE(run(f.ioc, sink->flush())->has_value());  // nothing queued
  ASSERT_TRUE(sink->send(make_call(1, "one")).has_value());
  ASSERT_TRUE(sink->send(make_call(2, "two")).has_value());
  ASSERT_TRUE(run(f.ioc, sink->flush())->has_value());
  std::string want = encode(make_call(1, "one")) + encode(make_call(2, "two"));
  std::string got(want.size(), '\0');
  net::read(client, net::buffer(got));
  EXPECT_EQ(got, want);

  // Queued but not flushed, so it exists only in the transport's queue when the sink closes.
  ASSERT_TRUE(sink->send(make_call(3, "never")).has_value());
  sink->close();
  // The sink keeps the connection alive as well, so it must go before dropping the server handle
  // can close the socket.
  sink.reset();
  { auto dropped = std::move(server); }  // the last handle: the connection closes
  char byte;
  boost::system::error_code ec;
  client.read_some(net::buffer(&byte, 1), ec);
  // Had message 3 been written, this read would return its first byte without an error.
  EXPECT_EQ(ec, net::error::eof);
}

// Takes incoming messages with an odd call id and outgoing ones with call id 7.
class OddTaker final : public MessageInterceptor {
 public:
  std::optional<TevRpcMessage> intercept_outgoing(TevRpcMessage m) override {
    if (call_id_of(m) == 7) return std::nullopt;
    return m;
  }
  std::optional<TevRpcMessage> intercept_incoming(TevRpcMessage m) override {
    if (call_id_of(m) % 2 == 1) return std::nullopt;
    return m;
  }
  // The interceptor has no state, so a new object does the work of a copy.
  std::unique_ptr<MessageInterceptor> box_clone() const override { return std::make_unique<OddTaker>(); }
};

TEST(TcpTransport, AFlushLargerThanTheSocketTakesLeavesWholeBeforeAnotherSinksMessage) {
  // The first flush cannot hand all its bytes to the socket at once; the
  // second sink's message must not land in the middle of the rest.
  TcpFixture f;
  tcp::socket client(f.ioc);
  auto server = f.accept(client);
  auto first = server.message_sink();
  auto second = server.clone().message_sink();
  // 32 MiB is far beyond what loopback socket buffers normally take at once, which forces the
  // first write to stop partway. The raw client only compares bytes, so the size limit of a
  // reading stream does not matter here.
  std::string big(32u << 20, 'b');
  ASSERT_TRUE(first->send(make_call(1, big)).has_value());
  // Both messages are queued before either flush starts, which fixes the expected order: the big
  // one, then the small one.
  ASSERT_TRUE(second->send(make_call(2, "small")).has_value());
  std::optional<tevrpc::TevRpcResult<void>> first_done, second_done;
  transport_test::spawn_into(f.ioc, first->flush(), first_done);
  transport_test::spawn_into(f.ioc, second->flush(), second_done);

  std::string want = encode(make_call(1, big)) + encode(make_call(2, "small"));
  std::string got(want.size(), '\0');
  std::size_t have = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reading and writing take turns on this one thread: poll() lets the transport fill the socket,
  // then the client empties it. A blocking read could wait for bytes that only the next poll()
  // would send.
  while (have < got.size() && std::chrono::steady_clock::now() < deadline) {
    f.ioc.restart();
    f.ioc.poll();
    boost::system::error_code ec;
    client.non_blocking(true);
    have += client.read_some(net::buffer(got.data() + have, got.size() - have), ec);
    // would_block just means nothing has arrived in this round; it adds zero to the count.
    ASSERT_TRUE(!ec || ec == net::error::would_block) << ec.message();
  }
  // The client may have the last byte before the flush coroutines have resumed, so the context
  // runs on until both report.
  ASSERT_TRUE(transport_test::run_until(f.ioc, [&] { return first_done && second_done; }))
      << first_done.has_value() << second_done.has_value() << " " << have;
  EXPECT_TRUE(first_done->has_value());
  EXPECT_TRUE(second_done->has_value());
  ASSERT_EQ(have, want.size());
  // Compared as a bool so that a mismatch does not print 32 MiB of text.
  EXPECT_TRUE(got == want);
}

TEST(TcpTransport, AcceptedTransportsPassMessagesThroughTheListenersInterceptor) {
  TcpFixture f(std::make_unique<OddTaker>());
  tcp::socket client(f.ioc);
  auto server = f.accept(client);
  auto stream = server.message_stream();
  std::string bytes = encode(make_call(1, "")) + encode(make_call(2, "")) + encode(make_call(3, "")) +
                      encode(make_call(4, ""));
  net::write(client, net::buffer(bytes));
  // Four messages arrive, but 1 and 3 are taken on the way in, so two reads yield 2 and 4.
  auto got = run(f.ioc, read_n(*stream, 2));
  ASSERT_TRUE(got && got->size() == 2);
  EXPECT_EQ(call_id_of((*got)[0]->value()), 2u);
  EXPECT_EQ(call_id_of((*got)[1]->value()), 4u);

  auto sink = server.message_sink();
  // Succeeds although nothing will reach the peer: a message the interceptor takes counts as sent.
  ASSERT_TRUE(sink->send(make_call(7, "taken")).has_value());
  ASSERT_TRUE(sink->send(make_call(8, "sent")).has_value());
  ASSERT_TRUE(run(f.ioc, sink->flush())->has_value());
  std::string want = encode(make_call(8, "sent"));
  std::string out(want.size(), '\0');
  net::read(client, net::buffer(out));
  // Message 7 was sent first, so if it had leaked onto the wire its bytes would stand at the front
  // and differ from those of 8.
  EXPECT_EQ(out, want);
}

TEST(TcpTransport, AStreamReadsOnWhenTheInterceptorTakesEveryBufferedMessage) {
  // 3 arrives with 2 and stays buffered; the interceptor takes it, so the
  // next message must come from a later read, not end the stream.
  TcpFixture f(std::make_unique<OddTaker>());
  tcp::socket client(f.ioc);
  auto server = f.accept(client);
  auto stream = server.message_stream();
  std::string first = encode(make_call(2, "")) + encode(make_call(3, ""));
  net::write(client, net::buffer(first));
  auto got = run(f.ioc, read_n(*stream, 1));
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(call_id_of((*got)[0]->value()), 2u);
  std::string later = encode(make_call(4, ""));
  net::write(client, net::buffer(later));
  // A stream that took the swallowed message 3 for the end of its input would return an empty item
  // here.
  got = run(f.ioc, read_n(*stream, 1));
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(call_id_of((*got)[0]->value()), 4u);
}

TEST(TcpTransport, ConnectExchangesMessagesWithAnAcceptedTransport) {
  TcpFixture f;
  auto uri = tevrpc::transport::uri::TevRpcUri::parse(fmt::format("tcp://127.0.0.1:{}", f.local.port()));
  ASSERT_TRUE(uri.has_value());
  // Completes before the server side calls next(), again through the backlog.
  auto client = run(f.ioc, TevRpcTransport::connect(*uri));
  ASSERT_TRUE(client && client->has_value());
  auto pending = run(f.ioc, f.incoming->next());
  auto server = run(f.ioc, std::move(pending->value().value()).wait());
  ASSERT_TRUE(server && server->has_value());
  EXPECT_EQ((*client)->remote_addr(), f.local);
  // The client's own port is picked by the system, so only the presence of an address is checked.
  ASSERT_TRUE((*server)->remote_addr().has_value());

  auto sink = (*client)->message_sink();
  auto stream = (**server).message_stream();
  ASSERT_TRUE(sink->send(make_call(5, "hello")).has_value());
  ASSERT_TRUE(run(f.ioc, sink->flush())->has_value());
  auto item = run(f.ioc, stream->next());
  ASSERT_TRUE(item && *item && **item);
  EXPECT_EQ(***item, make_call(5, "hello"));
}

struct ConnectErrorCase {
  std::string_view name;
  std::string url;
  std::string_view display;
};

TEST(TevRpcTransport, ConnectRefusesBadUrls) {
  // A port that nothing listens on: bind one and close it.
  net::io_context ioc;
  // The system hands out a port that is free at this moment; closing the acceptor leaves it with
  // no listener, so a connection to it is refused.
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto closed_port = a.local_endpoint().port();
  a.close();
  const ConnectErrorCase cases[] = {
      {"no scheme", "127.0.0.1:1", "Invalid url: No scheme provided"},
      {"upper-case scheme", "TCP://127.0.0.1:1", "Invalid url: Bad scheme provided"},
      {"tls scheme", "tls://127.0.0.1:1", "Invalid url: Bad scheme provided"},
      {"nothing to resolve", "tcp://user@", "Invalid url: Unable to resolve hostname"},
      {"closed port", fmt::format("tcp://127.0.0.1:{}", closed_port), "Unable to connect"},
      {"websocket to closed port", fmt::format("ws://127.0.0.1:{}", closed_port), "Unable to connect"},
      {"websocket to ipv6 only", "ws://[::1]:1/", "Unable to connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(c.url);
    // Parsing accepts every one of these, even without a scheme; the refusal has to come from
    // connect().
    ASSERT_TRUE(uri.has_value());
    auto r = run(ioc, TevRpcTransport::connect(*uri));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().display(), c.display);
  }
}

}  // namespace

namespace {

TEST(TcpTransport, FlushToAPeerThatStopsReadingTimesOutAndTheQueueIsBounded) {
  net::io_context ioc;
  auto b = TevRpcListenerBuilder::from_uri("tcp://127.0.0.1:0");
  b->executor = ioc.get_executor();
  // The fixture has no way to set time-outs, so this test builds its own listener. The short limit
  // keeps the wait for the stalled write brief.
  b->timeouts.write = std::chrono::milliseconds(100);
  auto l = std::move(*b).build();
  ASSERT_TRUE(l.has_value());
  tcp::socket client(ioc);  // never reads
  client.connect(l->local_endpoint());
  auto incoming = std::move(*l).incoming();
  auto pending = run(ioc, incoming.next());
  auto server = run(ioc, std::move(pending->value().value()).wait());
  ASSERT_TRUE(server && server->has_value());
  auto sink = (*server)->message_sink();

  std::string mib(1 << 20, 'z');
  std::size_t queued = 0;
  tevrpc::TevRpcResult<void> r;
  while ((r = sink->send(make_call(1, mib))).has_value()) ++queued;
  // Each message counts its body plus 24 bytes, and only whole messages fit, hence the integer
  // division. With a limit of 64 MiB, for example, 63 messages of 1048600 bytes would fit and not
  // 64.
  EXPECT_EQ(queued, tevrpc::transport::kMaxPendingBytes / (mib.size() + 24));
  EXPECT_NE(r.error().display().find("outgoing queue full"), std::string::npos) << r.error().display();
  // The router tells a full queue (the message lost, the connection usable) by its kind.
  ASSERT_EQ(r.error().kind(), tevrpc::TevRpcError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind, tevrpc::IoError::Kind::QueueFull);

  // The refused send left the queue usable, so this flush starts writing. The kernel buffers fill,
  // the client takes nothing, and the write time-out ends the flush.
  auto flushed = run(ioc, sink->flush());
  ASSERT_TRUE(flushed && !flushed->has_value());
  EXPECT_EQ(flushed->error().display(), "write timed out after 100ms");
}

// Messages whose write failed are not delivered: a later flush (such as that
// of another task that queued one of them) must not report success.
TEST(TcpTransport, FlushAfterAFailedWriteStillReportsTheFailure) {
  TcpFixture f;
  tcp::socket client(f.ioc);
  auto server = f.accept(client);
  auto sink = server.message_sink();
  server.close();
  // Sending only queues, so it succeeds even on a closed connection; the failure appears at the
  // flush.
  ASSERT_TRUE(sink->send(make_call(1, "lost")).has_value());
  // The second round queues nothing new. It must still fail, unlike a flush of an empty queue on a
  // healthy connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto flushed = run(f.ioc, sink->flush());
    ASSERT_TRUE(flushed);
    EXPECT_FALSE(flushed->has_value());
  }
}

}  // namespace

namespace {

TEST_P(TcpReading, CloseEndsAPendingReadOfAQuietPeer) {
  TcpFixture f;
  tcp::socket client(f.ioc);
  auto server = open_end(f, GetParam(), client);
  auto stream = server.message_stream();
  std::optional<Item> item;
  transport_test::spawn_into(f.ioc, stream->next(), item);
  // Closing through a clone must reach the stream obtained from the other handle, because both
  // stand for one connection.
  server.clone().close();
  ASSERT_TRUE(transport_test::run_until(f.ioc, [&] { return item.has_value(); }));
  // A close from this side surfaces as an error, whereas a close by the peer ends the stream
  // without one.
  EXPECT_FALSE(item->has_value());
}

}  // namespace

namespace {

// Tags each message with its sender and numbers them from 0, so the reader can check every
// sender's order separately. The sink is shared by reference and must outlive all senders. Checks
// use EXPECT because ASSERT contains a plain return, which a coroutine cannot have.
net::awaitable<void> tcp_sender(tevrpc::transport::MessageSink& sink, std::uint32_t sender, int count) {
  for (int i = 0; i < count; ++i) {
    auto m = make_call(static_cast<std::uint32_t>(i), "payload");
    m.hdr().src_id = sender;
    EXPECT_TRUE(sink.send(std::move(m)).has_value());
    // Flushing only at 0, 3, 6 and so on leaves messages queued while other senders flush, so one
    // sender's flush may carry another's messages.
    if (i % 3 == 0) {
      EXPECT_TRUE((co_await sink.flush()).has_value());
    }
  }
  // With 300 messages the last flush in the loop is at 297; this one covers 298 and 299.
  EXPECT_TRUE((co_await sink.flush()).has_value());
}

net::awaitable<void> tcp_reader(tevrpc::transport::MessageStream& stream, int total,
                                std::map<std::uint32_t, std::vector<std::uint32_t>>& seen) {
  for (int i = 0; i < total; ++i) {
    auto item = co_await stream.next();
    if (!item || !*item) {
      ADD_FAILURE() << "stream ended after " << i << " messages";
      co_return;
    }
    // Only this one coroutine writes to the map, and the test reads it after joining the threads,
    // so it needs no lock.
    seen[(*item)->hdr().src_id].push_back(call_id_of(**item));
  }
}

TEST(TcpTransport, SendsAndFlushesFromManyThreadsDeliverEveryMessageOnceInOrder) {
  TcpFixture f;
  auto uri = tevrpc::transport::uri::TevRpcUri::parse(fmt::format("tcp://127.0.0.1:{}", f.local.port()));
  auto client = run(f.ioc, TevRpcTransport::connect(*uri));
  ASSERT_TRUE(client && client->has_value());
  auto pending = run(f.ioc, f.incoming->next());
  auto server = run(f.ioc, std::move(pending->value().value()).wait());
  ASSERT_TRUE(server && server->has_value());
  auto sink = (*server)->message_sink();
  auto stream = (*client)->message_stream();

  constexpr int kSenders = 4, kEach = 300;
  std::map<std::uint32_t, std::vector<std::uint32_t>> seen;
  for (std::uint32_t s = 1; s <= kSenders; ++s) {
    // Each sender has a strand of its own, so the four can truly run at the same time on different
    // threads.
    net::co_spawn(net::make_strand(f.ioc), tcp_sender(*sink, s, kEach), net::detached);
  }
  net::co_spawn(net::make_strand(f.ioc), tcp_reader(*stream, kSenders * kEach, seen), net::detached);
  // The earlier run() calls may have left the context stopped. restart() must come before the
  // threads start, as it may not be called while another thread is running the context.
  f.ioc.restart();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { f.ioc.run_for(std::chrono::seconds(20)); });
  for (auto& t : threads) t.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders));
  for (auto& [sender, ids] : seen) {
    SCOPED_TRACE(sender);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kEach));
    // An exact match of 0 to 299 rules out loss, duplicates and reordering within a sender; how
    // the senders interleave is left open.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(ids[i], static_cast<std::uint32_t>(i));
  }
}

}  // namespace
