// The TCP transport, plain and over TLS: connection, client connect, and the
// server side of the TCP listener.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/strand.hpp"
#include "connection_core.hpp"
#include "pending.hpp"
#include "tevrpc/transport/tcp.hpp"

namespace tevrpc::transport::detail {

namespace {

namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// How a stream of a plain socket waits for its peer while no part of a
// message is buffered.
enum class IdleRead {
  // Waits for the socket to become readable without a read buffer, then
  // reads: an idle connection holds no buffer. For the many connections that
  // a listener accepts.
  Bufferless,
  // Keeps its read buffer and leaves the wait to the read itself. A wait for
  // readability sets the socket's events in the reactor again (a system call
  // per wait); a read does not. For a client's connection.
  KeepBuffer,
};

template <class Stream>
class TcpConnection final : public ConnectionCore {
 public:
  TcpConnection(Stream stream, Timeouts timeouts, IdleRead idle_read = IdleRead::Bufferless)
      : ConnectionCore(stream.get_executor(), kTcpTarget, timeouts), stream_(std::move(stream)), idle_read_(idle_read) {
    boost::system::error_code ec;
    auto ep = lowest().remote_endpoint(ec);
    if (!ec) remote_ = ep;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      stream_.non_blocking(true, ec);
      direct_writes_ = !ec;
    }
  }

  std::optional<tcp::endpoint> remote_addr() const override { return remote_; }

  net::awaitable<ReadOutcome> read_more(FrameBuffer& buf) override {
    auto [ec, n] = co_await stream_.async_read_some(buf.prepare(), base::use_nothrow);
    co_return finish_read(buf, ec, n);
  }

  bool reads_anywhere() const override { return direct_writes_; }

  void shut_down_anywhere() override {
    if (!direct_writes_) return;
    boost::system::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
  }

  // Not a coroutine itself: an idle connection waits in the frame of the
  // idle read alone, the smaller one.
  net::awaitable<ReadOutcome> read_more_anywhere(FrameBuffer& buf) override {
    if (std::is_same_v<Stream, tcp::socket> && idle_read_ == IdleRead::Bufferless && buf.empty()) {
      return read_when_readable(buf);
    }
    return read_under_way(buf);
  }

  net::awaitable<TevRpcResult<void>> write_part(std::string_view part, bool /*last*/) override {
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(part), base::use_nothrow);
    if (ec) co_return base::Unexpected(io_error(ec));
    co_return TevRpcResult<void>();
  }

  std::optional<std::uint64_t> bytes_acked() override { return tcp_bytes_acked(lowest().native_handle()); }

  void close_now() override {
    close_socket([this] {
      boost::system::error_code ec;
      lowest().shutdown(tcp::socket::shutdown_both, ec);
      lowest().close(ec);
    });
  }

 protected:
  std::size_t try_write_some(std::string_view data) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (!direct_writes_) return 0;
      // The socket is non-blocking: this takes what fits in its send buffer.
      boost::system::error_code ec;
      return stream_.write_some(net::buffer(data), ec);
    } else {
      return 0;  // TLS records go through the strand
    }
  }


 public:
  ~TcpConnection() override { close_now(); }

 private:
  // Nothing under way: read what is there at once, else wait without a
  // buffer, so that an idle peer holds no read buffer. When the last read
  // left nothing in the socket (it took less than it had room for), the wait
  // comes first: a read now would most likely find nothing, a system call
  // for no bytes, and the wait sees bytes that came since (setting the
  // socket's events in the reactor looks at what is there). A wait may end
  // with nothing to read (the reactor saw bytes arrive that an earlier read
  // here already took): the read then finds nothing and the wait starts
  // again, still without a buffer. Its frame is what an idle connection
  // holds while it waits: its locals are few (every local of a coroutine has
  // a place in its frame), the read itself is read_now()'s.
  net::awaitable<ReadOutcome> read_when_readable(FrameBuffer& buf) {
    for (;;) {
      if (!drained_) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (read_now(buf, ec, n)) co_return finish_read(buf, ec, n);
      }
      drained_ = false;
      buf.release();
      // Started under the lock that close_now() takes: never on a closed or
      // reused descriptor. The completion goes to the caller's executor.
      auto wait = [this](auto handler) {
        if (auto lock = lock_open_socket()) {
          lowest().async_wait(tcp::socket::wait_read, std::move(handler));
          return;
        }
        auto ex = net::get_associated_executor(handler, stream_.get_executor());
        net::post(ex, [h = std::move(handler)]() mutable { std::move(h)(net::error::operation_aborted); });
      };
      auto [wec] = co_await net::async_initiate<decltype(base::use_nothrow), void(boost::system::error_code)>(
          wait, base::use_nothrow);
      if (wec) co_return base::Unexpected(io_error(wec));
    }
  }

  // One read of what the socket has, without waiting, into `buf`: false
  // when it has nothing (the read would block), else true with its outcome
  // in `ec` and `n` (aborted once the connection is closing).
  bool read_now(FrameBuffer& buf, boost::system::error_code& ec, std::size_t& n) {
    const auto space = buf.prepare();
    {
      auto lock = lock_open_socket();
      if (!lock) {
        ec = net::error::operation_aborted;
        return true;
      }
      n = lowest().read_some(space, ec);
    }
    if (ec == net::error::would_block || ec == net::error::try_again) return false;
    drained_ = !ec && n > 0 && n < space.size();
    return true;
  }

  // A message under way, or a connection that keeps its buffer: the read
  // takes what is there at once, else waits in the reactor for the rest.
  net::awaitable<ReadOutcome> read_under_way(FrameBuffer& buf) {
    auto start = [this](auto handler, net::mutable_buffer space) {
      if (auto lock = lock_open_socket()) {
        stream_.async_read_some(space, std::move(handler));
        return;
      }
      auto ex = net::get_associated_executor(handler, stream_.get_executor());
      net::post(ex, [h = std::move(handler)]() mutable { std::move(h)(net::error::operation_aborted, 0); });
    };
    const auto space = buf.prepare();
    auto [ec, n] = co_await net::async_initiate<decltype(base::use_nothrow), void(boost::system::error_code, std::size_t)>(
        start, base::use_nothrow, space);
    drained_ = !ec && n > 0 && n < space.size();
    co_return finish_read(buf, ec, n);
  }

  static ReadOutcome finish_read(FrameBuffer& buf, const boost::system::error_code& ec, std::size_t n) {
    buf.commit(n);
    if (n > 0) return true;
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) return false;
    if (!ec) return true;
    return base::Unexpected(io_error(ec));
  }

  tcp::socket& lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  Stream stream_;
  IdleRead idle_read_;
  std::optional<tcp::endpoint> remote_;
  bool direct_writes_ = false;  // the socket is non-blocking: write_now() and reads may run off the strand
  bool drained_ = false;        // the last read took all the socket had (fewer bytes than room)
};

