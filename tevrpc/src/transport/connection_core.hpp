#pragma once
// ConnectionCore: what the TCP and WebSocket connections share. A connection
// lives on a strand of its own. TLS and WebSocket streams and sinks hop onto
// that strand for every socket operation, so reads, writes and pings never
// run concurrently on the stream object. A plain TCP socket needs no strand
// for its reads and writes: a stream reads from the caller's executor, and a
// flush writes what the socket takes at once from the caller's thread; only
// the rest goes through the strand. A plain server WebSocket's flush of at
// most kWritePart bytes writes the same way, as one frame, apart from the
// frames of the WebSocket layer (see WsNextLayer); a larger one goes through
// the strand in frames of kWritePart. Closing takes the locks of those direct calls (one for
// reads, one for writes), so none of them touches a closed descriptor.
//
// The incoming byte sequence is cut into messages by each header's `size`
// (exactly `size` bytes per message); a header announcing more than
// kMaxMessageSize fails the stream and closes the connection.
//
// Thread-safety: make_stream/make_sink/remote_addr/close and the "any thread"
// members from any thread; the other virtual socket operations on the strand
// only.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "base/log.hpp"
#include "frame_buffer.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/transport/timeouts.hpp"
#include "tevrpc/transport/transport.hpp"

namespace tevrpc::transport::detail {

namespace net = boost::asio;

inline constexpr std::string_view kTcpTarget = "tevrpc::transport::async::tcp";
inline constexpr std::string_view kWsTarget = "tevrpc::transport::async::websocket";

// A condition for coroutines on one strand: wait() suspends until the next
// notify_all(). Strand only. Its timer is made by the first wait, apart
// from the connection: most connections never wait, and an idle connection
// should be small (a timer in place is over a hundred bytes).
class StrandSignal {
 public:
  net::awaitable<void> wait(const net::any_io_executor& strand);
  void notify_all() {
    if (timer_) timer_->cancel();
  }

 private:
  std::unique_ptr<net::steady_timer> timer_;
};

// The outcome of one read of the connection: false at the orderly end.
using ReadOutcome = TevRpcResult<bool>;

class ConnectionCore : public Connection, public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(net::any_io_executor strand, std::string_view log_target, Timeouts timeouts);

  MessageStreamPtr make_stream(MessageInterceptorPtr interceptor) override;
  MessageSinkPtr make_sink(MessageInterceptorPtr interceptor) override;
  void close() override;

  const net::any_io_executor& strand() const { return strand_; }
  const base::LoggerPtr& log() const { return log_; }
  const Timeouts& timeouts() const { return timeouts_; }

  // --- on the strand ---
  // Reads more of the connection into `buf` (whatever the socket has, up to
  // the free space of buf.prepare()).
  virtual net::awaitable<ReadOutcome> read_more(FrameBuffer& buf) = 0;
  // Writes `part` whole, one part of the bytes of a write_in_parts(); `last`
  // on the last part (on WebSocket, the part that ends the message: each
  // part is a frame of it). `part` stays valid until the write completes.
  virtual net::awaitable<TevRpcResult<void>> write_part(std::string_view part, bool last) = 0;
  // Closes the socket at once; pending operations end with an error.
  virtual void close_now() = 0;
  // Called at every read of a stream on the strand (keep-alive hook).
  virtual void on_stream_poll() {}

  // The bytes of the connection's TCP socket that the peer acknowledged so
  // far; nullopt when it has no TCP socket (a local socket) or the system
  // does not tell. Strand only.
  virtual std::optional<std::uint64_t> bytes_acked() { return std::nullopt; }

  // --- any thread ---
  // True when read_more_anywhere() may be used in place of read_more() from
  // any executor (a plain socket: reads need no strand); it never runs
  // concurrently with another read of the connection.
  virtual bool reads_anywhere() const { return false; }
  // read_more() started on the caller's thread, completing on the caller's
  // executor; fails once the connection is closing.
  virtual net::awaitable<ReadOutcome> read_more_anywhere(FrameBuffer& buf) { return read_more(buf); }

  // Runs `op` (a write on the socket) after any write in progress, under the
  // write time-out; a write that times out closes the connection. Bytes owed
  // by a partial write_now() are written first; `op` may be empty to write
  // only those.
  //
  // The time-out measures progress, not the size of the write: a write times
  // out once the peer has taken nothing of it for Timeouts::write, i.e. no
  // part of a write_in_parts() was written and, on TCP, the peer acknowledged
  // no byte (bytes_acked()) meanwhile. A peer that reads slowly but steadily
  // is never closed for the size of the backlog it is sent; one that stops
  // reading is closed once the system's buffers are full and the time-out
  // has passed since (a wait of the timer may add up to that time again).
  using WriteOp = std::function<net::awaitable<TevRpcResult<void>>()>;
  net::awaitable<TevRpcResult<void>> write_serialised(WriteOp op);

