#pragma once
// The WebSocket connection behind client and server WebSocket transports.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/spawn.hpp"
#include "connection_core.hpp"

namespace tevrpc::transport::detail {

// The TCP socket under a WebSocket. It differs from a plain socket only in
// how the WebSocket layer ends a connection after a close frame or a protocol
// error: waiting for the peer to close its side (and, over TLS, for its
// close_notify) is bounded by `teardown_limit`; then the socket is closed
// anyway, so a peer that goes silent cannot hold a read forever.
class WsTcpSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit WsTcpSocket(boost::asio::ip::tcp::socket&& s) : boost::asio::ip::tcp::socket(std::move(s)) {}
  std::chrono::steady_clock::duration teardown_limit = std::chrono::seconds(5);
};

// The frames that came in on a WebSocket, followed by their headers as the
// bytes pass from the stream under it to the WebSocket layer, which reads
// ahead into a buffer of its own: tells whether the next data message is
// there whole already, so that reading it ends without a wait on the socket.
// It follows the stream from the first byte after the handshake; a header the
// WebSocket layer would refuse, or a message read to an end other than the one
// followed here, ends what it tells (nothing is whole from then on).
class WsIncoming {
 public:
  // Follows the frames from now on; `masked`: those of a client, which a
  // server reads.
  void start(bool masked) {
    on_ = true;
    masked_ = masked;
  }

  // `n` bytes of `buffers` came in, after all the bytes before them.
  template <class MutableBufferSequence>
  void came(const MutableBufferSequence& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         on_ && n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b = *it;
      const std::size_t k = std::min(n, b.size());
      took(static_cast<const unsigned char*>(b.data()), k);
      n -= k;
    }
  }

  // The WebSocket layer read a data message to its end; `payload`: the bytes
  // of the data messages it read so far.
  void message_read(std::uint64_t payload);

  // The next data message came in whole, with no ping or close frame before
  // it: the WebSocket layer reads it from what it holds, and answers no ping
  // on the way.
  bool next_message_in() const {
    return next_ < ends_.size() && !ends_[next_].after_control && ends_[next_].at <= in_;
  }

  // How many bytes beyond those that came in the next data message lacks to
  // be whole, when it is one frame, or is known (0: next_message_in()); else
  // nullopt, as when a ping or close frame comes first. `peek(p, n)` copies
  // up to `n` bytes that follow those that came in to `p`, as far as the
  // stream has them, without taking them; how many (the next frame's header
  // may not have come in yet).
  template <class Peek>
  std::optional<std::uint64_t> next_message_lacks(Peek&& peek) const {
    if (next_ < ends_.size()) {
      const End& e = ends_[next_];
      if (e.after_control) return std::nullopt;
      return e.at > in_ ? e.at - in_ : 0;
    }
    if (!on_ || control_ || in_ < frame_end_) return std::nullopt;
    // At the next frame's header: what came of it, and the rest from the stream.
    Head h;
    h.bytes = head_;
    h.got = head_got_ + peek(h.bytes.data() + head_got_, h.bytes.size() - head_got_);
    const auto f = parse(h);
    if (!f || !f->fin || (f->opcode != 1 && f->opcode != 2)) return std::nullopt;
    return f->head - head_got_ + f->length;
  }

  // Nothing is being read: gives back the room of a burst's messages.
  void idle();

 private:
  struct Head {
    std::array<unsigned char, 14> bytes{};
    std::size_t got = 0;
  };
  struct Frame {
    bool fin = false;
    unsigned opcode = 0;
    std::uint64_t length = 0;  // of its payload
    std::size_t head = 0;      // the size of its header
  };
  // The size of a header whose second byte is `second`.
  static std::size_t head_size(unsigned char second) {
    const unsigned length = second & 0x7F;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((second & 0x80) != 0 ? 4 : 0);
  }
  // The frame whose header `h` begins with, when all of it is there and the
  // WebSocket layer takes it.
  std::optional<Frame> parse(const Head& h) const;
  void took(const unsigned char* p, std::size_t n);
  void frame_begins();
  void lost();

  // The end of a data message that came in, or whose last frame's header did.
  struct End {
    std::uint64_t at = 0;       // its offset in the stream
    std::uint64_t payload = 0;  // the bytes of data messages up to it
    bool after_control = false; // a ping or close frame comes before it
  };

  bool on_ = false;
  bool masked_ = false;
  bool control_ = false;         // a ping or close frame since the last data message's end
  std::uint64_t in_ = 0;         // bytes that came in
  std::uint64_t frame_end_ = 0;  // where the frame under way ends, and the next header begins
  std::uint64_t payload_ = 0;    // bytes of the data frames whose header came in
  std::array<unsigned char, 14> head_{};  // the next frame's header, as far as it came in
  std::size_t head_got_ = 0;
  std::vector<End> ends_;        // from next_ on: the messages not read yet
  std::size_t next_ = 0;
};

