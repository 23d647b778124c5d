#pragma once
// The router's listener: a listener URL ("tcp", "tls", "ws" or "wss") turned
// into a bound socket that yields one PendingTransport per accepted connection.
//
//   auto builder = TevRpcListenerBuilder::from_uri("ws://127.0.0.1:0");
//   builder->executor = ex;                 // required; also enables keep-alive
//   auto listener = std::move(*builder).build();
//   auto incoming = std::move(*listener).incoming();
//   while (auto pending = co_await incoming.next()) ...   // run each in a task of its own
//
// "tls" (TLS over TCP) and "wss" need TlsOptions; "ws" given options runs TLS
// too, while "tcp" drops them with a warning. Options whose identity cannot be
// loaded fail build() (no plain-text fallback). TLS listeners accept TLS 1.2
// and later only.
//
// Connections are shared out by source (base::Source: an IPv4 address, an
// IPv6 /64) within `places`, the pool of connection places the program's
// run shares between its listeners (base::OpenFileShares: the open files
// the rest of the process does not need), or within `max_connections` of
// the listener's own: each holds a place from its accept to its end
// (base::Shares), so that the listener never takes the descriptors the rest
// of the process needs. While places are free a source takes as many as it
// likes (many peers behind one NAT), whichever listener holds the others.
// Once all are taken, a new connection from a source under its fair share
// (the places divided among the sources holding them) takes the place of a
// connection of the source that holds the most: here, one still waiting for
// its admission (the peer's first message) first, then the one admitted
// last; a connection within its TLS or WebSocket handshake cannot be closed
// yet and keeps its place. A new connection from a source holding its share
// or more is closed at once, unless the listener holds less than its floor
// of a shared pool (then the other listener makes room).
//
// Connections on their way in (from the accept through the TLS and WebSocket
// handshakes to their admission, which the server tells by letting go of
// the pending slot) hold one of `max_pending` handshake slots
// (kMaxPendingConnections, at most half the places), shared out by source
// alike: while slots are free a source takes as many as it likes; when all
// are taken, a new connection from a source under its fair share takes the
// slot of a connection of the source holding the most, the one of it that
// progressed least (its handshakes ended, or it was accepted, longest ago),
// which is closed wherever it stands, and a new connection from a source
// holding its share or more is closed at once. Each handshake (TLS,
// WebSocket) is bounded by its time-out in `timeouts`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/open_files.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/transport/interceptor.hpp"
#include "tevrpc/transport/timeouts.hpp"
#include "tevrpc/transport/tls_options.hpp"
#include "tevrpc/transport/transport.hpp"

namespace tevrpc::transport::async::tcp_listener {

class TevRpcListener;

inline constexpr std::size_t kMaxPendingConnections = 1024;

struct TevRpcListenerBuilder {
  // Parses the URL: Internal (URI error text), Transport/InvalidProtocol ("No
  // protocol specified" or the scheme), Transport/InvalidUrl ("No local ipAddr
  // specified"). The port defaults to 80 (tcp, ws) or 443 (tls, wss).
  static TevRpcResult<TevRpcListenerBuilder> from_uri(std::string_view url);
  // The port from_uri gives a listener on `url`, without resolving its host:
  // the URL's port, else its scheme's default. Nothing when from_uri refuses
  // the URL's text or scheme.
  static std::optional<std::uint16_t> bound_port(std::string_view url);

  // Binds the socket. Internal errors for missing TLS options / address /
  // protocol / executor, Transport/TlsError when the identity cannot be
  // loaded, Io when the bind fails.
  TevRpcResult<TevRpcListener> build() &&;

  std::optional<boost::asio::ip::tcp::endpoint> addr;
  std::optional<bool> websocket;
  bool tls = false;
  std::optional<TlsOptions> tls_options;
  MessageInterceptorPtr interceptor;
  std::optional<boost::asio::any_io_executor> executor;
  // Where accepted connections run, taken in turn. Given single-threaded
  // io_contexts (a thread each), a connection's reads, handshakes and tasks
  // stay on one thread, with no hand-over between threads per message.
  // Empty: on `executor`.
  std::vector<boost::asio::any_io_executor> connection_executors;
  Timeouts timeouts;
  std::size_t max_pending = kMaxPendingConnections;
  // The places of the connections: the pool the program shares between its
  // listeners and this listener's part of it; none: `max_connections` of its
  // own (0: all the places the process's open-file limit leaves the
  // listeners, base::OpenFileShares, when built).
  std::optional<base::ListenerPlaces> places;
  std::size_t max_connections = 0;
};

// An accepted connection on its way to becoming a transport (TLS and WebSocket
// handshakes). Run it in a task of its own; dropping it closes the connection.
class PendingTransport {
 public:
  using Op = boost::asio::awaitable<TevRpcResult<TevRpcTransport>>;
  PendingTransport(Op op, std::shared_ptr<void> slot, boost::asio::any_io_executor executor,
                   std::shared_ptr<void> place = nullptr)
      : op_(std::move(op)), slot_(std::move(slot)), executor_(std::move(executor)), place_(std::move(place)) {}

  // The connection's strand, on which its handshakes, reads and writes run:
  // a task that serves the connection runs there too, so that its reads and
  // flushes need no hop to another executor.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Completes the handshakes; call once. The returned operation owns the
  // connection: this object may go away before it is awaited. The
  // connection's places go once the handshakes are over.
  Op wait() &&;
  // The same operation, and the connection's place among the pending ones,
  // which the caller holds for as long as the connection still counts as
  // pending (a server waiting for the first message keeps it until then, and
  // lets it go once it has admitted the peer).
  std::pair<Op, std::shared_ptr<void>> split() &&;
  // The connection's place among the listener's connections, which the
  // caller holds for as long as the connection lives (giving way closes the
  // connection). Take it before split().
  const std::shared_ptr<void> &place() const { return place_; }

 private:
  Op op_;
  std::shared_ptr<void> slot_;  // holds a pending-connection slot while alive
  boost::asio::any_io_executor executor_;
  std::shared_ptr<void> place_;  // holds a place among the connections while alive
};

// The stream of accepted connections. One coroutine at a time calls next().
class TevRpcListenerIncoming {
 public:
  struct Impl;
  explicit TevRpcListenerIncoming(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // The next accepted connection; an accept error is returned as Io (the
  // stream goes on after it); nullopt once close() was called.
  boost::asio::awaitable<TevRpcResult<std::optional<PendingTransport>>> next();
  // Stops accepting and closes the listening socket; any thread.
  void close();
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class TevRpcListener {
 public:
  explicit TevRpcListener(std::shared_ptr<TevRpcListenerIncoming::Impl> impl) : impl_(std::move(impl)) {}
  bool is_websocket() const;
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  TevRpcListenerIncoming incoming() && { return TevRpcListenerIncoming(std::move(impl_)); }

 private:
  std::shared_ptr<TevRpcListenerIncoming::Impl> impl_;
};

}  // namespace tevrpc::transport::async::tcp_listener

namespace tevrpc::transport {
using async::tcp_listener::PendingTransport;
using async::tcp_listener::TevRpcListener;
using async::tcp_listener::TevRpcListenerBuilder;
using async::tcp_listener::TevRpcListenerIncoming;
}  // namespace tevrpc::transport