  // Within an `op` of write_serialised(): writes `data` in parts of at most
  // kWritePart bytes, taken by their offset in `data`, each part progress;
  // by write_part(), or with `raw` by write_raw().
  net::awaitable<TevRpcResult<void>> write_in_parts(std::string_view data, bool raw = false);

  // What one write on the strand asks of the socket at most. It is what
  // shows the peer's progress where the system tells nothing of it (a local
  // socket): at the router's 30 s write time-out, a reader of 9 KiB/s still
  // passes one within each time-out, and one socket write per 256 KiB costs
  // nothing beside copying them. It divides kMaxMessageSize: a WebSocket
  // message of full parts ends at kMaxMessageSize exactly.
  static constexpr std::size_t kWritePart = 256 * 1024;
  static_assert(kMaxMessageSize % kWritePart == 0);

  // --- any thread ---
  // How much of `data` write_now() took.
  enum class DirectWrite { None, All, Partly };
  // Writes what the socket takes of `data` at once, without waiting and
  // without going through the strand, when no write of the strand is in
  // progress and the connection is open. None: nothing was written (the
  // caller writes on the strand, which also reports errors). All: written.
  // Partly: the rest was moved out of `data` and is owed by the connection;
  // the next write_serialised() sends it first and reports its outcome.
  DirectWrite write_now(std::string& data);
  // True while the rest of a partial write_now() is not yet written (owed, or
  // its write on the strand still under way). Lock-free: a caller that saw the
  // partial write's bytes counted (under a lock taken after write_now()
  // returned) sees it.
  bool owes() const { return owes_.load(std::memory_order_acquire); }

  // --- on the strand: writes of a layer of the stream ---
  // A write on the socket that does not come through write_serialised() (a
  // WebSocket layer's answer to a ping or a close, made inside a read) is
  // held apart from direct writes like those of write_serialised(): from its
  // start to its end no direct write runs, and it goes after what a partial
  // direct write left owed. hold_direct_writes() turns direct writes off
  // until release_direct_writes(); false when bytes are owed, which
  // write_owed() then writes (or waits for, when a write_serialised() under
  // way has taken them) before the layer's own write starts.
  bool hold_direct_writes();
  void release_direct_writes();
  net::awaitable<TevRpcResult<void>> write_owed();
  // No direct write from now on: the connection's stream is ending (a
  // WebSocket close frame went or came) or was cut.
  void end_direct_writes();

 protected:
  // What a direct write puts before the bytes it is given (a WebSocket
  // frame's header).
  struct DirectHead {
    std::array<char, 10> bytes{};
    std::size_t size = 0;
  };
  // Non-blocking write on the socket, called under the direct-write lock and
  // so never concurrently with close_socket(); 0 when nothing was written or
  // the connection kind has no such write.
  virtual std::size_t try_write_some(std::string_view) { return 0; }
  // The direct write of `data`: try_write_some() by default. A connection
  // that puts a header before it (in `head`) writes both in one
  // non-blocking write; how many bytes of the two it wrote.
  virtual std::size_t try_write_direct(std::string_view data, DirectHead& /*head*/) { return try_write_some(data); }
  // Writes `bytes` on the stream as they are: the rest of a partial
  // write_now(), which no layer of the stream may frame again. A part by
  // default (a TCP stream's parts are its bytes as they are).
  virtual net::awaitable<TevRpcResult<void>> write_raw(std::string_view bytes) { return write_part(bytes, true); }
  // Shuts the socket down both ways from any thread when close() is called,
  // for connections read or written off the strand (under both locks).
  virtual void shut_down_anywhere() {}
  // Runs `close` (closing the socket) under the direct-write lock and the
  // read lock, so that no write_now() nor read off the strand runs on a
  // closed (or reused) descriptor.
  void close_socket(const std::function<void()>& close);
  // The read lock, held when the connection is still open; not held (and
  // the socket not to be read off the strand) once it is closing. Apart
  // from the direct-write lock: a read and a write of one socket, on two
  // threads, never wait for each other (each may take a system call's time
  // under its lock), only for a close.
  std::unique_lock<std::mutex> lock_open_socket();

