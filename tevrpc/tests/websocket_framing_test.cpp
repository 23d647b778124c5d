/*
 * Tests the WebSocket transport over real loopback TCP connections, from framing and limits to
 * close handling, time-outs and the upgrade request. One side is the transport under test; the
 * other is a second transport, a raw Beast stream or a bare socket, so a test can send bytes that
 * a proper peer would not. Both sides share one io_context and one thread: a blocking call stalls
 * the transport, so the peer's work is either spawned as a coroutine before the transport is run
 * or small enough for the socket's buffers. Failures are checked by their display text, in places
 * also by the log lines they leave.
 */
#include "tevrpc/transport/websocket.hpp"

#include <array>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/shares.hpp"
#include "tevrpc/transport/listener.hpp"
#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using tevrpc::TevRpcError;
using tevrpc::TevRpcMessage;
using tevrpc::transport::TevRpcListenerIncoming;
using tevrpc::transport::TevRpcTransport;
using transport_test::encode;
using transport_test::make_call;
using transport_test::run;

using Item = tevrpc::TevRpcResult<std::optional<TevRpcMessage>>;

// A "ws" listener on a free loopback port.
struct WsFixture {
  // Declared first so that it is destroyed last: the listener below has its sockets on it.
  net::io_context ioc;
  std::optional<TevRpcListenerIncoming> incoming;
  tcp::endpoint local;

  // The helper listener lives only in this constructor; its incoming stream and the endpoint it
  // was bound to are moved or copied out before it goes.
  explicit WsFixture(tevrpc::transport::Timeouts timeouts = {}) {
    transport_test::WsListener l(ioc, timeouts);
    incoming = std::move(l.incoming);
    local = l.local;
  }

  // Accepting takes two steps: next() yields a connection whose handshake is still to be done, and
  // wait() does it. The checks here cover only that both steps finished; a failed handshake comes
  // back in the returned result, which is what the listener tests look at.
  tevrpc::TevRpcResult<TevRpcTransport> accept_pending() {
    auto pending = run(ioc, incoming->next());
    EXPECT_TRUE(pending && pending->has_value() && pending->value().has_value());
    auto t = run(ioc, std::move(pending->value().value()).wait());
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }

  // A raw WebSocket client (the test drives its frames) and the server transport.
  TevRpcTransport accept(websocket::stream<tcp::socket>& client) {
    // The blocking connect returns before anyone accepts, because the kernel completes it from the
    // listen backlog. The upgrade cannot block like that: the server's half runs on this same
    // thread, so the client's half is spawned and both advance inside accept_pending().
    client.next_layer().connect(local);
    net::co_spawn(ioc, handshake(client), net::detached);
    auto t = accept_pending();
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }

  // Our own client connected to the listener, and the server transport.
  struct Pair {
    TevRpcTransport client;
    TevRpcTransport server;
  };
  std::optional<Pair> connect_client(std::string_view path) {
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(fmt::format("ws://127.0.0.1:{}{}", local.port(), path));
    EXPECT_TRUE(uri.has_value());
    std::optional<tevrpc::TevRpcResult<TevRpcTransport>> client;
    // The client's connect is spawned, not run to its end, since it needs the server's answer.
    // Driving accept_pending() moves both along, and the client may still have the answer to read
    // afterwards, hence the run_until below. The EXPECTs do not stop the function, so a failure on
    // either side is returned as nullopt.
    transport_test::spawn_into(ioc, TevRpcTransport::connect(*uri), client);
    auto server = accept_pending();
    EXPECT_TRUE(transport_test::run_until(ioc, [&] { return client.has_value(); }));
    if (!server || !client || !client->has_value()) return std::nullopt;
    return Pair{std::move(**client), std::move(*server)};
  }

  static net::awaitable<void> handshake(websocket::stream<tcp::socket>& client) {
    co_await client.async_handshake("127.0.0.1", "/any/path", net::use_awaitable);
  }
};

// A raw WebSocket client connected to a listener, and the server's stream.
struct WsRawPair {
  // Members are initialised in the order they are declared, and each needs the ones before it: the
  // client uses the fixture's io_context, `server` performs the handshake with that client, and
  // `stream` comes from the finished server. Reordering them would use an object before it exists.
  explicit WsRawPair(tevrpc::transport::Timeouts timeouts = {}) : f(timeouts) {}
  WsFixture f;
  websocket::stream<tcp::socket> client{f.ioc};
  TevRpcTransport server = f.accept(client);
  tevrpc::transport::MessageStreamPtr stream = server.message_stream();
};

