// The WebSocket connection (message stream, sink, keep-alive) and the server
// side of the WebSocket listener.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/spawn.hpp"
#include "pending.hpp"
#include "websocket_connection.hpp"

namespace tevrpc::transport::detail {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// The masking buffer of a client connection: a frame up to this size leaves in one write.
inline constexpr std::size_t kWsClientWriteBuffer = 64 * 1024;

// Close codes from here up are defined by no one (RFC 6455 7.4.2).
inline constexpr std::uint16_t kWsFirstUndefinedCloseCode = 5000;

// Past this many doublings the interval stops growing (2^20 times the base).
inline constexpr std::uint64_t kWsMaxPingShift = 20;

// The peer went away or broke the WebSocket protocol (as opposed to a local
// socket error).
bool ws_connection_lost(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == ssl::error::stream_truncated ||
         ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
         ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category();
}

TevRpcError ws_malformed_error() { return TevRpcError::proto("Received malformed data on socket"); }

// The header of a server's frame (unmasked) that is a whole binary message of
// `size` bytes, in `out`: its length.
std::size_t ws_binary_message_head(std::uint64_t size, std::array<char, 10>& out) {
  out[0] = static_cast<char>(0x82);  // FIN, binary
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size & 0xFF);
    return 4;
  }
  out[1] = 127;
  for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xFF);
  return 10;
}