// The stream right under a WebSocket (the TCP socket, or TLS over it): it
// passes every read and write through but for one write. The WebSocket layer
// answers a close frame with the code it carries, also with a code that no
// close frame may carry (RFC 6455 defines none from 5000 up, and the layer
// takes those for valid). Armed by answer_close_with() once such a frame has
// come in, the answer leaves with another code instead. Strand only.
//
// Under a connection that also writes frames of its own directly
// (share_writes_with()), every frame the WebSocket layer writes (data, ping,
// pong and close frames alike, each written whole by one write of the layer
// in one or more writes of this stream) holds the connection's direct writes
// off from its first byte to its last, after what the connection owes:
// nothing is written between the bytes of a frame. A data frame that leaves
// its message open holds them until the frame that ends it; a close frame
// ends them.
template <class Base>
class WsNextLayer : public Base {
 public:
  using Base::Base;

  // The answer to the close frame just received, which carries `received`,
  // is to carry `answer`.
  void answer_close_with(std::uint16_t received, std::uint16_t answer) {
    fix_ = static_cast<std::uint16_t>(received ^ answer);
  }

  // The frames written here go apart from the direct writes of `conn`, the
  // connection that owns this stream.
  void share_writes_with(ConnectionCore& conn) { conn_ = &conn; }

