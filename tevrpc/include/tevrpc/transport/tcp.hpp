#pragma once
// The TCP transport: messages back to back on one TCP connection, each cut by
// its header's `size`.

#include <boost/asio/awaitable.hpp>

#include "tevrpc/error.hpp"
#include "tevrpc/transport/transport.hpp"
#include "tevrpc/transport/uri.hpp"

namespace tevrpc::transport::async::tcp {

struct TcpTransport {
  // One connection attempt to the first address of the URI's host, on the
  // URI's port (80 when absent or unreadable). Errors: Transport/InvalidUrl
  // "Unable to resolve hostname"; Transport/UnableToConnect (the cause is
  // logged at error level). No time-out of its own.
  static boost::asio::awaitable<TevRpcResult<TevRpcTransport>> connect(uri::TevRpcUri uri, Timeouts timeouts = {});
};

}  // namespace tevrpc::transport::async::tcp