template <class Next>
class WsConnection final : public ConnectionCore, public PingSchedule::Target {
 public:
  WsConnection(websocket::stream<Next> ws, std::shared_ptr<PingSchedule> pings, Timeouts timeouts,
               beast::role_type role)
      : ConnectionCore(ws.get_executor(), kWsTarget, timeouts), ws_(std::move(ws)), pings_(std::move(pings)) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    if (!ec) remote_ = ep;
    if constexpr (std::is_same_v<Next, WsPlainLayer>) {
      if (role == beast::role_type::server) {
        // Direct writes take what the socket takes at once; the WebSocket
        // layer's own operations are unaffected.
        beast::get_lowest_layer(ws_).non_blocking(true, ec);
        direct_writes_ = !ec;
        if (direct_writes_) ws_.next_layer().share_writes_with(*this);
      }
    }
    ws_.next_layer().incoming().start(role == beast::role_type::server);
    ws_.binary(true);
    // One WebSocket message may carry several messages, the first one
    // included: the stream reads it piece by piece into its own buffer and
    // bounds what it holds, so a WebSocket message is bounded only as large
    // as one message may be.
    ws_.read_message_max(kMaxMessageSize);
    // One frame per message: cut into frames of the write buffer's size, a
    // large flush would cost a socket write per frame.
    ws_.auto_fragment(false);
    // A client masks what it writes in a buffer of this size and writes each
    // piece on its own (a server writes without it): at the default of
    // 4 KiB, a message of 4 KiB of payload left in two writes, and the
    // receiver woke up for each.
    ws_.write_buffer_bytes(kWsClientWriteBuffer);
    beast::get_lowest_layer(ws_).teardown_limit = timeouts.ws_handshake;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping || kind == websocket::frame_type::pong) ping_count_ = 0;
      if (kind != websocket::frame_type::close) return;
      got_close_ = true;
      end_direct_writes();
      // A code beyond those RFC 6455 defines fails the connection as other
      // invalid codes do, with 1002, rather than being echoed.
      const std::uint16_t code = ws_.reason().code;
      if (code >= kWsFirstUndefinedCloseCode) ws_.next_layer().answer_close_with(code, websocket::close_code::protocol_error);
    });
  }

  ~WsConnection() override {
    if (ping_key_) pings_->remove(*ping_key_);
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  std::optional<tcp::endpoint> remote_addr() const override { return remote_; }

  net::awaitable<ReadOutcome> read_more(FrameBuffer& buf) override {
    if (deferred_) {
      // The failure met while the previous read went on with a message.
      auto r = std::move(*deferred_);
      deferred_.reset();
      co_return r;
    }
    if (buf.empty()) {
      // Nothing under way: the wait for the next message holds no read
      // buffer, so that an idle connection holds none. A read of no bytes
      // ends once the next frame's header is in (the WebSocket layer reads it
      // into its own small buffer, with what came along of its payload).
      buf.release();
      ws_.next_layer().incoming().idle();
      // (A buffer of no bytes at a real address: the layer's check of a
      // text message's bytes steps back from its end.)
      char none = 0;
      auto [ec, n] = co_await ws_.async_read_some(net::mutable_buffer(&none, 0), base::use_nothrow);
      if (ec || !ws_.got_binary()) co_return read_failure(ec);
      if (ws_.is_message_done()) ws_.next_layer().incoming().message_read(payload_read_);
    }
    // Straight into the stream's buffer: no copy, and no storage of a
    // WebSocket message's size. The rest of the WebSocket message under way is
    // read too, as far as the free space goes: its sender wrote it at once
    // (a masking client writes it in pieces of a few KiB), and the messages it
    // carries are forwarded together rather than in as many writes as it
    // arrived in pieces. So are the next WebSocket messages that came in with
    // it, as a read of a TCP stream takes what came: a sender of many small
    // messages has them forwarded in one write, not one write each.
    net::mutable_buffer space = buf.prepare();
    std::size_t got = 0;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(space + got, base::use_nothrow);
      if (!ec && ws_.got_binary()) {
        got += n;
        payload_read_ += n;
        const bool done = ws_.is_message_done();
        if (done) ws_.next_layer().incoming().message_read(payload_read_);
        if (got < space.size() && (!done || next_message_there())) continue;
        buf.commit(got);
        co_return true;
      }
      auto r = read_failure(ec);
      if (got == 0) co_return r;
      // What was read before the failure goes on first.
      buf.commit(got);
      deferred_ = std::move(r);
      co_return true;
    }
  }

  // One binary message per flush, each part of it a frame; a flush larger
  // than a receiver takes in one message goes out as several (the receiver
  // joins their payloads).
  net::awaitable<TevRpcResult<void>> write_part(std::string_view part, bool last) override {
    message_bytes_ += part.size();
    const bool fin = last || message_bytes_ >= kMaxMessageSize;
    if (fin) message_bytes_ = 0;
    auto [ec, n] = co_await ws_.async_write_some(fin, net::buffer(part), base::use_nothrow);
    if (ec) co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::ws_error(ec.message())));
    co_return TevRpcResult<void>();
  }

  std::optional<std::uint64_t> bytes_acked() override {
    return tcp_bytes_acked(beast::get_lowest_layer(ws_).native_handle());
  }

  void close_now() override {
    close_socket([this] {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).close(ec);
    });
  }

  void on_stream_poll() override {
    if (!pings_) return;
    warn_unanswered(ping_count_);
    if (ping_started_) return;
    ping_started_ = true;
    schedule_ping();
  }

  // On the schedule's strand: the ping goes on the connection's.
  void ping_due() override {
    auto self = std::static_pointer_cast<WsConnection>(shared_from_this());
    net::co_spawn(strand(), send_due_ping(std::move(self)),
                  base::log_exceptions(base::logger(kWsTarget), "keep-alive task"));
  }

 protected:
  // A whole binary message of `data` as one frame, with one gather write. A
  // flush larger than a part goes on the strand, in frames of a part each
  // (write_part()): a receiver that takes a frame at a time (the payload of a
  // frame as one piece, as many clients do) has the first messages of a
  // backlog once their frames came, not once all of it came.
  std::size_t try_write_direct(std::string_view data, DirectHead& head) override {
    if (!direct_writes_ || data.size() > kWritePart) return 0;
    head.size = ws_binary_message_head(data.size(), head.bytes);
    const std::array<net::const_buffer, 2> frame{net::buffer(head.bytes.data(), head.size), net::buffer(data)};
    boost::system::error_code ec;
    return beast::get_lowest_layer(ws_).write_some(frame, ec);
  }

  // Bytes of the stream as they are, under the WebSocket layer (which never
  // writes meanwhile: its frames wait for these, see WsNextLayer).
  net::awaitable<TevRpcResult<void>> write_raw(std::string_view bytes) override {
    auto [ec, n] = co_await net::async_write(ws_.next_layer().under(), net::buffer(bytes), base::use_nothrow);
    if (ec) co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::ws_error(ec.message())));
    co_return TevRpcResult<void>();
  }

 private:
  // Why a read ended without data: a text message or a close frame (also
  // when closing after it failed) is malformed input; a lost peer is a reset.
  ReadOutcome read_failure(const boost::system::error_code& ec) {
    if (!ec || ec == websocket::error::closed || got_close_) return base::Unexpected(ws_malformed_error());
    if (ws_connection_lost(ec)) {
      log()->error("ws.read_message returned error: {}", ec.message());
      return base::Unexpected(TevRpcError::transport(TevRpcTransportError::connection_reset()));
    }
    return base::Unexpected(io_error(ec));
  }

  // The next data message is there whole, to be read without a wait: in
  // what the WebSocket layer read ahead, or (on a plain socket) with the
  // rest of it in the socket's receive queue.
  bool next_message_there() {
    auto& incoming = ws_.next_layer().incoming();
    if constexpr (std::is_same_v<Next, WsPlainLayer>) {
      auto& s = beast::get_lowest_layer(ws_);
      const auto lacks = incoming.next_message_lacks([&s](unsigned char* p, std::size_t n) -> std::size_t {
        const ssize_t got = ::recv(s.native_handle(), p, n, MSG_PEEK | MSG_DONTWAIT);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
      });
      if (!lacks) return false;
      if (*lacks == 0) return true;
      boost::system::error_code ec;
      const std::size_t queued = s.available(ec);
      return !ec && queued >= *lacks;
    } else {
      return incoming.next_message_in();
    }
  }

  void warn_unanswered(std::uint64_t count) {
    if (count >= 3) log()->warn("WS_PING sent {} times and no response received.", count);
  }

  // One ping at a time; the interval doubles with each unanswered ping and
  // falls back to the base once the peer sends a ping or pong frame. Strand
  // only. The connection is due its next ping on the schedule, which holds
  // it weakly: no task of its own waits meanwhile.
  void schedule_ping() {
    const std::uint64_t count = ping_count_;
    const auto delay = timeouts().keep_alive_base * (std::uint64_t{1} << std::min(count, kWsMaxPingShift));
    ping_count_ = count + 1;
    std::shared_ptr<PingSchedule::Target> target(shared_from_this(), static_cast<PingSchedule::Target*>(this));
    ping_key_ = pings_->add(PingSchedule::Clock::now() + delay, target);
  }

  static net::awaitable<void> send_due_ping(std::shared_ptr<WsConnection> self) {
    ConnectionCore::WriteOp op = [self] { return self->send_ping(); };
    auto write = self->write_serialised(std::move(op));
    auto r = co_await std::move(write);
    if (!r) self->log()->error("WS_PING can't be sent: {}", r.error().display());
    self->warn_unanswered(self->ping_count_);
    self->schedule_ping();
  }

  net::awaitable<TevRpcResult<void>> send_ping() {
    auto [ec] = co_await ws_.async_ping({}, base::use_nothrow);
    if (ec) co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::ws_error(ec.message())));
    co_return TevRpcResult<void>();
  }

  websocket::stream<Next> ws_;
  std::optional<tcp::endpoint> remote_;
  const std::shared_ptr<PingSchedule> pings_;  // none: no keep-alive pings
  // strand only:
  std::uint64_t ping_count_ = 0;  // pings sent since the peer's last ping or pong
  bool ping_started_ = false;
  std::optional<PingSchedule::Key> ping_key_;  // the entry of the next ping
  bool got_close_ = false;  // the peer sent a close frame
  std::optional<ReadOutcome> deferred_;  // a read failure not reported yet
  std::size_t message_bytes_ = 0;        // written of the message under way
  std::uint64_t payload_read_ = 0;       // bytes of the data messages read
  bool direct_writes_ = false;           // a plain server's: write_now() frames and writes off the strand
};

