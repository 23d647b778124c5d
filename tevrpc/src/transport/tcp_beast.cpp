// The TCP transport, plain and over TLS: connection, client connect, and the
// server side of the TCP listener.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "connection_core.hpp"
#include "pending.hpp"
#include "tevrpc/transport/tcp.hpp"

namespace tevrpc::transport::detail {

namespace {

namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

inline constexpr std::size_t kTcpReadChunk = 4096;

template <class Stream>
class TcpConnection final : public ConnectionCore {
 public:
  TcpConnection(Stream stream, Timeouts timeouts)
      : ConnectionCore(stream.get_executor(), kTcpTarget, timeouts), stream_(std::move(stream)) {
    boost::system::error_code ec;
    auto ep = lowest().remote_endpoint(ec);
    if (!ec) remote_ = ep;
  }

  std::optional<tcp::endpoint> remote_addr() const override { return remote_; }

  net::awaitable<ReadOutcome> read_more(std::string& buf) override {
    std::size_t old = buf.size();
    buf.resize(old + kTcpReadChunk);
    auto [ec, n] = co_await stream_.async_read_some(net::buffer(buf.data() + old, kTcpReadChunk), base::use_nothrow);
    buf.resize(old + n);
    if (n > 0) co_return true;
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) co_return false;
    if (!ec) co_return true;
    co_return base::Unexpected(io_error(ec));
  }

  net::awaitable<TevRpcResult<void>> write_bytes(std::string data) override {
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(data), base::use_nothrow);
    if (ec) co_return base::Unexpected(io_error(ec));
    co_return TevRpcResult<void>();
  }

  void close_now() override {
    boost::system::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  ~TcpConnection() override { close_now(); }

 private:
  tcp::socket& lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  Stream stream_;
  std::optional<tcp::endpoint> remote_;
};

const base::LoggerPtr& tcp_log() {
  static const auto& log = base::logger(kTcpTarget);
  return log;
}

net::awaitable<TevRpcResult<TevRpcTransport>> tcp_tls_accept(tcp::socket socket, SslContextPtr tls,
                                                             MessageInterceptorPtr interceptor, Timeouts timeouts) {
  using Stream = ssl::stream<tcp::socket>;
  auto strand = socket.get_executor();
  auto stream = std::make_shared<Stream>(std::move(socket), *tls);
  boost::system::error_code ec;
  {
    std::weak_ptr<Stream> weak = stream;
    Watchdog dog(strand, timeouts.tls_handshake, [weak] {
      boost::system::error_code ignored;
      if (auto s = weak.lock()) s->next_layer().close(ignored);
    });
    std::tie(ec) = co_await stream->async_handshake(ssl::stream_base::server, base::use_nothrow);
    if (dog.fired()) co_return base::Unexpected(tls_handshake_timeout_error());
  }
  if (ec) {
    tcp_log()->trace("ERROR : Tls Handshake failed with {} ({}:{})", ec.message(), ec.category().name(), ec.value());
    co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::unable_to_connect()));
  }
  auto conn = std::make_shared<TcpConnection<Stream>>(std::move(*stream), timeouts);
  co_return TevRpcTransport(TevRpcTransport::Kind::Tcp, std::move(conn), std::move(interceptor));
}

}  // namespace

PendingTransport::Op tcp_pending(tcp::socket socket, SslContextPtr tls, MessageInterceptorPtr interceptor,
                                 Timeouts timeouts) {
  if (!tls) {
    auto conn = std::make_shared<TcpConnection<tcp::socket>>(std::move(socket), timeouts);
    co_return TevRpcTransport(TevRpcTransport::Kind::Tcp, std::move(conn), std::move(interceptor));
  }
  auto strand = socket.get_executor();
  auto op = run_on(strand, tcp_tls_accept(std::move(socket), std::move(tls), std::move(interceptor), timeouts));
  co_return co_await std::move(op);
}

}  // namespace tevrpc::transport::detail

namespace tevrpc::transport::async::tcp {

namespace net = boost::asio;

net::awaitable<TevRpcResult<TevRpcTransport>> TcpTransport::connect(uri::TevRpcUri uri, Timeouts timeouts) {
  std::uint16_t port = uri.port().value_or(80);
  auto addrs = co_await detail::resolve_host(uri);
  if (addrs.empty()) {
    co_return base::Unexpected(
        TevRpcError::transport(TevRpcTransportError::invalid_url("Unable to resolve hostname")));
  }
  net::ip::tcp::socket socket(net::make_strand(co_await net::this_coro::executor));
  net::ip::tcp::endpoint ep(addrs.front(), port);
  auto [ec] = co_await socket.async_connect(ep, base::use_nothrow);
  boost::system::error_code ignored;
  if (!ec) socket.set_option(net::ip::tcp::no_delay(true), ignored);  // messages leave at once
  if (ec) {
    detail::tcp_log()->error("{}", ec.message());
    co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::unable_to_connect()));
  }
  auto conn = std::make_shared<detail::TcpConnection<net::ip::tcp::socket>>(std::move(socket), timeouts);
  co_return TevRpcTransport(TevRpcTransport::Kind::Tcp, std::move(conn), nullptr);
}

}  // namespace tevrpc::transport::async::tcp
