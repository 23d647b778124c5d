#pragma once
// Raw tevrpc peers for router tests and benchmarks: they speak the wire
// format directly over a TCP connection (messages back to back) or a
// WebSocket connection (binary messages), with none of the peer library in
// between, so that what is tested or measured is the far end.
//
// RawPeer is the asynchronous one (benchmarks: a Handshake, then Calls; the
// answering peer echoes a Result for each Call). Its operations throw
// boost::system::system_error (I/O) or std::runtime_error (protocol) on
// failure; it is used from one coroutine at a time. BlockingRawPeer drives a
// RawPeer over TCP from a test's thread, with a deadline on every wait.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <msgpuck.h>

#include "base/async.hpp"
#include "support/async_harness.hpp"
#include "tevrpc/message.hpp"

namespace support {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

enum class Wire { Tcp, Ws };

inline std::uint32_t load_le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

inline void store_le32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Header fields by wire position.
inline constexpr std::size_t kSizeAt = 0, kTypeAt = 4, kFlagsAt = 6, kSrcAt = 8, kDstAt = 12, kCallIdAt = 16;
inline constexpr std::size_t kCallFixedLen = tevrpc::TevRpcHdr::kLen + tevrpc::TevRpcCallMsg::kLen;

// Length of the whole message at the front of `bytes`, or 0 while it is
// incomplete. A declared size below the header or above the codec's limit is
// a protocol error (the stream cannot be resynchronised).
inline std::size_t whole_message_len(std::string_view bytes) {
  if (bytes.size() < tevrpc::TevRpcHdr::kLen) return 0;
  std::uint32_t size = load_le32(bytes.data() + kSizeAt);
  if (size < tevrpc::TevRpcHdr::kLen || size > tevrpc::kMaxMessageSize)
    throw std::runtime_error("bad declared message size " + std::to_string(size));
  return bytes.size() >= size ? size : 0;
}

// A MessagePack value (one bin) of exactly `len` bytes, len >= 6.
inline std::string msgpack_payload(std::size_t len) {
  std::string out(len, '\0');
  std::uint32_t body = static_cast<std::uint32_t>(len) - mp_sizeof_binl(static_cast<std::uint32_t>(len));
  while (mp_sizeof_bin(body) > len) --body;
  char* p = mp_encode_binl(out.data(), body);
  std::memset(p, 'x', body);
  out.resize(static_cast<std::size_t>(p - out.data()) + body);
  return out;
}

// The encoded Call that the caller sends, with call id 0 (patched per call).
inline std::string encode_call(tevrpc::TevId src, tevrpc::TevId dst, const std::string& payload) {
  tevrpc::TevRpcMessage m = tevrpc::TevRpcMessage::Call{{0, 0, 0, 0, src, dst}, {0, 1, 1}, payload};
  m.set_header_lengths();
  std::string out;
  (void)m.write_to(out);  // writing to memory cannot fail
  return out;
}

// Appends to `out` the Result that echoes the Call `call`: same ids and
// payload, kind Result, response flag, source and destination swapped.
inline void append_echo(std::string& out, std::string_view call) {
  auto at = out.size();
  out.append(call);
  char* p = out.data() + at;
  p[kTypeAt] = static_cast<char>(tevrpc::TevRpcMsgType::Result);
  p[kFlagsAt] = 0;
  p[kFlagsAt + 1] = static_cast<char>(tevrpc::kFlagResponse >> 8);
  char src[4];
  std::memcpy(src, p + kSrcAt, 4);
  std::memcpy(p + kSrcAt, p + kDstAt, 4);
  std::memcpy(p + kDstAt, src, 4);
}

// One connection carrying message bytes.
class ByteLink {
 public:
  virtual ~ByteLink() = default;
  // Sends `bytes` (one or more whole messages); on WebSocket as one binary message.
  virtual net::awaitable<void> write(std::string_view bytes) = 0;
  // Sends `bytes` as a part of what write() would send at once; on WebSocket
  // as one frame of a binary message, which `last` ends.
  virtual net::awaitable<void> write_part(std::string_view bytes, bool /*last*/) { co_await write(bytes); }
  // Appends what arrives next (at least one byte) to `into`.
  virtual net::awaitable<void> read_some(std::string& into) = 0;
  virtual void close() = 0;
};

class TcpLink final : public ByteLink {
 public:
  explicit TcpLink(tcp::socket s) : socket_(std::move(s)) {}
  net::awaitable<void> write(std::string_view bytes) override {
    co_await net::async_write(socket_, net::buffer(bytes.data(), bytes.size()), net::use_awaitable);
  }
  net::awaitable<void> read_some(std::string& into) override {
    std::size_t n = co_await socket_.async_read_some(net::buffer(scratch_), net::use_awaitable);
    into.append(scratch_.data(), n);
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  std::array<char, 64 * 1024> scratch_{};
};

// A WebSocket read that is cancelled fails the stream for good, so a read
// is never cancelled here: one read at a time runs on its own and keeps what
// it got until read_some() takes it; a read_some() whose wait is cancelled
// (a time-out) leaves the read under way for the next one. The read and
// read_some() share their state with no lock: the link's socket and the
// tasks that use it run on one strand (or a context of one thread), else a
// read that ends between read_some()'s check and its wait goes unseen.
class WsLink final : public ByteLink {
 public:
  explicit WsLink(tcp::socket s) : state_(std::make_shared<State>(std::move(s))) {
    auto& ws = state_->ws;
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(tevrpc::kMaxMessageSize);
    // A client masks what it sends into this buffer and writes each filling
    // alone: large enough that a message (or a batch) leaves in one write.
    ws.write_buffer_bytes(256 * 1024);
  }
  net::awaitable<void> handshake(const std::string& host) {
    co_await state_->ws.async_handshake(host, "/", net::use_awaitable);
  }
  net::awaitable<void> write(std::string_view bytes) override {
    co_await state_->ws.async_write(net::buffer(bytes.data(), bytes.size()), net::use_awaitable);
  }
  net::awaitable<void> write_part(std::string_view bytes, bool last) override {
    co_await state_->ws.async_write_some(last, net::buffer(bytes.data(), bytes.size()), net::use_awaitable);
  }
  net::awaitable<void> read_some(std::string& into) override {
    const auto s = state_;
    if (!s->reading && !s->ended) {
      s->reading = true;
      s->buffer.clear();
      net::co_spawn(s->ws.get_executor(), read_one(s), net::detached);
    }
    while (!s->ended) {
      s->ready.expires_at(net::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await s->ready.async_wait(net::redirect_error(net::use_awaitable, ec));
      // The read's end cancels the wait; anything else cancelled this read_some.
      if (!s->ended) throw boost::system::system_error(net::error::operation_aborted);
    }
    const auto ec = *s->ended;
    s->ended.reset();
    if (ec) throw boost::system::system_error(ec);
    if (!s->ws.got_binary()) throw std::runtime_error("text WebSocket message received");
    auto data = s->buffer.cdata();
    into.append(static_cast<const char*>(data.data()), data.size());
  }
  void close() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(state_->ws).close(ignored);
  }