KIV_LOGGER(ws_listener_log, kWsListenerTarget)

TevRpcError ws_unable_to_connect() { return TevRpcError::transport(TevRpcTransportError::unable_to_connect()); }

template <class Next>
net::awaitable<TevRpcResult<TevRpcTransport>> ws_server_handshake(std::shared_ptr<websocket::stream<Next>> ws,
                                                                  MessageInterceptorPtr interceptor,
                                                                  std::shared_ptr<PingSchedule> pings,
                                                                  Timeouts timeouts) {
  auto strand = ws->get_executor();
  std::weak_ptr<websocket::stream<Next>> weak = ws;
  Watchdog dog(strand, timeouts.ws_handshake, [weak] {
    boost::system::error_code ignored;
    if (auto s = weak.lock()) beast::get_lowest_layer(*s).close(ignored);
  });
  auto [ec] = co_await ws->async_accept(base::use_nothrow);
  if (dog.fired()) co_return base::Unexpected(server_ws_handshake_timeout_error());
  if (ec) {
    ws_listener_log()->trace("ERROR : Handshake failed with {}", ec.message());
    co_return base::Unexpected(ws_unable_to_connect());
  }
  auto conn = make_ws_connection(std::move(*ws), std::move(pings), timeouts, beast::role_type::server);
  co_return TevRpcTransport(TevRpcTransport::Kind::WebSocket, std::move(conn), std::move(interceptor));
}

// Lets `stop` close the lowest layer of `ws` while its handshakes run.
template <class Ws>
void ws_stoppable(const HandshakeStopPtr& stop, const net::any_io_executor& strand, const std::shared_ptr<Ws>& ws) {
  if (!stop) return;
  stop->on_close(HandshakeStop::closing(strand, ws, [](Ws& s) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).close(ignored);
  }));
}