  // The frames that come in from now on (WsIncoming::start()).
  WsIncoming& incoming() { return incoming_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        FrameRead<MutableBufferSequence>{*this, buffers}, token, *this);
  }

  // The stream under this one: what is written there reaches the peer as it
  // is, apart from the WebSocket layer's frames.
  Base& under() { return *this; }

  // The WebSocket layer ends the stream: no direct write from now on.
  void ending() {
    if (conn_ != nullptr) conn_->end_direct_writes();
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    if (conn_ == nullptr) return write_through(buffers, std::forward<WriteToken>(token));
    return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        FrameWrite<ConstBufferSequence>{*this, buffers}, token, *this);
  }

 private:
  template <class ConstBufferSequence, class WriteToken>
  auto write_through(const ConstBufferSequence& buffers, WriteToken&& token) {
    if (auto b = fixed(buffers)) return Base::async_write_some(*b, std::forward<WriteToken>(token));
    return Base::async_write_some(buffers, std::forward<WriteToken>(token));
  }

  // One write of the WebSocket layer: at the start of a frame, the hold of
  // direct writes and what is owed first; then the write itself.
  template <class ConstBufferSequence>
  struct FrameWrite {
    WsNextLayer& layer;
    ConstBufferSequence buffers;

    template <class Self>
    void operator()(Self& self) {
      if (layer.frame_left_ == 0 && !layer.begin_frame(buffers)) {
        net::co_spawn(layer.get_executor(), layer.conn_->write_owed(), std::move(self));
        return;
      }
      layer.write_through(buffers, std::move(self));
    }
    // What was owed is written, or lost.
    template <class Self>
    void operator()(Self& self, std::exception_ptr e, TevRpcResult<void> owed) {
      if (e || !owed) {
        layer.frame_cut();
        self.complete(boost::system::error_code(boost::asio::error::broken_pipe), 0);
        return;
      }
      layer.write_through(buffers, std::move(self));
    }
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
      layer.frame_written(ec, n);
      self.complete(ec, n);
    }
  };

  // One read of the WebSocket layer, its bytes followed by incoming_.
  template <class MutableBufferSequence>
  struct FrameRead {
    WsNextLayer& layer;
    MutableBufferSequence buffers;

    template <class Self>
    void operator()(Self& self) {
      layer.Base::async_read_some(buffers, std::move(self));
    }
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
      layer.incoming_.came(buffers, n);
      self.complete(ec, n);
    }
  };

  // At the first byte of a frame, which `buffers` begin with: notes how long
  // the frame is and what it does to direct writes. False when bytes are
  // owed, to be written first (ConnectionCore::write_owed()).
  template <class ConstBufferSequence>
  bool begin_frame(const ConstBufferSequence& buffers) {
    std::array<unsigned char, 10> h{};
    const std::size_t got = boost::asio::buffer_copy(boost::asio::buffer(h), buffers);
    std::size_t head = 2;
    std::uint64_t length = h[1] & 0x7F;
    if (length == 126) {
      head = 4;
      length = std::uint64_t{h[2]} << 8 | h[3];
    } else if (length == 127) {
      head = 10;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = length << 8 | h[i];
    }
    // (A server's frames are not masked; a client's carry the key.)
    if ((h[1] & 0x80) != 0) head += 4;
    BOOST_ASSERT(got >= std::min<std::size_t>(head, h.size()));
    (void)got;
    frame_left_ = head + length;
    const unsigned opcode = h[0] & 0x0F;
    if (opcode < 8) message_open_ = (h[0] & 0x80) == 0;  // a data frame without FIN
    if (opcode == 8) conn_->end_direct_writes();          // a close frame
    if (held_) return true;  // within a message left open: nothing can be owed
    held_ = true;
    return conn_->hold_direct_writes();
  }

  void frame_written(const boost::system::error_code& ec, std::size_t n) {
    frame_left_ -= std::min<std::uint64_t>(n, frame_left_);
    if (ec) frame_cut();
    if (frame_left_ == 0 && !message_open_) release();
  }

  // A frame that failed before its end: the stream carries no frame after it.
  void frame_cut() {
    frame_left_ = 0;
    message_open_ = false;
    conn_->end_direct_writes();
    release();
  }

  void release() {
    if (!held_) return;
    held_ = false;
    conn_->release_direct_writes();
  }

  // The close frame that answers the one received, with its code changed:
  // a final close frame whose payload is the code alone (4 bytes from a
  // server; 8 from a client, which masks it), or the rest of it after a write
  // that took only part of it. Nullopt for any other write.
  template <class ConstBufferSequence>
  std::optional<boost::asio::const_buffer> fixed(const ConstBufferSequence& buffers) {
    if (fix_ == 0) return std::nullopt;
    auto it = boost::asio::buffer_sequence_begin(buffers);
    if (it == boost::asio::buffer_sequence_end(buffers)) return std::nullopt;
    const boost::asio::const_buffer first = *it;
    const std::size_t total = boost::asio::buffer_size(buffers);
    const auto* p = static_cast<const unsigned char*>(first.data());
    if (first.size() != total || total == 0) return std::nullopt;
    if (from_ == nullptr) {
      const bool masked = total == 8;
      if ((total != 4 && !masked) || p[0] != 0x88 || p[1] != (masked ? 0x82 : 0x02)) return std::nullopt;
      std::memcpy(frame_.data(), p, total);
      // Masking is an exclusive or: changing the bits of the code changes
      // those of its masked form alike.
      frame_[total - 2] ^= static_cast<unsigned char>(fix_ >> 8);
      frame_[total - 1] ^= static_cast<unsigned char>(fix_ & 0xFF);
      from_ = p;
      size_ = total;
      return boost::asio::const_buffer(frame_.data(), total);
    }
    if (total < size_ && p == from_ + (size_ - total)) {
      return boost::asio::const_buffer(frame_.data() + (size_ - total), total);
    }
    return std::nullopt;
  }

  WsIncoming incoming_;
  ConnectionCore* conn_ = nullptr;  // none: no direct writes beside this stream's
  std::uint64_t frame_left_ = 0;    // bytes of the frame under way not written yet
  bool message_open_ = false;       // the last data frame did not end its message
  bool held_ = false;               // direct writes are held off
  std::uint16_t fix_ = 0;                  // received code ^ answer; 0: nothing to change
  const unsigned char* from_ = nullptr;    // the answer as the WebSocket layer wrote it
  std::size_t size_ = 0;
  std::array<unsigned char, 8> frame_{};   // the answer as it leaves
};

