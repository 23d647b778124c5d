#pragma once
// Turning an accepted socket into a pending transport (its handshakes still to
// run), per listener kind. The returned operation runs the handshakes on the
// connection's strand; destroying it unstarted closes the socket.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tevrpc/transport/listener.hpp"
#include "tls_context.hpp"

namespace tevrpc::transport::detail {

// TCP, or TCP+TLS when `tls` is set (server handshake under
// Timeouts::tls_handshake).
PendingTransport::Op tcp_pending(boost::asio::ip::tcp::socket socket, SslContextPtr tls,
                                 MessageInterceptorPtr interceptor, Timeouts timeouts);

// WebSocket server, over TLS when `tls` is set; keep-alive pings when
// `keep_alive` is set.
PendingTransport::Op ws_pending(boost::asio::ip::tcp::socket socket, SslContextPtr tls,
                                MessageInterceptorPtr interceptor, bool keep_alive, Timeouts timeouts);

}  // namespace tevrpc::transport::detail
