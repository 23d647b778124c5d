#pragma once
// The WebSocket connection behind client and server WebSocket transports.

#include <chrono>
#include <memory>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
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

using PlainWs = boost::beast::websocket::stream<WsTcpSocket>;
using TlsWs = boost::beast::websocket::stream<boost::asio::ssl::stream<WsTcpSocket>>;

// The bounded endings; always complete with success (the WebSocket layer
// reports why the connection ended).
net::awaitable<boost::system::error_code> ws_bounded_teardown(WsTcpSocket& s, bool server);
net::awaitable<boost::system::error_code> ws_bounded_teardown(boost::asio::ssl::stream<WsTcpSocket>& s, bool server);

template <class Stream, class Handler>
void ws_spawn_teardown(boost::beast::role_type role, Stream& s, Handler&& handler) {
  net::co_spawn(s.get_executor(), ws_bounded_teardown(s, role == boost::beast::role_type::server),
                base::log_exceptions(base::logger(kWsTarget), "WebSocket teardown",
                                     [h = std::decay_t<Handler>(std::forward<Handler>(handler))](
                                         boost::system::error_code ec) mutable { std::move(h)(ec); }));
}

// Found by the WebSocket layer through argument-dependent lookup in place of
// its own unbounded teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, WsTcpSocket& s, Handler&& handler) {
  ws_spawn_teardown(role, s, std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(boost::beast::role_type role, boost::asio::ssl::stream<WsTcpSocket>& s, Handler&& handler) {
  ws_spawn_teardown(role, s, std::forward<Handler>(handler));
}

inline constexpr std::string_view kWsListenerTarget = "tevrpc::transport::async::websocket_listener";

// An upgraded WebSocket as a connection. With `keep_alive`, the first read of
// a stream starts the ping schedule: Timeouts::keep_alive_base, doubling with
// every ping that no ping or pong frame from the peer answered.
std::shared_ptr<ConnectionCore> make_ws_connection(PlainWs ws, bool keep_alive, Timeouts timeouts);
std::shared_ptr<ConnectionCore> make_ws_connection(TlsWs ws, bool keep_alive, Timeouts timeouts);

// "<message> (<category>:<value>)": the structure form of a socket error.
std::string error_code_debug(const boost::system::error_code& ec);

}  // namespace tevrpc::transport::detail
