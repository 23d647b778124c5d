#pragma once
// The time-outs of every wait on the other side of a connection, and the
// time-out wrapper that bounds such a wait with a fixed duration and error.
//
//   step                                   default  expiry error
//   TLS handshake (client and server)      5 s      Proto "Tls handshake timed out after 5 sec"
//   WebSocket handshake, client side       5 s      Proto "Tls handshake timed out after 10 sec"
//   WebSocket handshake, server side       5 s      Proto "Tls handshake timed out after 5 sec"
//   router admission (first message)       10 s     Proto "handshake timed out after 10"
//   RPC peer's connection attempt          30 s     Proto "Connection attempt timed out after 30s"
//   reply to one RPC peer request          caller   Internal "timed out"
//   a write the peer takes nothing of      30 s     Io TimedOut "write timed out after 30s" (the
//     (a flush or a keep-alive ping)                connection is closed)
//
// Durations live in Timeouts so that tests can inject short ones.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "tevrpc/error.hpp"

namespace tevrpc::transport {

struct Timeouts {
  std::chrono::steady_clock::duration tls_handshake = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ws_handshake = std::chrono::seconds(5);
  // A flush (or a keep-alive ping) of which the peer takes nothing for this
  // time fails and closes the connection; a flush of any size passes as long
  // as the peer takes some of it within each such time.
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);
  // The first keep-alive ping of a server WebSocket; each unanswered ping
  // doubles the next interval.
  std::chrono::steady_clock::duration keep_alive_base = std::chrono::seconds(60);
};

inline constexpr std::chrono::seconds kAdmissionTimeout{10};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};

// Expiry errors of the table above.
TevRpcError tls_handshake_timeout_error();
TevRpcError client_ws_handshake_timeout_error();
TevRpcError server_ws_handshake_timeout_error();
TevRpcError admission_timeout_error();
TevRpcError connect_timeout_error(std::chrono::nanoseconds limit);
TevRpcError reply_timeout_error();

// Short form of a duration: "30s", "1.5s", "500ms", "2.5µs", "7ns".
std::string format_duration_short(std::chrono::nanoseconds d);

// Runs `op`; when it has not finished after `limit`, cancels it and returns
// `expiry`. The result of an `op` that finishes first passes unchanged.
template <class T>
boost::asio::awaitable<TevRpcResult<T>> with_deadline(boost::asio::awaitable<TevRpcResult<T>> op,
                                                      std::chrono::steady_clock::duration limit,
                                                      TevRpcError expiry) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (std::move(op) || timer.async_wait(base::use_nothrow));
  if (first.index() == 1) co_return base::Unexpected(std::move(expiry));
  co_return std::get<0>(std::move(first));
}

}  // namespace tevrpc::transport