KIV_LOGGER(tcp_log, kTcpTarget)

net::awaitable<TevRpcResult<TevRpcTransport>> tcp_tls_accept(tcp::socket socket, SslContextPtr tls,
                                                             MessageInterceptorPtr interceptor, Timeouts timeouts,
                                                             HandshakeStopPtr stop) {
  using Stream = ssl::stream<tcp::socket>;
  auto strand = socket.get_executor();
  auto stream = std::make_shared<Stream>(std::move(socket), *tls);
  boost::system::error_code ec;
  if (stop) {
    stop->on_close(HandshakeStop::closing(strand, stream, [](Stream& s) {
      boost::system::error_code ignored;
      s.next_layer().close(ignored);
    }));
  }
  HandshakeStop::EndsWith ended{stop.get()};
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
                                 Timeouts timeouts, HandshakeStopPtr stop) {
  if (!tls) {
    auto conn = std::make_shared<TcpConnection<tcp::socket>>(std::move(socket), timeouts);
    co_return TevRpcTransport(TevRpcTransport::Kind::Tcp, std::move(conn), std::move(interceptor));
  }
  auto strand = socket.get_executor();
  auto op = run_on(
      strand, tcp_tls_accept(std::move(socket), std::move(tls), std::move(interceptor), timeouts, std::move(stop)));
  co_return co_await std::move(op);
}

}  // namespace tevrpc::transport::detail

namespace tevrpc::transport {

namespace net = boost::asio;

// The send buffer of each end of an in-process pair, as set (see below).
constexpr int kInProcessSocketBytes = 4 * 1024;

TevRpcResult<std::pair<TevRpcTransport, TevRpcTransport>> TevRpcTransport::in_process_pair(
    const net::any_io_executor& executor, Timeouts timeouts) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Unexpected(detail::io_error(boost::system::error_code(errno, boost::system::system_category())));
  }
  // Little waits in the socket itself: what the writing end queues above it
  // stays in its own queue, where its order can still be decided (the
  // router's queue for the host's connection takes its senders' messages in
  // turn). The system doubles the value set.
  for (int fd : fds) {
    const int bytes = kInProcessSocketBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  // A stream socket of the local family: reads and writes are those of TCP;
  // there is no address, so remote_addr() stays empty.
  auto make = [&](int fd, detail::IdleRead idle_read) {
    net::ip::tcp::socket s(base::make_connection_strand(executor));
    boost::system::error_code ec;
    s.assign(net::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    auto conn = std::make_shared<detail::TcpConnection<net::ip::tcp::socket>>(std::move(s), timeouts, idle_read);
    return TevRpcTransport(Kind::Tcp, std::move(conn), nullptr);
  };
  auto a = make(fds[0], detail::IdleRead::KeepBuffer);
  auto b = make(fds[1], detail::IdleRead::Bufferless);
  return std::make_pair(std::move(a), std::move(b));
}

}  // namespace tevrpc::transport

namespace tevrpc::transport::async::tcp {

namespace net = boost::asio;

net::awaitable<TevRpcResult<TevRpcTransport>> TcpTransport::connect(uri::TevRpcUri uri, Timeouts timeouts) {
  std::uint16_t port = uri.port().value_or(80);
  auto addrs = co_await detail::resolve_host(uri);
  if (addrs.empty()) {
    co_return base::Unexpected(
        TevRpcError::transport(TevRpcTransportError::invalid_url("Unable to resolve hostname")));
  }
  net::ip::tcp::socket socket(base::make_connection_strand(co_await net::this_coro::executor));
  net::ip::tcp::endpoint ep(addrs.front(), port);
  auto [ec] = co_await socket.async_connect(ep, base::use_nothrow);
  boost::system::error_code ignored;
  if (!ec) socket.set_option(net::ip::tcp::no_delay(true), ignored);  // messages leave at once
  if (ec) {
    detail::tcp_log()->error("{}", ec.message());
    co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::unable_to_connect()));
  }
  auto conn = std::make_shared<detail::TcpConnection<net::ip::tcp::socket>>(std::move(socket), timeouts,
                                                                            detail::IdleRead::KeepBuffer);
  co_return TevRpcTransport(TevRpcTransport::Kind::Tcp, std::move(conn), nullptr);
}

}  // namespace tevrpc::transport::async::tcp