net::awaitable<void> ws_close(websocket::stream<tcp::socket>& client) {
  // Sends a close frame and then waits for the peer's, so it must be spawned next to the server's
  // read, which produces the answer.
  co_await client.async_close(websocket::close_code::normal, net::use_awaitable);
}

// Reads up to n items and stops after the first error or end of stream, which is kept as the last
// entry. The result can therefore be shorter than n, so callers check its size before they index
// it.
net::awaitable<std::vector<Item>> ws_read_n(tevrpc::transport::MessageStream& stream, std::size_t n) {
  std::vector<Item> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(co_await stream.next());
    if (!out.back() || !*out.back()) break;
  }
  co_return out;
}

// What the client sends, one WebSocket message per entry.
struct WsFrame {
  bool text;
  std::string payload;
};

struct WsFramingCase {
  std::string_view name;
  std::vector<WsFrame> frames;
  std::vector<std::uint32_t> want_ids;        // messages yielded, in order
  std::optional<std::string_view> want_error;  // then this error
};

// Written while the server reads: a large frame need not fit in the socket's buffers.
net::awaitable<void> ws_write_frames(websocket::stream<tcp::socket>& client, std::vector<WsFrame> frames) {
  for (const auto& fr : frames) {
    // text(false) selects binary. The setting lasts until changed, so it is set again for each
    // message.
    client.text(fr.text);
    co_await client.async_write(net::buffer(fr.payload), net::use_awaitable);
  }
}

TEST(WebSocketTransport, CutsBinaryMessagesIntoTevRpcMessagesBySize) {
  std::string a = encode(make_call(1, "first"));
  // Large enough to be cut at offsets 3 and 2003 below, with more than 3900 bytes left for the
  // third piece.
  std::string b = encode(make_call(2, std::string(6000, 'b')));
  // More than one read's room, arriving in the client's masked pieces.
  std::string many;
  std::vector<std::uint32_t> many_ids;
  // Forty bodies of 4096 bytes make over 160 KiB. The fill letter follows the id (1 gives 'b', 26
  // gives 'a', 40 gives 'o'), so neighbouring messages differ.
  for (std::uint32_t id = 1; id <= 40; ++id) {
    many += encode(make_call(id, std::string(4096, static_cast<char>('a' + id % 26))));
    many_ids.push_back(id);
  }
  // The binary cases show that WebSocket boundaries mean nothing to the message cutter: one frame
  // may hold several messages, a message may span frames, and a frame may start with the tail of
  // one message and go on with the next. Text is refused even when its bytes would decode, but
  // messages received before it are still given out.
  const WsFramingCase cases[] = {
      {"forty 4 KiB messages in one frame", {{false, many}}, many_ids, std::nullopt},
      {"two messages in one frame", {{false, a + b}}, {1, 2}, std::nullopt},
      {"one message over three frames",
       {{false, b.substr(0, 3)}, {false, b.substr(3, 2000)}, {false, b.substr(2003)}},
       {2},
       std::nullopt},
      {"a short frame waits for more", {{false, a.substr(0, 4)}, {false, a.substr(4) + b}}, {1, 2}, std::nullopt},
      {"text holding a valid message", {{true, a}}, {}, "Protocol error: Received malformed data on socket"},
      {"text after a message", {{false, a}, {true, "hi"}}, {1}, "Protocol error: Received malformed data on socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsFixture f;
    websocket::stream<tcp::socket> client(f.ioc);
    auto server = f.accept(client);
    auto stream = server.message_stream();
    // The handler drops the writer's exception: in the text cases the server gives up on the
    // connection, and the test judges by what the stream yields.
    net::co_spawn(f.ioc, ws_write_frames(client, c.frames), [](std::exception_ptr) {});
    // One more item is asked for when an error is due. For "text after a message" that is two: the
    // message with id 1, then the error.
    auto got = run(f.ioc, ws_read_n(*stream, c.want_ids.size() + (c.want_error ? 1 : 0)));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.want_ids.size() + (c.want_error ? 1 : 0));
    for (std::size_t i = 0; i < c.want_ids.size(); ++i) {
      ASSERT_TRUE((*got)[i] && (*got)[i]->has_value());
      EXPECT_EQ(transport_test::call_id_of((*got)[i]->value()), c.want_ids[i]);
    }
    if (c.want_error) {
      ASSERT_FALSE(got->back().has_value());
      EXPECT_EQ(got->back().error().display(), *c.want_error);
    }
  }
}

