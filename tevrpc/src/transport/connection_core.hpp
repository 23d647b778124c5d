#pragma once
// ConnectionCore: what the TCP and WebSocket connections share. A connection
// lives on a strand of its own; its stream and sinks hop onto that strand for
// every socket operation, so reads, writes and pings never run concurrently on
// the socket object.
//
// The incoming byte sequence is cut into messages by each header's `size`
// (exactly `size` bytes per message); a header announcing more than
// kMaxMessageSize fails the stream and closes the connection.
//
// Thread-safety: make_stream/make_sink/remote_addr from any thread; the
// virtual socket operations run on the strand only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "base/log.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/transport/timeouts.hpp"
#include "tevrpc/transport/transport.hpp"

namespace tevrpc::transport::detail {

namespace net = boost::asio;

inline constexpr std::string_view kTcpTarget = "tevrpc::transport::async::tcp";
inline constexpr std::string_view kWsTarget = "tevrpc::transport::async::websocket";

// The read buffer of a stream: bytes received and not yet decoded.
class FrameBuffer {
 public:
  // True when a complete message (by its `size`) is buffered.
  bool complete() const;
  // Error when the buffered header announces more than kMaxMessageSize.
  TevRpcResult<void> check_size() const;
  // Decodes and removes the first message. Only when complete(). On a decode
  // error the buffer keeps its bytes.
  TevRpcResult<TevRpcMessage> take();
  std::string& bytes() { return buf_; }

 private:
  std::uint32_t declared_size() const;
  std::string buf_;
};

// A condition for coroutines on one strand: wait() suspends until the next
// notify_all(). Strand only.
class StrandSignal {
 public:
  explicit StrandSignal(const net::any_io_executor& strand)
      : timer_(strand, net::steady_timer::time_point::max()) {}
  net::awaitable<void> wait();
  void notify_all() { timer_.cancel(); }

 private:
  net::steady_timer timer_;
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
  // Reads more of the connection into `buf`.
  virtual net::awaitable<ReadOutcome> read_more(std::string& buf) = 0;
  // Writes `data` whole (one WebSocket message on WebSocket). Bounded by
  // Timeouts::write by the caller.
  virtual net::awaitable<TevRpcResult<void>> write_bytes(std::string data) = 0;
  // Closes the socket at once; pending operations end with an error.
  virtual void close_now() = 0;
  // Called at every read of a stream (keep-alive hook).
  virtual void on_stream_poll() {}

  // Runs `op` (a write on the socket) after any write in progress, under the
  // write time-out; a write that times out closes the connection.
  using WriteOp = std::function<net::awaitable<TevRpcResult<void>>()>;
  net::awaitable<TevRpcResult<void>> write_serialised(WriteOp op);

 private:
  net::any_io_executor strand_;
  base::LoggerPtr log_;
  Timeouts timeouts_;
  // strand only:
  bool writing_ = false;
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

// Io error of a socket error code.
TevRpcError io_error(const boost::system::error_code& ec);

}  // namespace tevrpc::transport::detail

namespace tevrpc::transport::detail {
// split_host_port() without blocking the calling thread.
net::awaitable<std::vector<net::ip::address>> resolve_host(const uri::TevRpcUri& uri);
}  // namespace tevrpc::transport::detail
