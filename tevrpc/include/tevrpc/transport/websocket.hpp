#pragma once
// The WebSocket client transport. Only binary WebSocket messages carry data;
// their payloads form one byte sequence cut into messages by each header's
// `size`, and each flush of a sink sends everything queued as one binary
// WebSocket message (as several of at most kMaxMessageSize bytes each when
// more is queued, since receivers refuse larger WebSocket messages). Text
// messages and close frames fail the stream.

#include <boost/asio/awaitable.hpp>

#include "tevrpc/error.hpp"
#include "tevrpc/transport/transport.hpp"
#include "tevrpc/transport/uri.hpp"

namespace tevrpc::transport::async::websocket {

struct WebSocketTransport {
  // Connects a "ws" or "wss" URI: TCP to the first IPv4 address of the host,
  // TLS for "wss" (chain and host name verified; TLS 1.2 or later), then the
  // WebSocket handshake, each handshake bounded by its time-out. Errors at the
  // call: Internal "Bad server url", Transport/InvalidUrl "Unknown scheme ...",
  // Transport/UnableToConnect (host unresolved, no IPv4 address). Every later
  // failure is logged at trace level and returned as Transport/UnableToConnect.
  static boost::asio::awaitable<TevRpcResult<TevRpcTransport>> connect(uri::TevRpcUri uri,
                                                                        ConnectOptions options = {});
};

}  // namespace tevrpc::transport::async::websocket