// The rest of a WebSocket message under way is read before its messages go
// on; a failure met meanwhile comes after the messages already received.
TEST(WebSocketTransport, MessagesReceivedBeforeAFailureMidMessageComeFirst) {
  WsFixture f;
  websocket::stream<tcp::socket> client(f.ioc);
  auto server = f.accept(client);
  auto stream = server.message_stream();
  std::string b = encode(make_call(2, "second"));
  client.binary(true);
  // `false` leaves the WebSocket message open. This fragment holds all of the first message and 5
  // bytes of the second, so the reader has one message it could give out and one it must wait for.
  // The close frame spawned next may come between fragments, and ends that wait.
  client.write_some(false, net::buffer(encode(make_call(1, "first")) + b.substr(0, 5)));
  net::co_spawn(f.ioc, ws_close(client), [](std::exception_ptr) {});
  auto got = run(f.ioc, ws_read_n(*stream, 2));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  ASSERT_TRUE((*got)[0] && (*got)[0]->has_value());
  EXPECT_EQ((*got)[0]->value(), make_call(1, "first"));
  ASSERT_FALSE((*got)[1].has_value());
  EXPECT_EQ((*got)[1].error().display(), "Protocol error: Received malformed data on socket");
}

// A message larger than one read holds what arrived of it in the shared
// inbound budget while it arrives, and nothing once the stream has given it
// out (it is handled, no longer arriving), each time.
TEST(WebSocketTransport, AMessageGivenOutNoLongerHoldsTheInboundBudget) {
  WsRawPair p;
  // 64 MiB, far above the message of just over 1 MiB, so the budget itself does not stop the read.
  base::Shares budget(64u << 20);
  p.stream->share_inbound_budget(budget);
  const std::string big = encode(make_call(1, std::string(1 << 20, 'x')));
  // The second round shows that the budget is charged and released afresh, not only settled for
  // the first message.
  for (std::uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    net::co_spawn(p.f.ioc, ws_write_frames(p.client, {{false, big}}), [](std::exception_ptr) {});
    auto got = run(p.f.ioc, p.stream->next());
    ASSERT_TRUE(got && *got && got->value().has_value());
    EXPECT_EQ(transport_test::call_id_of(*got->value()), 1u);
    // `got` still owns the message here, so a total of zero means that handing it out released the
    // budget, not destroying it.
    EXPECT_EQ(budget.total(), 0u);
  }
}

TEST(WebSocketTransport, CloseFrameAndDroppedConnectionFailTheStream) {
  {
    WsFixture f;
    websocket::stream<tcp::socket> client(f.ioc);
    auto server = f.accept(client);
    auto stream = server.message_stream();
    // A proper close is still a failure for the stream, with the same text as malformed data. A
    // connection dropped without a close frame, as in the second block, reads as a reset instead.
    net::co_spawn(f.ioc, ws_close(client), net::detached);
    auto item = run(f.ioc, stream->next());
    ASSERT_TRUE(item && !item->has_value());
    EXPECT_EQ(item->error().display(), "Protocol error: Received malformed data on socket");
  }
  {
    WsFixture f;
    websocket::stream<tcp::socket> client(f.ioc);
    auto server = f.accept(client);
    auto stream = server.message_stream();
    // Capture starts after the handshake, so the single line expected below comes from the failed
    // read.
    transport_test::LogCapture logs;
    client.next_layer().shutdown(tcp::socket::shutdown_both);
    auto item = run(f.ioc, stream->next());
    ASSERT_TRUE(item && !item->has_value());
    EXPECT_EQ(item->error().display(), "Connection reset");
    EXPECT_EQ(logs.lines_with("tevrpc::transport::async::websocket error ws.read_message returned error: ").size(), 1u);
  }
}