net::awaitable<TevRpcResult<TevRpcTransport>> ws_accept(tcp::socket socket, SslContextPtr tls,
                                                        MessageInterceptorPtr interceptor,
                                                        std::shared_ptr<PingSchedule> pings, Timeouts timeouts,
                                                        HandshakeStopPtr stop) {
  HandshakeStop::EndsWith ended{stop.get()};
  auto strand = socket.get_executor();
  if (!tls) {
    auto ws = std::make_shared<PlainWs>(std::move(socket));
    ws_stoppable(stop, strand, ws);
    auto op = ws_server_handshake(std::move(ws), std::move(interceptor), std::move(pings), timeouts);
    co_return co_await std::move(op);
  }
  auto ws = std::make_shared<TlsWs>(std::move(socket), *tls);
  ws_stoppable(stop, strand, ws);
  boost::system::error_code ec;
  {
    std::weak_ptr<TlsWs> weak = ws;
    Watchdog dog(strand, timeouts.tls_handshake, [weak] {
      boost::system::error_code ignored;
      if (auto s = weak.lock()) beast::get_lowest_layer(*s).close(ignored);
    });
    std::tie(ec) = co_await ws->next_layer().async_handshake(ssl::stream_base::server, base::use_nothrow);
    if (dog.fired()) co_return base::Unexpected(tls_handshake_timeout_error());
  }
  if (ec) {
    ws_listener_log()->trace("ERROR : Tls Handshake failed with {}", error_code_debug(ec));
    co_return base::Unexpected(ws_unable_to_connect());
  }
  auto op = ws_server_handshake(std::move(ws), std::move(interceptor), std::move(pings), timeouts);
  co_return co_await std::move(op);
}

}  // namespace

net::awaitable<boost::system::error_code> ws_bounded_teardown(WsTcpSocket& s, bool server) {
  boost::system::error_code ec;
  {
    Watchdog dog(s.get_executor(), s.teardown_limit, [&s] {
      boost::system::error_code ignored;
      s.close(ignored);
    });
    if (server) s.shutdown(net::socket_base::shutdown_send, ec);
    // Until the peer closes its side (or the watchdog closes ours).
    std::array<char, 2048> scratch;
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(net::buffer(scratch), base::use_nothrow);
      if (rec) break;
    }
  }
  s.close(ec);
  co_return boost::system::error_code{};
}

net::awaitable<boost::system::error_code> ws_bounded_teardown(ssl::stream<WsTcpSocket>& s, bool) {
  boost::system::error_code ec;
  {
    Watchdog dog(s.get_executor(), s.next_layer().teardown_limit, [&s] {
      boost::system::error_code ignored;
      s.next_layer().close(ignored);
    });
    std::tie(ec) = co_await s.async_shutdown(base::use_nothrow);
  }
  s.next_layer().close(ec);
  co_return boost::system::error_code{};
}

void WsIncoming::message_read(std::uint64_t payload) {
  if (!on_ && ends_.empty()) return;
  if (next_ == ends_.size() || ends_[next_].payload != payload) {
    // Not the end followed here: this stream is not followed in step.
    lost();
    return;
  }
  if (++next_ == ends_.size()) {
    ends_.clear();
    next_ = 0;
  } else if (next_ >= 32 && 2 * next_ >= ends_.size()) {
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
  }
}

void WsIncoming::idle() {
  if (next_ == ends_.size() && ends_.capacity() > 4) {
    std::vector<End>().swap(ends_);
    next_ = 0;
  }
}

void WsIncoming::lost() {
  on_ = false;
  std::vector<End>().swap(ends_);
  next_ = 0;
}

std::optional<WsIncoming::Frame> WsIncoming::parse(const Head& h) const {
  if (h.got < 2) return std::nullopt;
  const auto* b = h.bytes.data();
  Frame f;
  f.fin = (b[0] & 0x80) != 0;
  f.opcode = b[0] & 0x0F;
  const bool masked = (b[1] & 0x80) != 0;
  f.length = b[1] & 0x7F;
  const std::size_t extended = f.length == 126 ? 2 : f.length == 127 ? 8 : 0;
  f.head = head_size(b[1]);
  if (h.got < f.head) return std::nullopt;
  if (extended != 0) {
    f.length = 0;
    for (std::size_t i = 0; i < extended; ++i) f.length = f.length << 8 | b[2 + i];
  }
  const bool control = f.opcode >= 8;
  if ((b[0] & 0x70) != 0 || masked != masked_ || (f.opcode > 2 && f.opcode < 8) || f.opcode > 10 ||
      (control && (!f.fin || f.length > 125)) || f.length > kMaxMessageSize) {
    return std::nullopt;
  }
  return f;
}

