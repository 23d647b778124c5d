#pragma once
// Turning an accepted socket into a pending transport (its handshakes still to
// run), per listener kind. The returned operation runs the handshakes on the
// connection's strand; destroying it unstarted closes the socket.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "tevrpc/transport/listener.hpp"
#include "tls_context.hpp"

namespace tevrpc::transport::detail {

// Closes a connection within its TLS or WebSocket handshake from any thread:
// the handshake, once it runs, says how to close its stream (a hop to its
// strand); a close asked before is done as soon as it says so, and one asked
// after the handshake ended closes nothing (the transport is closed instead).
class HandshakeStop {
 public:
  // By the handshake, on its strand: `close` closes its stream.
  void on_close(std::function<void()> close) {
    std::unique_lock lock(mutex_);
    if (asked_) {
      lock.unlock();
      close();
      return;
    }
    close_ = std::move(close);
  }
  // By the handshake once it ended, either way.
  void ended() {
    std::lock_guard lock(mutex_);
    close_ = nullptr;
  }
  // Calls ended() when it goes: a handshake's frame holds one.
  struct EndsWith {
    HandshakeStop* stop;
    ~EndsWith() {
      if (stop) stop->ended();
    }
  };

  // Any thread.
  void close() {
    std::function<void()> close;
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
      close.swap(close_);
    }
    if (close) close();
  }

  // How a handshake on `strand` closes the lowest layer of `stream` (held
  // weakly: a stream gone has nothing to close).
  template <class Stream, class Close>
  static std::function<void()> closing(const boost::asio::any_io_executor& strand,
                                       const std::shared_ptr<Stream>& stream, Close close_lowest) {
    return [strand, weak = std::weak_ptr<Stream>(stream), close_lowest] {
      boost::asio::post(strand, [weak, close_lowest] {
        if (auto s = weak.lock()) close_lowest(*s);
      });
    };
  }

 private:
  std::mutex mutex_;
  std::function<void()> close_;  // guarded by mutex_
  bool asked_ = false;           // guarded by mutex_
};
using HandshakeStopPtr = std::shared_ptr<HandshakeStop>;

// TCP, or TCP+TLS when `tls` is set (server handshake under
// Timeouts::tls_handshake). `stop`, when given, can end the handshake.
PendingTransport::Op tcp_pending(boost::asio::ip::tcp::socket socket, SslContextPtr tls,
                                 MessageInterceptorPtr interceptor, Timeouts timeouts, HandshakeStopPtr stop = nullptr);

// The keep-alive pings of a listener's WebSocket connections, on one timer
// (websocket_connection.hpp).
class PingSchedule;
std::shared_ptr<PingSchedule> make_ping_schedule(const boost::asio::any_io_executor& ex);

// WebSocket server, over TLS when `tls` is set; keep-alive pings on `pings`
// when given. `stop`, when given, can end the handshakes.
PendingTransport::Op ws_pending(boost::asio::ip::tcp::socket socket, SslContextPtr tls,
                                MessageInterceptorPtr interceptor, std::shared_ptr<PingSchedule> pings,
                                Timeouts timeouts, HandshakeStopPtr stop = nullptr);

}  // namespace tevrpc::transport::detail