TEST(WebSocketTransport, PeerThatGoesSilentAfterClosingDoesNotHoldTheStream) {
  // The peer writes these raw bytes and then keeps its TCP connection open
  // without sending or closing anything.
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view want;
  };
  // The lengths are spelled out because some literals contain NUL bytes: built without a length,
  // the first string would end after 2 bytes instead of 6.
  const Case cases[] = {
      {"close frame", std::string("\x88\x80\0\0\0\0", 6), "Protocol error: Received malformed data on socket"},
      {"unmasked frame", std::string("\x82\x01x", 3), "Connection reset"},
      {"reserved opcode", std::string("\x83\x80\0\0\0\0", 6), "Connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tevrpc::transport::Timeouts t;
    // Shortened so that a wait under this bound ends well within the 3 seconds given to run()
    // below; the peer itself never does anything to end it.
    t.ws_handshake = std::chrono::milliseconds(100);
    WsFixture f(t);
    websocket::stream<tcp::socket> client(f.ioc);
    auto server = f.accept(client);
    auto stream = server.message_stream();
    // Written to the TCP socket beneath the WebSocket stream, because Beast would mask and frame
    // the bytes itself and could not send a broken frame.
    net::write(client.next_layer(), net::buffer(c.bytes));
    auto item = run(f.ioc, stream->next(), std::chrono::seconds(3));
    ASSERT_TRUE(item && !item->has_value());
    EXPECT_EQ(item->error().display(), c.want);
  }
}

// While a stream's limit is lowered (a server waiting for a first message),
// the first message may share a WebSocket message of any size with others:
// it is taken, and nothing behind it is read until the limit is raised.
TEST(WebSocketTransport, LoweredLimitTakesOnlyTheFirstMessageOfAWebSocketMessage) {
  const std::string first = encode(make_call(1, "first"));
  // The first message has to fit the lowered limit of 64 on its own. Otherwise the limit would
  // refuse it, and the test would say nothing about what lies behind it.
  ASSERT_LE(first.size(), 64u);
  struct Case {
    std::string_view name;
    std::string behind;
    std::vector<std::uint32_t> want_ids;
  };
  // What follows the first message grows from a few bytes to over 256 KiB. In the two larger cases
  // it also holds a message well above the lowered limit, which must not make the first one fail.
  const Case cases[] = {
      {"a small message behind it", encode(make_call(2, "x")), {2}},
      {"more than 1 KiB behind it", encode(make_call(2, std::string(1440, 'r'))) + encode(make_call(3, "y")), {2, 3}},
      {"more than a read chunk behind it", encode(make_call(2, std::string(256 * 1024, 's'))), {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsRawPair p;
    auto& stream = p.stream;
    stream->limit_message_size(64);
    net::co_spawn(p.f.ioc, ws_write_frames(p.client, {{false, first + c.behind}}), [](std::exception_ptr) {});
    auto got = run(p.f.ioc, stream->next());
    ASSERT_TRUE(got && got->has_value()) << (got ? got->error().display() : "no result");
    ASSERT_TRUE(got->value());
    EXPECT_EQ(*got->value(), make_call(1, "first"));
    EXPECT_FALSE(stream->ready()) << "read behind the first message";
    // Raising the limit must bring out the rest of the same WebSocket message: the client sends
    // nothing new, so bytes dropped while the limit was low would show up here as missing ids.
    stream->limit_message_size(tevrpc::kMaxMessageSize);
    auto rest = run(p.f.ioc, ws_read_n(*stream, c.want_ids.size()));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), c.want_ids.size());
    for (std::size_t i = 0; i < c.want_ids.size(); ++i) {
      ASSERT_TRUE((*rest)[i] && (*rest)[i]->has_value());
      EXPECT_EQ(transport_test::call_id_of((*rest)[i]->value()), c.want_ids[i]);
    }
  }
}

// A close frame is answered with the code it carries, unless that is a code
// no close frame may carry (RFC 6455 7.4): then with 1002, protocol error.
struct CloseAnswerCase {
  std::string_view name;
  std::optional<std::uint16_t> code;  // none: an empty close frame
  std::uint16_t want;
};
// Used for both directions, since server and client follow the same rule. 4999 and 5000 sit on
// either side of the upper bound; 1016 lies below it and is refused all the same. An empty close
// frame is answered with 1000.
const CloseAnswerCase kCloseAnswerCases[] = {
    {"normal", 1000, 1000},
    {"highest private code", 4999, 4999},
    {"lowest undefined code", 5000, 1002},
    {"highest undefined code", 65535, 1002},
    {"reserved code", 1016, 1002},
    {"no code", std::nullopt, 1000},
};