 private:
  // Shared with the read under way, which may outlive the link.
  struct State {
    explicit State(tcp::socket s) : ready(s.get_executor()), ws(std::move(s)) {}
    net::steady_timer ready;  // its wait ends when the read does
    websocket::stream<tcp::socket> ws;
    boost::beast::flat_buffer buffer;
    bool reading = false;
    std::optional<boost::system::error_code> ended;  // how the last read ended, until taken
  };
  static net::awaitable<void> read_one(std::shared_ptr<State> s) {
    boost::system::error_code ec;
    co_await s->ws.async_read(s->buffer, net::redirect_error(net::use_awaitable, ec));
    s->reading = false;
    s->ended = ec;
    s->ready.cancel();
  }

  std::shared_ptr<State> state_;
};

// Connects to `ep`, from the local address `from` when one is given.
inline net::awaitable<std::unique_ptr<ByteLink>> connect_link(Wire wire, tcp::endpoint ep,
                                                              std::optional<net::ip::address> from = std::nullopt) {
  tcp::socket s(co_await net::this_coro::executor);
  if (from) {
    s.open(ep.protocol());
    s.bind(tcp::endpoint(*from, 0));
  }
  co_await s.async_connect(ep, net::use_awaitable);
  s.set_option(tcp::no_delay(true));
  if (wire == Wire::Tcp) co_return std::make_unique<TcpLink>(std::move(s));
  auto link = std::make_unique<WsLink>(std::move(s));
  co_await link->handshake(ep.address().to_string() + ":" + std::to_string(ep.port()));
  co_return link;
}

// A peer that reads whole messages from a ByteLink.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<ByteLink> link) : link_(std::move(link)) {}

  ByteLink& link() { return *link_; }

  // Sends a Handshake request and returns the tev id that the answer assigns.
  net::awaitable<tevrpc::TevId> handshake() {
    tevrpc::TevRpcMessage hs = tevrpc::TevRpcMessage::Handshake{{}, {1, 0, 0x0001, 0, 0, 0}};
    hs.set_header_lengths();
    std::string bytes;
    (void)hs.write_to(bytes);
    co_await link_->write(bytes);
    while (!has_message()) co_await fill();
    auto raw = *pop();
    tevrpc::ByteReader in(raw);
    auto answer = tevrpc::TevRpcMessage::read_from(in);
    if (!answer || !answer->get_if<tevrpc::TevRpcMessage::Handshake>() ||
        answer->hdr().flags != tevrpc::kFlagResponse)
      throw std::runtime_error("unexpected answer to the Handshake");
    co_return answer->hdr().dst_id;
  }

