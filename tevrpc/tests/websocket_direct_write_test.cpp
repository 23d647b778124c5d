// A plain server WebSocket connection writes what a flush queued directly from
// the flushing thread, as a whole binary message in one frame, beside the
// frames the WebSocket layer writes on the connection's strand (pings, pongs,
// close frames, messages flushed there). Against a raw client that parses
// every frame itself: each must be well formed and whole, and every message
// must arrive once, in order. The other way, the server reads on through the
// messages that came in together, and through frames of every shape cut
// anywhere: each message reaches its stream once, whole and in order.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/raw_peer.hpp"
#include "tevrpc/transport/listener.hpp"
#include "tevrpc/transport/transport.hpp"
#include "transport_test_util.hpp"

// A namespace of its own: the unity build joins this file with the other tests.
namespace ws_direct_write_test {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using tevrpc::TevRpcResult;
using tevrpc::transport::TevRpcTransport;
using transport_test::make_call;

using transport_test::kUpgrade;

// A frame from the client: `opcode`, FIN unless `fin` is false, masked.
std::string client_frame(unsigned opcode, std::string_view payload, bool fin = true) {
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f{static_cast<char>((fin ? 0x80 : 0) | opcode)};
  const std::uint64_t len = payload.size();
  if (len < 126) {
    f += static_cast<char>(0x80 | len);
  } else if (len <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>((len >> shift) & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((len >> shift) & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// What the client reads from the server, cut into frames as it arrives. A
// frame that breaks the protocol fails the test: reserved bits, a mask, an
// unknown or text opcode, a length not in its shortest form, a fragmented or
// long control frame, a continuation outside a message or a new message
// inside one, anything after the close frame, or message bytes that do not
// cut into whole tevrpc messages.
class ServerFrames {
 public:
  void feed(std::string_view bytes) {
    in_.append(bytes);
    while (next_frame()) {
    }
  }

  std::vector<std::uint32_t> ids;  // call ids of the messages received, in order
  // For each of them, the payload bytes received when it was whole (a
  // message is taken once the frame that ends it came, as a client that
  // takes each frame's payload as one piece has it).
  std::vector<std::uint64_t> whole_at;
  std::vector<std::string> pongs;  // the payloads of the pongs received, in order
  int pings = 0;
  std::optional<std::uint16_t> close_code;  // once the close frame came
  bool broken = false;

 private:
  bool next_frame() {
    if (broken || in_.size() < 2) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    std::size_t head = 2;
    std::uint64_t len = p[1] & 0x7F;
    if (len == 126) {
      head = 4;
      if (in_.size() < head) return false;
      len = std::uint64_t{p[2]} << 8 | p[3];
      check(len >= 126, "16-bit length of a short frame");
    } else if (len == 127) {
      head = 10;
      if (in_.size() < head) return false;
      len = 0;
      for (std::size_t i = 2; i < 10; ++i) len = len << 8 | p[i];
      check(len > 0xFFFF && len >> 63 == 0, "64-bit length not in its shortest form");
    }
    if (in_.size() < head + len) return false;
    const bool fin = (p[0] & 0x80) != 0;
    const unsigned opcode = p[0] & 0x0F;
    check((p[0] & 0x70) == 0, "reserved bits set");
    check((p[1] & 0x80) == 0, "masked frame from the server");
    check(!close_code, "a frame after the close frame");
    std::string payload = in_.substr(head, len);
    in_.erase(0, head + len);
    if (opcode >= 8) {
      check(fin && len <= 125, "fragmented or long control frame");
      if (opcode == 8) {
        check(len >= 2, "close frame without a code");
        close_code = len >= 2 ? static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                           static_cast<unsigned char>(payload[1]))
                              : 0;
      } else if (opcode == 9) {
        ++pings;
      } else {
        check(opcode == 10, "unknown control opcode");
        pongs.push_back(payload);
      }
      return !broken;
    }
    check(opcode == 2 || opcode == 0, "not a binary frame");
    check((opcode == 0) == open_, opcode == 0 ? "continuation outside a message" : "a message inside a message");
    open_ = !fin;
    messages_ += payload;
    payload_in_ += payload.size();
    take_messages();
    return !broken;
  }

  // The whole messages received so far; a message may span binary messages.
  void take_messages() {
    try {
      while (std::size_t n = support::whole_message_len(messages_)) {
        ids.push_back(support::load_le32(messages_.data() + support::kCallIdAt));
        whole_at.push_back(payload_in_);
        messages_.erase(0, n);
      }
    } catch (const std::exception& e) {
      check(false, e.what());
    }
  }

  void check(bool ok, std::string_view what) {
    if (ok || broken) return;
    broken = true;
    ADD_FAILURE() << "malformed frame: " << what;
  }

  std::string in_;        // not yet a whole frame
  std::string messages_;  // message bytes not yet a whole message
  std::uint64_t payload_in_ = 0;  // payload bytes of the data frames received
  bool open_ = false;     // a binary message was begun and not ended
};

// A server WebSocket connection of a listener on `ioc` and the raw client
// socket at its other end, upgraded. The client side is used blocking, each
// read bounded by a time-out.
struct DirectPair {
  net::io_context ioc;
  tcp::socket client{ioc};
  std::optional<TevRpcTransport> server;
  std::string leftover;  // what came after the upgrade's answer in its read

  // `early`: bytes the client sends right behind its upgrade request, before
  // the answer.
  explicit DirectPair(tevrpc::transport::Timeouts timeouts, int receive_buffer = 0, std::string_view early = {}) {
    transport_test::WsListener l(ioc, timeouts);
    auto& incoming = *l.incoming;
    client.open(tcp::v4());
    if (receive_buffer > 0) client.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    client.connect(l.local);
    const timeval limit{10, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    net::write(client, net::buffer(std::string(kUpgrade) + std::string(early)));
    auto pending = transport_test::run(ioc, incoming.next());
    EXPECT_TRUE(pending && pending->has_value() && pending->value().has_value());
    auto t = transport_test::run(ioc, std::move(pending->value().value()).wait());
    EXPECT_TRUE(t && t->has_value());
    server.emplace(std::move(**t));
    std::string head;
    const std::size_t n = net::read_until(client, net::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_NE(head.find(" 101 "), std::string::npos);
    leftover = head.substr(n);
    ioc.restart();
  }

  void send(std::string_view bytes) { net::write(client, net::buffer(bytes)); }
  // The client stops: the server's writes under way fail rather than wait.
  void stop_client() {
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // One read of what the server sent into `frames`; false at the end of the
  // connection, or when nothing came within the time-out (a failure).
  bool read_into(ServerFrames& frames) {
    std::array<char, 64 * 1024> buf;
    const ssize_t n = ::recv(client.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) ADD_FAILURE() << "no bytes from the server within the time-out";
    if (n <= 0) return false;
    frames.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    return !frames.broken;
  }
};

// Runs `ioc` on `threads` threads until destroyed (the keep-alive schedule
// keeps a context busy: it is stopped, not left to run out of work).
class Runners {
 public:
  Runners(net::io_context& ioc, int threads) : ioc_(ioc), work_(net::make_work_guard(ioc)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runners() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  net::io_context& ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Reads the server's stream until it ends, so that the server answers what
// the client sends (pings, the close frame).
net::awaitable<void> read_to_end(tevrpc::transport::MessageStream& stream) {
  for (;;) {
    auto item = co_await stream.next();
    if (!item || !item->has_value()) co_return;
  }
}

// The server flushes many messages from a thread of its own, directly where
// the socket takes them (often in part: the rest goes on the strand), while
// two threads run its connection, which sends keep-alive pings and answers
// the client's pings; then the client closes.
TEST(WebSocketDirectWrite, FramesStayWholeBesidePingsPongsAndTheClose) {
  tevrpc::transport::Timeouts t;
  t.keep_alive_base = std::chrono::milliseconds(2);
  t.ws_handshake = std::chrono::seconds(2);  // bounds the wait for the client's end after the close
  // A small receive buffer: many direct writes are taken in part.
  DirectPair p(t, 16 * 1024);
  auto sink = p.server->message_sink();
  auto stream = p.server->message_stream();
  net::co_spawn(p.ioc, read_to_end(*stream), net::detached);
  Runners runners(p.ioc, 2);

  // Sizes with each form of the frame's length (7, 16 and 64 bits).
  constexpr std::uint32_t kMessages = 600;
  auto payload_of = [](std::uint32_t id) { return std::string(id % 3 == 0 ? 70000 : id % 3 == 1 ? 20 : 300, 'm'); };
  std::atomic<bool> sent_all{false};
  std::thread sender_thread([&] {
    for (std::uint32_t id = 1; id <= kMessages; ++id) {
      ASSERT_TRUE(sink->send(make_call(id, payload_of(id))).has_value());
      if (sink->try_flush()) continue;
      auto flushed = net::co_spawn(p.ioc, sink->flush(), net::use_future).get();
      ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
    }
    sent_all = true;
  });

  ServerFrames frames;
  frames.feed(p.leftover);
  int pings_sent = 0;
  for (int reads = 0; frames.ids.size() < kMessages || frames.pings == 0; ++reads) {
    if (reads % 3 == 0 && pings_sent < 100) p.send(client_frame(9, "ping " + std::to_string(++pings_sent)));
    if (!p.read_into(frames)) break;
  }
  if (frames.ids.size() < kMessages) p.stop_client();
  sender_thread.join();
  ASSERT_EQ(frames.ids.size(), kMessages);
  EXPECT_TRUE(sent_all);
  p.send(client_frame(8, std::string("\x03\xE8", 2)));  // close, 1000
  while (!frames.close_code && p.read_into(frames)) {
  }
  ASSERT_EQ(frames.close_code, 1000);
  // Once the close frame went, nothing is written directly.
  ASSERT_TRUE(sink->send(make_call(kMessages + 1, "late")).has_value());
  EXPECT_FALSE(sink->try_flush());
  while (p.read_into(frames)) {
  }

  EXPECT_FALSE(frames.broken);
  for (std::uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(frames.ids[i], i + 1) << "at " << i;
  ASSERT_EQ(frames.pongs.size(), static_cast<std::size_t>(pings_sent));
  for (int i = 0; i < pings_sent; ++i) EXPECT_EQ(frames.pongs[i], "ping " + std::to_string(i + 1));
  EXPECT_GT(frames.pings, 0);
}

// What one read of the server's stream gave: the call ids of the message
// next() waited for and of those already buffered behind it. ended: the
// stream ended (or failed) instead.
struct StreamRead {
  std::vector<std::uint32_t> ids;
  bool ended = false;
};

net::awaitable<StreamRead> next_read(tevrpc::transport::MessageStream& stream) {
  StreamRead r;
  do {
    auto item = co_await stream.next();
    if (!item || !item->has_value()) {
      r.ended = true;
      co_return r;
    }
    r.ids.push_back(transport_test::call_id_of(**item));
  } while (stream.ready());
  co_return r;
}

// Reads of `stream` until `count` messages came or it ended.
net::awaitable<StreamRead> read_messages(tevrpc::transport::MessageStream& stream, std::size_t count) {
  StreamRead all;
  while (all.ids.size() < count && !all.ended) {
    auto r = co_await next_read(stream);
    all.ids.insert(all.ids.end(), r.ids.begin(), r.ids.end());
    all.ended = r.ended;
  }
  co_return all;
}

// Runs `op` on `ioc`, which threads of a Runners run; fails the test when it
// has not ended within a bound no run comes near.
template <class T>
std::optional<T> await_on(net::io_context& ioc, net::awaitable<T> op) {
  auto f = net::co_spawn(ioc, std::move(op), net::use_future);
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the server's stream did not answer";
    return std::nullopt;
  }
  return f.get();
}

// A call of `id` as the client sends it, as one binary message.
std::string call_frame(std::uint32_t id, std::size_t payload = 20) {
  return client_frame(2, transport_test::encode(make_call(id, std::string(payload, 'c'))));
}

std::vector<std::uint32_t> ids_from(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// The payload of a call whose encoded form is `size` bytes long.
std::string payload_for(std::size_t size) {
  return std::string(size - transport_test::encode(make_call(0, "")).size(), 'b');
}

// The most a direct write takes (a flush larger than that goes on the
// strand, in frames of that size).
constexpr std::size_t kPart = 256 * 1024;

// A direct write that the socket takes only part of (the client, with a small
// receive buffer, does not read) leaves the rest of its frame owed. A pong the
// server owes the client meanwhile goes after that rest, whether it writes
// the rest itself or a flush on the strand is writing it; so do the messages
// flushed after it.
TEST(WebSocketDirectWrite, APartialDirectWriteEndsItsFrameBeforeAnyOtherFrame) {
  struct Case {
    std::string_view name;
    bool flush_first;  // a flush on the strand writes the rest before the ping comes
  };
  const Case cases[] = {{"the pong writes the rest", false}, {"the pong waits for the flush writing the rest", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectPair p({}, 16 * 1024);
    auto sink = p.server->message_sink();
    auto stream = p.server->message_stream();
    net::co_spawn(p.ioc, read_to_end(*stream), net::detached);
    p.ioc.poll();  // the read waits

    // Messages of a direct write's most, each written directly, until the
    // socket is full: it takes the last one in part (or, when the one before
    // filled it to the brim, none of it: that one goes on the strand).
    std::uint32_t last = 0;
    bool taken = true;
    while (taken && last < 1024) {
      ASSERT_TRUE(sink->send(make_call(++last, payload_for(kPart))).has_value());
      taken = sink->try_flush();
    }
    ASSERT_FALSE(taken) << "the socket took 256 MiB";
    std::future<TevRpcResult<void>> first;
    if (c.flush_first) {
      first = net::co_spawn(p.ioc, sink->flush(), net::use_future);
      p.ioc.poll();  // the flush writes the rest, and waits for the client
    }
    p.send(client_frame(9, "owed"));
    p.ioc.poll();  // the pong waits for the rest (or writes it)
    ASSERT_TRUE(sink->send(make_call(last + 1, "after")).has_value());
    ASSERT_TRUE(sink->send(make_call(last + 2, "last")).has_value());
    auto second = net::co_spawn(p.ioc, sink->flush(), net::use_future);

    Runners runner(p.ioc, 1);
    ServerFrames frames;
    frames.feed(p.leftover);
    while ((frames.ids.size() < last + 2 || frames.pongs.empty()) && p.read_into(frames)) {
    }
    p.stop_client();
    if (c.flush_first) {
      auto r = first.get();
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    auto r = second.get();
    EXPECT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(frames.broken);
    EXPECT_EQ(frames.ids, ids_from(1, last + 2));
    EXPECT_EQ(frames.pongs, std::vector<std::string>{"owed"});
  }
}

// A receiver that pauses while a backlog is queued for it, then reads, gets
// every message whole and in order, each once the frames that carry it came
// (to a client that takes a frame's payload as one piece, a backlog in one
// frame comes only once all of it came: a reader that waits a while for its
// next message takes the connection for stalled), and the connection stays
// open both ways.
TEST(WebSocketDirectWrite, AReceiverThatPausesGetsEachMessageOfItsBacklogInTime) {
  DirectPair p({}, 16 * 1024);
  auto sink = p.server->message_sink();
  auto stream = p.server->message_stream();
  Runners runner(p.ioc, 1);

  // While the client does not read: one message at once, then a backlog of
  // 2 MiB that a single flush takes.
  std::vector<std::size_t> sizes{transport_test::encode(make_call(1, "first")).size()};
  ASSERT_TRUE(sink->send(make_call(1, "first")).has_value());
  ASSERT_TRUE(sink->try_flush());
  constexpr std::uint32_t kLast = 33;
  for (std::uint32_t id = 2; id <= kLast; ++id) {
    sizes.push_back(64 * 1024);
    ASSERT_TRUE(sink->send(make_call(id, payload_for(sizes.back()))).has_value());
  }
  auto flushed = sink->try_flush() ? std::future<TevRpcResult<void>>() : net::co_spawn(p.ioc, sink->flush(), net::use_future);

  ServerFrames frames;
  frames.feed(p.leftover);
  while (frames.ids.size() < kLast && p.read_into(frames)) {
  }
  if (flushed.valid()) {
    auto r = flushed.get();
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  EXPECT_FALSE(frames.broken);
  ASSERT_EQ(frames.ids, ids_from(1, kLast));
  // Each message is whole before much more than it came: at most what a
  // frame of the strand carries beyond it (a part), never the backlog.
  std::uint64_t through = 0;
  for (std::uint32_t i = 0; i < kLast; ++i) {
    through += sizes[i];
    ASSERT_LE(frames.whole_at[i], through + kPart) << "message " << i + 1;
  }

  // Both ways open: a message from the client reaches the stream, and one
  // more goes to the client.
  p.send(call_frame(100));
  auto r = await_on(p.ioc, next_read(*stream));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ended);
  EXPECT_EQ(r->ids, std::vector<std::uint32_t>{100});
  ASSERT_TRUE(sink->send(make_call(101, "again")).has_value());
  if (!sink->try_flush()) {
    auto again = await_on(p.ioc, sink->flush());
    ASSERT_TRUE(again && again->has_value());
  }
  while (frames.ids.size() < kLast + 1 && p.read_into(frames)) {
  }
  EXPECT_FALSE(frames.broken);
  EXPECT_EQ(frames.ids.back(), 101u);
}


// Small messages a client sent at once, before the server reads: those that
// came in whole are read together (the stream holds them behind the first),
// also beyond what the WebSocket layer read ahead, as far as a ping, which
// the server answers before it reads on, or a close frame, after which
// nothing is read.
TEST(WebSocketReadBurst, MessagesThatCameTogetherAreReadTogether) {
  struct Case {
    std::string_view name;
    std::string between;  // a frame between the 5th and the 6th message
    std::vector<std::vector<std::uint32_t>> reads;
    bool closes;
    std::size_t payload = 20;
  };
  const Case cases[] = {
      {"ten messages", "", {ids_from(1, 10)}, false},
      {"ten messages of 16-bit lengths, 2 KiB in all", "", {ids_from(1, 10)}, false, 170},
      {"a ping among them", client_frame(9, "among"), {ids_from(1, 5), ids_from(6, 10)}, false},
      {"an unasked pong among them", client_frame(10, "unasked"), {ids_from(1, 10)}, false},
      {"a close among them", client_frame(8, std::string("\x03\xE8", 2)), {ids_from(1, 5)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tevrpc::transport::Timeouts t;
    t.ws_handshake = std::chrono::seconds(2);  // bounds the wait for the client's end after the close
    DirectPair p(t);
    auto stream = p.server->message_stream();
    std::string burst;
    for (std::uint32_t id = 1; id <= 10; ++id) {
      burst += call_frame(id, c.payload);
      if (id == 5) burst += c.between;
    }
    // (Well within a read chunk of the stream, and a socket's receive buffer.)
    ASSERT_LT(burst.size(), 4096u);
    p.send(burst);
    Runners runner(p.ioc, 1);

    for (const auto& expected : c.reads) {
      auto r = await_on(p.ioc, next_read(*stream));
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->ended);
      EXPECT_EQ(r->ids, expected);
    }
    ServerFrames frames;
    frames.feed(p.leftover);
    if (c.closes) {
      auto end = net::co_spawn(p.ioc, next_read(*stream), net::use_future);
      while (!frames.close_code && p.read_into(frames)) {
      }
      EXPECT_EQ(frames.close_code, 1000);
      p.stop_client();
      ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto r = end.get();
      EXPECT_TRUE(r.ended);
      EXPECT_TRUE(r.ids.empty());
    } else if (!c.between.empty() && c.between[0] == static_cast<char>(0x89)) {
      while (frames.pongs.empty() && p.read_into(frames)) {
      }
      EXPECT_EQ(frames.pongs, std::vector<std::string>{"among"});
    }
    EXPECT_FALSE(frames.broken);
  }
}

// Frames of every shape, in pieces of a few bytes as the socket brings them
// or all at once: every message reaches the stream whole and in order, also
// where the client sent frames behind its upgrade request, before the answer
// (the server's WebSocket layer holds them from the handshake).
TEST(WebSocketReadBurst, EveryMessageWholeAndInOrder) {
  // Calls 1 to 40: own messages with each form of the length, a message of
  // three fragments carrying two calls with a ping and an empty fragment
  // among them, a call cut across two messages, an unasked pong.
  std::string stream_bytes;
  for (std::uint32_t id = 1; id <= 20; ++id) stream_bytes += call_frame(id);
  stream_bytes += call_frame(21, 300);
  stream_bytes += call_frame(22, 70000);
  const std::string two = transport_test::encode(make_call(23, "twenty-three")) +
                          transport_test::encode(make_call(24, std::string(200, 'f')));
  stream_bytes += client_frame(2, two.substr(0, 10), false);
  stream_bytes += client_frame(9, "among fragments");
  stream_bytes += client_frame(0, "", false);
  stream_bytes += client_frame(0, two.substr(10));
  const std::string cut = transport_test::encode(make_call(25, std::string(90, 'k')));
  stream_bytes += client_frame(2, cut.substr(0, 33));
  stream_bytes += client_frame(2, cut.substr(33) + transport_test::encode(make_call(26, "26")));
  stream_bytes += client_frame(10, "unasked");
  for (std::uint32_t id = 27; id <= 40; ++id) stream_bytes += call_frame(id);
  const std::size_t early_bytes = call_frame(1).size() * 3 + 3;  // three calls and a header's start

  struct Case {
    std::string_view name;
    std::size_t early;   // bytes sent behind the upgrade request
    std::size_t pieces;  // 0: the rest at once; else pieces of 1 to this many bytes
  };
  const Case cases[] = {
      {"at once", 0, 0},
      {"in pieces", 0, 7},
      {"behind the upgrade request, the rest at once", early_bytes, 0},
      {"behind the upgrade request, the rest in pieces", early_bytes, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectPair p({}, 0, std::string_view(stream_bytes).substr(0, c.early));
    p.client.set_option(tcp::no_delay(true));
    auto stream = p.server->message_stream();
    Runners runner(p.ioc, 1);
    auto got = net::co_spawn(p.ioc, read_messages(*stream, 40), net::use_future);
    std::string_view rest = std::string_view(stream_bytes).substr(c.early);
    for (std::size_t k = 0; !rest.empty(); ++k) {
      const std::size_t n = c.pieces == 0 ? rest.size() : std::min(rest.size(), 1 + k % c.pieces);
      p.send(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto r = got.get();
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(r.ids, ids_from(1, 40));
    ServerFrames frames;
    frames.feed(p.leftover);
    while (frames.pongs.empty() && p.read_into(frames)) {
    }
    EXPECT_EQ(frames.pongs, std::vector<std::string>{"among fragments"});
    EXPECT_FALSE(frames.broken);
  }
}

}  // namespace
}  // namespace ws_direct_write_test