// A close frame as `mask_key` masks it (none: unmasked, as a server sends it).
std::string close_frame(std::optional<std::uint16_t> code, std::optional<std::array<unsigned char, 4>> mask_key) {
  // The code goes out high byte first, then the payload is XORed with the key, byte by byte. Code
  // 1000 is 03 E8; with the key 1, 2, 3, 4 it becomes 02 EA, and the frame is 88 82 01 02 03 04 02
  // EA. The payload is at most 2 bytes, so the length fits in the second byte next to the mask
  // bit.
  std::string payload;
  if (code) payload = {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
  std::string frame{'\x88', static_cast<char>((mask_key ? 0x80 : 0) | payload.size())};
  if (mask_key) {
    frame.append(reinterpret_cast<const char*>(mask_key->data()), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>((*mask_key)[i % 4]);
  }
  return frame + payload;
}

TEST(WebSocketTransport, ServerAnswersCloseFramesWithTheirCodeOrProtocolError) {
  for (const auto& c : kCloseAnswerCases) {
    SCOPED_TRACE(c.name);
    tevrpc::transport::Timeouts t;
    t.ws_handshake = std::chrono::milliseconds(100);  // bounds the wait for the client to close after
    WsRawPair p(t);
    net::write(p.client.next_layer(), net::buffer(close_frame(c.code, std::array<unsigned char, 4>{1, 2, 3, 4})));
    auto item = run(p.f.ioc, p.stream->next(), std::chrono::seconds(3));
    ASSERT_TRUE(item && !item->has_value());
    std::array<unsigned char, 4> answer{};
    boost::system::error_code ec;
    // The io_context is not running during this blocking read, so the server must have written its
    // answer by the time next() reports the failure.
    net::read(p.client.next_layer(), net::buffer(answer), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer[0], 0x88);
    // A server's frames are unmasked: the second byte is the bare length 2 and the code follows
    // directly. For 1002 those bytes are 03 EA, and 3 * 256 + 234 gives 1002.
    EXPECT_EQ(answer[1], 2);
    EXPECT_EQ(answer[2] << 8 | answer[3], c.want);
  }
}

// A raw WebSocket server: accepts one connection, sends `frame` once the
// upgrade is done, then reads the 8 bytes of a masked close frame with a
// code (the client's answer) and closes.
net::awaitable<std::string> ws_close_and_read_answer(tcp::acceptor& a, std::string frame) {
  websocket::stream<tcp::socket> ws(co_await a.async_accept(net::use_awaitable));
  co_await ws.async_accept(net::use_awaitable);
  // Sent on the raw socket, as is the read below, so that Beast neither answers nor interprets the
  // close exchange under test.
  co_await net::async_write(ws.next_layer(), net::buffer(frame), net::use_awaitable);
  std::string answer(8, '\0');
  co_await net::async_read(ws.next_layer(), net::buffer(answer), net::use_awaitable);
  co_return answer;
}

TEST(WebSocketTransport, ClientAnswersCloseFramesWithTheirCodeOrProtocolError) {
  for (const auto& c : kCloseAnswerCases) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::optional<std::string> answer;
    // Already listening, so the connect below is queued even before this coroutine first runs. It
    // keeps a reference to `a`, which has to outlive it.
    transport_test::spawn_into(ioc, ws_close_and_read_answer(a, close_frame(c.code, std::nullopt)), answer);
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(fmt::format("ws://127.0.0.1:{}/", a.local_endpoint().port()));
    ASSERT_TRUE(uri.has_value());
    auto client = run(ioc, TevRpcTransport::connect(*uri));
    ASSERT_TRUE(client && client->has_value());
    auto stream = (*client)->message_stream();
    auto item = run(ioc, stream->next(), std::chrono::seconds(3));
    ASSERT_TRUE(item && !item->has_value());
    // The client's stream may fail before the server coroutine has read the answer, so the context
    // is run on until it has.
    ASSERT_TRUE(transport_test::run_until(ioc, [&] { return answer.has_value(); }));
    const auto* b = reinterpret_cast<const unsigned char*>(answer->data());
    EXPECT_EQ(b[0], 0x88);
    ASSERT_EQ(b[1], 0x82);  // masked, two bytes of payload
    // Bytes 2 to 5 are the client's mask key and 6 and 7 the masked code; XOR with the first two
    // key bytes restores it. The assertion on b[1] comes first because this layout holds only for
    // a masked frame with two bytes of payload.
    EXPECT_EQ((b[6] ^ b[2]) << 8 | (b[7] ^ b[3]), c.want);
  }
}

TEST(WebSocketTransport, FlushSendsEverythingQueuedAsOneBinaryMessage) {
  WsFixture f;
  websocket::stream<tcp::socket> client(f.ioc);
  auto server = f.accept(client);
  auto sink = server.message_sink();
  // send() only queues; nothing needs the io_context until flush().
  ASSERT_TRUE(sink->send(make_call(1, "one")).has_value());
  ASSERT_TRUE(sink->send(make_call(2, "two")).has_value());
  ASSERT_TRUE(run(f.ioc, sink->flush())->has_value());
  boost::beast::flat_buffer buf;
  // A blocking read is possible because the flush has finished. It returns one whole WebSocket
  // message, so had the two calls been sent separately, only the first would be in the buffer and
  // the comparison would fail.
  client.read(buf);
  EXPECT_TRUE(client.got_binary());
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), encode(make_call(1, "one")) + encode(make_call(2, "two")));
}

