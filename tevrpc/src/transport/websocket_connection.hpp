#pragma once
// The WebSocket connection behind client and server WebSocket transports.

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "connection_core.hpp"

namespace tevrpc::transport::detail {

using PlainWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsWs = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

inline constexpr std::string_view kWsListenerTarget = "tevrpc::transport::async::websocket_listener";

// An upgraded WebSocket as a connection. With `keep_alive`, the first read of
// a stream starts the ping schedule: Timeouts::keep_alive_base, doubling with
// every ping that no ping or pong frame from the peer answered.
std::shared_ptr<ConnectionCore> make_ws_connection(PlainWs ws, bool keep_alive, Timeouts timeouts);
std::shared_ptr<ConnectionCore> make_ws_connection(TlsWs ws, bool keep_alive, Timeouts timeouts);

// "<message> (<category>:<value>)": the structure form of a socket error.
std::string error_code_debug(const boost::system::error_code& ec);

}  // namespace tevrpc::transport::detail