using WsPlainLayer = WsNextLayer<WsTcpSocket>;
using WsTlsLayer = WsNextLayer<boost::asio::ssl::stream<WsTcpSocket>>;
using PlainWs = boost::beast::websocket::stream<WsPlainLayer>;
using TlsWs = boost::beast::websocket::stream<WsTlsLayer>;

// The bounded endings; always complete with success (the WebSocket layer
// reports why the connection ended).
net::awaitable<boost::system::error_code> ws_bounded_teardown(WsTcpSocket& s, bool server);
net::awaitable<boost::system::error_code> ws_bounded_teardown(boost::asio::ssl::stream<WsTcpSocket>& s, bool server);

template <class Stream, class Handler>
void ws_spawn_teardown(boost::beast::role_type role, Stream& s, Handler&& handler) {
  s.ending();
  net::co_spawn(s.get_executor(), ws_bounded_teardown(s, role == boost::beast::role_type::server),
                base::log_exceptions(base::logger(kWsTarget), "WebSocket teardown",
                                     [h = std::decay_t<Handler>(std::forward<Handler>(handler))](
                                         boost::system::error_code ec) mutable { std::move(h)(ec); }));
}

// Found by the WebSocket layer through argument-dependent lookup in place of
// its own unbounded teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, WsPlainLayer& s, Handler&& handler) {
  ws_spawn_teardown(role, s, std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(boost::beast::role_type role, WsTlsLayer& s, Handler&& handler) {
  ws_spawn_teardown(role, s, std::forward<Handler>(handler));
}

inline constexpr std::string_view kWsListenerTarget = "tevrpc::transport::async::websocket_listener";

// The keep-alive pings of a listener's WebSocket connections on one timer:
// each connection is due at a time of its own, and the timer waits for the
// earliest. An idle connection holds an entry here, not a task and a timer of
// its own. Any thread; the entries and the timer live on a strand of the
// schedule's own.
class PingSchedule : public std::enable_shared_from_this<PingSchedule> {
 public:
  using Clock = std::chrono::steady_clock;
  // What is due a ping. ping_due() runs on the schedule's strand: it hops to
  // its own for the ping.
  class Target {
   public:
    virtual void ping_due() = 0;

   protected:
    ~Target() = default;
  };
  // An entry: when it is due, and which of those due then.
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  explicit PingSchedule(const net::any_io_executor& ex);
  // `target` is due at `at`, unless it is gone by then or the entry is removed.
  Key add(Clock::time_point at, std::weak_ptr<Target> target);
  // Drops the entry of `key`, if still there.
  void remove(const Key& key);

 private:
  // Strand only:
  void arm(Clock::time_point at);
  void fire();

  net::any_io_executor strand_;
  net::steady_timer timer_;
  std::atomic<std::uint64_t> last_id_{0};
  std::map<Key, std::weak_ptr<Target>> due_;           // strand only
  Clock::time_point armed_ = Clock::time_point::max();  // strand only: when the timer's wait ends
};

// An upgraded WebSocket as a connection. With `pings`, the first read of a
// stream starts its pings: Timeouts::keep_alive_base, doubling with every
// ping that no ping or pong frame from the peer answered.
// A plain server's connection writes a sink's flush of at most
// ConnectionCore::kWritePart bytes directly where the socket takes it, as one
// frame (ConnectionCore::write_now), and a larger one on the strand in frames
// of that size; a client's, which masks its frames, and one over TLS write on
// the strand.
std::shared_ptr<ConnectionCore> make_ws_connection(
    PlainWs ws, std::shared_ptr<PingSchedule> pings, Timeouts timeouts,
    boost::beast::role_type role = boost::beast::role_type::client);
std::shared_ptr<ConnectionCore> make_ws_connection(
    TlsWs ws, std::shared_ptr<PingSchedule> pings, Timeouts timeouts,
    boost::beast::role_type role = boost::beast::role_type::client);

// "<message> (<category>:<value>)": the structure form of a socket error.
std::string error_code_debug(const boost::system::error_code& ec);

}  // namespace tevrpc::transport::detail