TEST(WebSocketTransport, ClientConnectsToListenerAndExchangesMessages) {
  WsFixture f;
  auto pair = f.connect_client("/rpc");
  ASSERT_TRUE(pair);
  auto* client = &pair->client;
  auto* server = &pair->server;
  EXPECT_EQ(client->kind(), TevRpcTransport::Kind::WebSocket);
  EXPECT_EQ(client->remote_addr(), f.local);

  auto client_sink = client->message_sink();
  auto server_stream = server->message_stream();
  ASSERT_TRUE(client_sink->send(make_call(9, "up")).has_value());
  ASSERT_TRUE(run(f.ioc, client_sink->flush())->has_value());
  auto up = run(f.ioc, server_stream->next());
  // Three layers: run() got a result, the result is no error, and it holds a message. That is why
  // the message itself is ***up.
  ASSERT_TRUE(up && *up && **up);
  EXPECT_EQ(***up, make_call(9, "up"));

  auto server_sink = server->message_sink();
  auto client_stream = client->message_stream();
  ASSERT_TRUE(server_sink->send(make_call(10, "down")).has_value());
  ASSERT_TRUE(run(f.ioc, server_sink->flush())->has_value());
  auto down = run(f.ioc, client_stream->next());
  ASSERT_TRUE(down && *down && **down);
  EXPECT_EQ(***down, make_call(10, "down"));
}

// What one flush queued may exceed what a receiver takes in one WebSocket
// message; the other side must still get every message.
TEST(WebSocketTransport, FlushLargerThanOneWebSocketMessageReachesTheOtherSide) {
  WsFixture f;
  auto pair = f.connect_client("/");
  ASSERT_TRUE(pair);
  auto sink = pair->server.message_sink();
  auto stream = pair->client.message_stream();
  // Each message stays within the limit by itself, while the three bodies together come to one and
  // a half times kMaxMessageSize.
  const std::size_t each = tevrpc::kMaxMessageSize / 2;  // three of them exceed one message's limit
  for (std::uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(sink->send(make_call(id, std::string(each, static_cast<char>('a' + id)))).has_value());
  }
  std::optional<tevrpc::TevRpcResult<void>> flushed;
  // The flush is spawned rather than run to its end: this much data need not fit in the socket's
  // buffers, so it can finish only while the client reads on the same thread.
  transport_test::spawn_into(f.ioc, sink->flush(), flushed);
  auto got = run(f.ioc, ws_read_n(*stream, 3));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const auto& item = (*got)[id - 1];
    ASSERT_TRUE(item.has_value()) << item.error().display();
    ASSERT_TRUE(item->has_value());
    // The bodies are filled with 'b', 'c' and 'd', so a piece that landed in the wrong message
    // would be noticed.
    EXPECT_EQ(**item, make_call(id, std::string(each, static_cast<char>('a' + id))));
  }
  // The last message can arrive before the sender sees its own write complete.
  ASSERT_TRUE(transport_test::run_until(f.ioc, [&] { return flushed.has_value(); }));
  EXPECT_TRUE(flushed->has_value());
}