  // Reads once more from the link.
  net::awaitable<void> fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    co_await link_->read_some(buf_);
  }
  bool has_message() const { return whole_message_len(std::string_view(buf_).substr(pos_)) != 0; }
  // The next whole buffered message; valid until the next fill().
  std::optional<std::string_view> pop() {
    std::string_view rest = std::string_view(buf_).substr(pos_);
    std::size_t n = whole_message_len(rest);
    if (n == 0) return std::nullopt;
    pos_ += n;
    return rest.substr(0, n);
  }

 private:
  std::unique_ptr<ByteLink> link_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Answers every Call with its echo, one write per batch read, until the link fails or closes.
inline net::awaitable<void> echo_calls(RawPeer& peer) {
  std::string out;
  for (;;) {
    co_await peer.fill();
    out.clear();
    while (auto m = peer.pop()) {
      if (static_cast<std::uint8_t>((*m)[kTypeAt]) == static_cast<std::uint8_t>(tevrpc::TevRpcMsgType::Call))
        append_echo(out, *m);
    }
    if (!out.empty()) co_await peer.link().write(out);
  }
}

// A RawPeer over TCP (or WebSocket) driven from a test's thread: sends and receives whole
// messages, every wait bounded. One thread at a time.
class BlockingRawPeer {
 public:
  static constexpr std::chrono::milliseconds kIoLimit{5000};

  // Connects to a router on 127.0.0.1:`port`, from the local address `from`
  // when one is given (any of 127.0.0.0/8); throws when it cannot.
  explicit BlockingRawPeer(std::uint16_t port, std::optional<net::ip::address> from = std::nullopt,
                           Wire wire = Wire::Tcp)
      : peer_(run_bounded(ioc_, connect_link(wire, {net::ip::address_v4::loopback(), port}, from), kIoLimit)) {}

  void send_bytes(const std::string& bytes) { run_bounded(ioc_, peer_.link().write(bytes), kIoLimit); }
  // Like send_bytes; false when the write failed (the router closed the
  // connection meanwhile).
  bool try_send_bytes(const std::string& bytes) {
    try {
      send_bytes(bytes);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Sends `m` with its lengths set as every builder sets them.
  void send(tevrpc::TevRpcMessage m) {
    m.set_header_lengths();
    std::string out;
    (void)m.write_to(out);  // writing to memory cannot fail
    send_bytes(out);
  }

  // The next message, or nullopt when none came within `limit`, the router
  // closed, or what came is not a message.
  std::optional<tevrpc::TevRpcMessage> recv(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto bytes = recv_encoded(limit);
    if (!bytes) return std::nullopt;
    tevrpc::ByteReader in(*bytes);
    auto m = tevrpc::TevRpcMessage::read_from(in);
    if (!m) return std::nullopt;
    return std::move(m).value();
  }

  // The next message's bytes, not decoded (a large one takes long to decode);
  // nullopt as for recv().
  std::optional<std::string> recv_encoded(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    try {
      while (!peer_.has_message()) {
        if (!fill_until(deadline)) return std::nullopt;
      }
      return std::string(*peer_.pop());
    } catch (const std::runtime_error&) {  // a declared size the stream cannot hold
      return std::nullopt;
    }
  }

  // True when the router closes the connection within `limit` (messages before that are skipped).
  bool closed_within(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill_until(deadline)) {
    }
    return eof_;
  }

  // Handshake with `flags`; returns the answer (nullopt as for recv()).
  std::optional<tevrpc::TevRpcMessage> handshake(std::uint16_t flags = 0,
                                                 std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    tevrpc::TevRpcMessage::Handshake h;
    h.hdr.flags = flags;
    h.msg = tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0};
    send(std::move(h));
    return recv(limit);
  }

  // Handshakes and keeps the id that the router gave (0 when none).
  tevrpc::TevId join() {
    auto a = handshake();
    id = a ? a->hdr().dst_id : 0;
    return id;
  }

  void close() { peer_.link().close(); }

  tevrpc::TevId id = 0;

 private:
  // Reads once more, until `deadline`; false when nothing came in time or the
  // connection ended (then eof_ is set).
  bool fill_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (eof_ || left <= std::chrono::steady_clock::duration::zero()) return false;
    auto filled = run_bounded(ioc_, base::with_timeout(fill_or_end(), left), left + kIoLimit);
    return filled.value_or(false);
  }

  // One read; false once the connection ended. It does not throw: a failed
  // operation would keep with_timeout waiting for its timer. A read that the
  // time-out cancelled took nothing from the socket: the connection goes on.
  net::awaitable<bool> fill_or_end() {
    try {
      co_await peer_.fill();
      co_return true;
    } catch (const boost::system::system_error& e) {
      if (e.code() != net::error::operation_aborted) eof_ = true;
      co_return false;
    }
  }

  net::io_context ioc_;  // declared first: the connection lives on it
  RawPeer peer_;
  bool eof_ = false;
};

}  // namespace support
