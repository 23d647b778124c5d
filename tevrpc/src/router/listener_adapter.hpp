#pragma once
// The router's view of its listener and of the host's interceptor, over the
// library's transports (listener_adapter.cpp is the only file that knows them).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/open_files.hpp"
#include "base/shares.hpp"
#include "router/connection.hpp"
#include "router/queue_ledger.hpp"
#include "tevrpc/router.hpp"

namespace tevrpc {

// One accepted connection whose TLS and WebSocket handshakes may still be due.
// Its task runs on `executor` (the connection's strand).
struct PendingConnection {
  boost::asio::any_io_executor executor;
  std::function<boost::asio::awaitable<TevRpcResult<AcceptedConnection>>()> open;
};

class RouterListener {
 public:
  virtual ~RouterListener() = default;
  // The next accepted connection, the accept error, or nullopt once the
  // listener is closed.
  virtual boost::asio::awaitable<TevRpcResult<std::optional<PendingConnection>>> next() = 0;
};

// Builds and binds the listener of `url`; the listener's own errors unchanged.
// Accepted connections run on `connection_executors` in turn (on `executor`
// when empty); they take their places from `places` when given (else from
// places of the listener's own, TevRpcListenerBuilder::max_connections).
TevRpcResult<std::unique_ptr<RouterListener>> bind_router_listener(
    const std::string& url, boost::asio::any_io_executor executor, const std::optional<TlsOptions>& tls_options,
    const MessageInterceptor* interceptor, std::shared_ptr<QueueLedger> ledger = nullptr,
    std::vector<boost::asio::any_io_executor> connection_executors = {},
    std::optional<base::ListenerPlaces> places = std::nullopt);

// The router's view of a transport; `ledger` (may be null) counts what is
// queued for it.
AcceptedConnection accepted_from_transport(transport::TevRpcTransport t, std::shared_ptr<QueueLedger> ledger = nullptr);
// The router's view of a host connection made in process: what peers send it
// waits in a HostQueue whose memory `waiting` shares out by source.
AcceptedConnection accepted_host_connection(transport::TevRpcTransport t, std::shared_ptr<QueueLedger> ledger,
                                            const base::Shares& waiting);

// A sink that hands every message to a clone of `interceptor` (the way out to
// the other routers of a cluster).
std::unique_ptr<PeerSink> make_interceptor_sink(const MessageInterceptor& interceptor);
std::unique_ptr<MessageInterceptor> clone_interceptor(const MessageInterceptor& interceptor);

}  // namespace tevrpc