// The write time-out bounds each write from its own start: a connection that
// stayed idle past it is not closed, and a write that the peer stops taking
// fails no sooner than the limit after it started, also when an earlier write
// started the wait.
TEST(WebSocketTransport, WriteTimeOutCountsFromEachWritesStartAndSparesIdleConnections) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const milliseconds limit(200);
  tevrpc::transport::Timeouts t;
  t.write = limit;
  WsFixture f(t);
  websocket::stream<tcp::socket> client(f.ioc);
  auto server = f.accept(client);
  auto sink = server.message_sink();
  // A failed ASSERT in here leaves only the lambda, not the test, and works because the lambda
  // returns nothing.
  auto send_and_read = [&](std::uint32_t id) {
    ASSERT_TRUE(sink->send(make_call(id, "small")).has_value());
    auto flushed = run(f.ioc, sink->flush());
    ASSERT_TRUE(flushed && flushed->has_value()) << flushed->error().display();
    boost::beast::flat_buffer buf;
    client.read(buf);
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), encode(make_call(id, "small")));
  };
  send_and_read(1);
  // An io_context that has stopped returns from run_for at once; without restart() the idle time
  // would not pass.
  f.ioc.restart();
  // 350 ms of idling against a limit of 200 ms: a timer left running by the first write would
  // close the connection here, and the second exchange would fail.
  f.ioc.run_for(limit + milliseconds(150));  // idle past the limit
  send_and_read(2);
  f.ioc.restart();
  // Half the limit passes after the second write. If the wait were still counted from that write,
  // the next one would fail after about 100 ms instead of 200.
  f.ioc.run_for(limit / 2);

  // The client reads no more.
  std::string mib(1 << 20, 'z');
  // Queues 1 MiB messages until the sink refuses another, so that the flush has more to write than
  // the peer's socket takes up unread.
  while (sink->send(make_call(3, mib)).has_value()) {
  }
  const auto start = Clock::now();
  auto flushed = run(f.ioc, sink->flush());
  const auto took = Clock::now() - start;
  ASSERT_TRUE(flushed && !flushed->has_value());
  EXPECT_EQ(flushed->error().display(), "write timed out after 200ms");
  // The 5 ms allow for timer and clock granularity; a wait inherited from the earlier write would
  // fall short by far more.
  EXPECT_GE(took, limit - milliseconds(5));
}

// `bytes` is the coroutine's own copy, but the socket is a reference and has to stay alive until
// the write ends.
net::awaitable<void> ws_send_raw(tcp::socket& s, std::string bytes) {
  co_await net::async_write(s, net::buffer(bytes), net::use_awaitable);
}