void WsIncoming::took(const unsigned char* p, std::size_t n) {
  while (on_ && n > 0) {
    std::size_t k = 0;
    if (in_ < frame_end_) {
      // The payload of the frame under way.
      k = static_cast<std::size_t>(std::min<std::uint64_t>(n, frame_end_ - in_));
    } else {
      // The header of the next: its first two bytes tell its size.
      const std::size_t want = head_got_ < 2 ? 2 : head_size(head_[1]);
      k = std::min(n, want - head_got_);
      std::memcpy(head_.data() + head_got_, p, k);
      head_got_ += k;
    }
    in_ += k;
    p += k;
    n -= k;
    if (in_ >= frame_end_ && head_got_ >= 2 && head_got_ == head_size(head_[1])) frame_begins();
  }
}

void WsIncoming::frame_begins() {
  const auto f = parse(Head{head_, head_got_});
  head_got_ = 0;
  if (!f) {
    // The WebSocket layer fails the connection on this frame, or the stream
    // is not followed in step.
    lost();
    return;
  }
  frame_end_ = in_ + f->length;
  if (f->opcode == 8) {
    // A close frame: nothing after it is read.
    on_ = false;
    return;
  }
  if (f->opcode == 9) control_ = true;
  if (f->opcode >= 8) return;
  payload_ += f->length;
  if (!f->fin) return;
  ends_.push_back(End{frame_end_, payload_, control_});
  control_ = false;
}

std::string error_code_debug(const boost::system::error_code& ec) {
  return fmt::format("{} ({}:{})", ec.message(), ec.category().name(), ec.value());
}

PingSchedule::PingSchedule(const net::any_io_executor& ex) : strand_(net::make_strand(ex)), timer_(strand_) {}

PingSchedule::Key PingSchedule::add(Clock::time_point at, std::weak_ptr<Target> target) {
  const Key key{at, ++last_id_};
  net::post(strand_, [self = shared_from_this(), key, target = std::move(target)]() mutable {
    self->due_.emplace(key, std::move(target));
    if (key.first < self->armed_) self->arm(key.first);
  });
  return key;
}

void PingSchedule::remove(const Key& key) {
  net::post(strand_, [weak = weak_from_this(), key] {
    if (auto self = weak.lock()) self->due_.erase(key);
  });
}

void PingSchedule::arm(Clock::time_point at) {
  armed_ = at;
  // (A wait under way ends as cancelled; a wake too early, or for an entry
  // since removed, only arms the timer again.)
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->fire();
  });
}

void PingSchedule::fire() {
  armed_ = Clock::time_point::max();
  const auto now = Clock::now();
  std::vector<std::weak_ptr<Target>> due;
  auto it = due_.begin();
  for (; it != due_.end() && it->first.first <= now; ++it) due.push_back(std::move(it->second));
  due_.erase(due_.begin(), it);
  if (!due_.empty()) arm(due_.begin()->first.first);
  for (const auto& weak : due) {
    if (auto target = weak.lock()) target->ping_due();
  }
}

std::shared_ptr<PingSchedule> make_ping_schedule(const net::any_io_executor& ex) {
  return std::make_shared<PingSchedule>(ex);
}

std::shared_ptr<ConnectionCore> make_ws_connection(PlainWs ws, std::shared_ptr<PingSchedule> pings, Timeouts timeouts,
                                                   beast::role_type role) {
  return std::make_shared<WsConnection<WsPlainLayer>>(std::move(ws), std::move(pings), timeouts, role);
}

std::shared_ptr<ConnectionCore> make_ws_connection(TlsWs ws, std::shared_ptr<PingSchedule> pings, Timeouts timeouts,
                                                   beast::role_type role) {
  return std::make_shared<WsConnection<WsTlsLayer>>(std::move(ws), std::move(pings), timeouts, role);
}

PendingTransport::Op ws_pending(tcp::socket socket, SslContextPtr tls, MessageInterceptorPtr interceptor,
                                std::shared_ptr<PingSchedule> pings, Timeouts timeouts, HandshakeStopPtr stop) {
  auto strand = socket.get_executor();
  auto op = run_on(strand, ws_accept(std::move(socket), std::move(tls), std::move(interceptor), std::move(pings),
                                     timeouts, std::move(stop)));
  co_return co_await std::move(op);
}

}  // namespace tevrpc::transport::detail