 private:
  void mark_closing();
  // With writing_ set and direct writes held off: writes what a partial
  // write_now() left owed, as it is, under the write time-out. Fails once
  // owed bytes were lost.
  net::awaitable<TevRpcResult<void>> settle_owed();
  net::awaitable<TevRpcResult<void>> timed_write(const WriteOp& op);
  void arm_write_timer(std::chrono::steady_clock::time_point at);
  void on_write_timer();
  // True when the peer acknowledged bytes since the timer last looked.
  bool peer_took_bytes();

  net::any_io_executor strand_;
  base::LoggerPtr log_;
  Timeouts timeouts_;

  std::mutex direct_mutex_;
  std::mutex read_mutex_;        // taken after direct_mutex_ where both are
  // Guarded by direct_mutex_: writes on the strand under way (write_serialised()
  // and the holds of a layer); no direct write while not 0.
  std::uint32_t strand_writes_ = 0;
  // Set under both locks, read under either: the connection is closing, or
  // its stream ending (no direct write).
  bool closed_ = false;
  std::string owed_;             // guarded by direct_mutex_: the rest of a partial direct write
  // Set with owed_ (under direct_mutex_); cleared once its write has ended.
  std::atomic<bool> owes_{false};

  // strand only:
  bool writing_ = false;  // a write_serialised() (or write_owed()) is writing
  // The failure of a write of owed bytes: the stream lost them, and every
  // write after it fails.
  std::unique_ptr<const TevRpcError> owed_lost_;
  std::size_t write_waiters_ = 0;      // write_serialised() calls waiting for the write in progress
  std::uint64_t write_count_ = 0;      // writes started so far
  std::uint64_t timed_write_ = 0;      // the write in progress (0: none)
  // When timed_write_ started or last wrote a part of its bytes.
  std::chrono::steady_clock::time_point write_progressed_;
  // bytes_acked() as last looked at by the timer, when the timer was armed
  // or last ran (nullopt: none or not known).
  std::optional<std::uint64_t> acked_seen_;
  std::uint64_t timed_out_write_ = 0;  // the write that the time-out ended (0: none)
  // One timer per connection bounds every write, rather than one per write;
  // made by the first write on the strand (a plain socket's writes seldom go
  // there), apart from the connection, so that an idle one stays small.
  std::unique_ptr<net::steady_timer> write_timer_;
  bool write_timer_armed_ = false;  // a wait of write_timer_ is pending
  StrandSignal write_done_;
};

// Runs `fn` on `strand` once `limit` has passed, unless the watchdog is
// destroyed first: it closes a connection whose peer stalls a handshake or a
// write. Construct, query and destroy it on `strand` only.
class Watchdog {
 public:
  template <class OnExpiry>
  Watchdog(const net::any_io_executor& strand, std::chrono::steady_clock::duration limit, OnExpiry on_expiry)
      : timer_(std::make_shared<net::steady_timer>(strand, limit)), state_(std::make_shared<State>()) {
    timer_->async_wait([state = state_, fn = std::move(on_expiry)](const boost::system::error_code& ec) mutable {
      // A handler already queued when the watchdog went away must not act.
      if (ec || !state->armed) return;
      state->fired = true;
      fn();
    });
  }
  ~Watchdog() {
    state_->armed = false;
    timer_->cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<net::steady_timer> timer_;
  std::shared_ptr<State> state_;
};

template <class T>
net::awaitable<std::optional<T>> as_optional(net::awaitable<T> op) {
  co_return co_await std::move(op);
}

template <class T>
net::awaitable<T> run_on(const net::any_io_executor& ex, net::awaitable<T> op) {
  // co_spawn needs a default-constructible result: carry it in an optional.
  auto spawned = net::co_spawn(ex, as_optional(std::move(op)), net::use_awaitable);
  auto r = co_await std::move(spawned);
  co_return std::move(*r);
}

// The sink of `conn` (ConnectionCore::make_sink), in connection_sink.cpp.
MessageSinkPtr make_core_sink(std::shared_ptr<ConnectionCore> conn, MessageInterceptorPtr interceptor);

// Io error of a socket error code.
TevRpcError io_error(const boost::system::error_code& ec);

// ConnectionCore::bytes_acked() of the TCP socket `fd`: nullopt when it is
// no TCP socket or the system does not count them.
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

}  // namespace tevrpc::transport::detail

namespace tevrpc::transport::detail {
// split_host_port() without blocking the calling thread.
net::awaitable<std::vector<net::ip::address>> resolve_host(const uri::TevRpcUri& uri);
}  // namespace tevrpc::transport::detail