TEST(WebSocketListener, FailsHandshakesThatAreRefusedOrNeverCome) {
  tevrpc::transport::Timeouts t;
  t.ws_handshake = std::chrono::milliseconds(100);
  struct Case {
    std::string_view name;
    std::string request;  // empty: send nothing
    std::string_view want;
    std::string_view want_log;  // a trace line of the listener, if any
  };
  // Refused requests give the client-style text "Unable to connect" and leave their reason in the
  // log. The silent client's error names 5 seconds although the bound is 100 ms, so the text says
  // nothing about the time really waited.
  const Case cases[] = {
      {"not GET",
       "POST / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "Unable to connect", "websocket_listener trace ERROR : Handshake failed with "},
      {"no key", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "Unable to connect", "websocket_listener trace ERROR : Handshake failed with "},
      {"silent client", "", "Protocol error: Tls handshake timed out after 5 sec", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_test::LogCapture logs;
    WsFixture f(t);
    tcp::socket raw(f.ioc);
    raw.connect(f.local);
    if (!c.request.empty()) net::co_spawn(f.ioc, ws_send_raw(raw, c.request), net::detached);
    // The listener still yields the connection; the refusal or time-out appears only in the result
    // of its handshake.
    auto r = f.accept_pending();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.want);
    if (!c.want_log.empty()) {
      EXPECT_EQ(logs.lines_with(c.want_log).size(), 1u);
    }
  }
}

TEST(WebSocketTransport, ClientGivesUpOnAServerThatNeverAnswersTheUpgrade) {
  net::io_context ioc;
  tcp::acceptor silent(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  // `held` keeps the accepted connection open, so the client meets silence and not a closed
  // socket. Only the time-out can end its wait.
  tcp::socket held(ioc);
  silent.async_accept(held, [](boost::system::error_code) {});
  auto uri = tevrpc::transport::uri::TevRpcUri::parse(fmt::format("ws://127.0.0.1:{}/", silent.local_endpoint().port()));
  ASSERT_TRUE(uri.has_value());
  tevrpc::transport::ConnectOptions opts;
  opts.timeouts.ws_handshake = std::chrono::milliseconds(100);
  transport_test::LogCapture logs;
  auto r = run(ioc, TevRpcTransport::connect(*uri, opts));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().display(), "Unable to connect");
  // The expiry text names 10 seconds whatever the bound.
  EXPECT_FALSE(
      logs.lines_with("websocket trace ERROR : Proto(\"Tls handshake timed out after 10 sec\")").empty());
}

// Reads one upgrade request's head on `a`, then closes the connection unanswered.
net::awaitable<std::string> ws_upgrade_head(tcp::acceptor& a) {
  auto s = co_await a.async_accept(net::use_awaitable);
  std::string head;
  // The read may take in bytes past the blank line, but it completes only once the blank line is
  // there, so the caller can count on finding a line end in the head.
  co_await net::async_read_until(s, net::dynamic_buffer(head), "\r\n\r\n", net::use_awaitable);
  co_return head;
}

TEST(WebSocketTransport, ClientAsksForTheUrlsPathAndQueryAtItsHostAndPort) {
  struct Case {
    std::string_view suffix;  // after "ws://127.0.0.1:<port>"
    std::string_view request_line;
  };
  // Path and query are passed on as written, with %20 left encoded. A missing path becomes "/",
  // also when the URL goes straight to its query, because the request target has to begin with a
  // slash.
  const Case cases[] = {
      {"", "GET / HTTP/1.1"},
      {"/rpc", "GET /rpc HTTP/1.1"},
      {"/rpc?a=b&c=%20d", "GET /rpc?a=b&c=%20d HTTP/1.1"},
      {"?x=1", "GET /?x=1 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    std::optional<std::string> head;
    transport_test::spawn_into(ioc, ws_upgrade_head(a), head);
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(fmt::format("ws://127.0.0.1:{}{}", port, c.suffix));
    ASSERT_TRUE(uri.has_value());
    transport_test::LogCapture logs;
    auto r = run(ioc, TevRpcTransport::connect(*uri));
    ASSERT_TRUE(r && !r->has_value());  // the server never upgrades
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->substr(0, head->find("\r\n")), c.request_line);
    // The line ends on both sides make this match the whole header line, so a Host without the
    // port would fail.
    EXPECT_NE(head->find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", port)), std::string::npos) << *head;
  }
}

TEST(WebSocketTransport, ConnectRefusesUrlsAtTheCall) {
  net::io_context ioc;
  struct Case {
    std::string_view url;
    std::string_view want;
  };
  // These URLs pass the parser, so it is connect() that has to refuse them. A port that is no
  // number and one above 65535 give the same error, while a foreign scheme is named in its own.
  const Case cases[] = {
      {"ws://10.0.0.1:notaport/", "Internal error: Bad server url"},
      {"ws://10.0.0.1:99999/", "Internal error: Bad server url"},
      {"http://127.0.0.1:1/", "Invalid url: Unknown scheme Some(\"http\")"},
      {"ws://[::1]:4491/", "Unable to connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(c.url);
    ASSERT_TRUE(uri.has_value());
    // Calls the WebSocket transport directly and not TevRpcTransport::connect, so the scheme error
    // comes from this transport's own check.
    auto r = run(ioc, tevrpc::transport::async::websocket::WebSocketTransport::connect(*uri));
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error().display(), c.want);
  }
}

}  // namespace
