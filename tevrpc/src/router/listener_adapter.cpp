// The router's listener and connections over TCP.

#include "router/listener_adapter.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "base/log.hpp"

namespace tevrpc {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t kOutboxLimit = 8 * 1024 * 1024;  // bytes queued for one peer
constexpr auto kCloseGrace = std::chrono::seconds(2);  // bounded drain before a close

TevRpcError io_error(const boost::system::error_code& ec) { return TevRpcError::io(IoError::from_error_code(ec)); }

// One accepted TCP connection, shared by its reading and writing halves.
// Everything below runs on the connection's strand except send(), which only
// touches the outbox under its mutex.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(tcp::socket s) : socket_(std::move(s)), timer_(socket_.get_executor()) {}

  net::awaitable<TevRpcResult<std::optional<TevRpcMessage>>> next() {
    while (true) {
      if (rbuf_.size() >= 4) {
        std::uint32_t size = static_cast<std::uint8_t>(rbuf_[0]) | (static_cast<std::uint8_t>(rbuf_[1]) << 8) |
                             (static_cast<std::uint8_t>(rbuf_[2]) << 16) |
                             (static_cast<std::uint32_t>(static_cast<std::uint8_t>(rbuf_[3])) << 24);
        if (auto ok = check_message_size(size); !ok) co_return base::Unexpected(std::move(ok).error());
        if (rbuf_.size() > 4 && rbuf_.size() >= size) {
          ByteReader in{std::string_view(rbuf_)};
          auto m = TevRpcMessage::read_from(in);
          if (!m) co_return base::Unexpected(std::move(m).error());
          rbuf_.erase(0, in.position());
          co_return std::optional<TevRpcMessage>(std::move(m).value());
        }
      }
      char chunk[4096];
      auto [ec, n] = co_await socket_.async_read_some(net::buffer(chunk), base::use_nothrow);
      if (ec == net::error::eof) co_return std::optional<TevRpcMessage>{};
      if (ec) co_return base::Unexpected(io_error(ec));
      rbuf_.append(chunk, n);
    }
  }

  bool has_buffered() const {
    if (rbuf_.size() <= 4) return false;
    std::uint32_t size = static_cast<std::uint8_t>(rbuf_[0]) | (static_cast<std::uint8_t>(rbuf_[1]) << 8) |
                         (static_cast<std::uint8_t>(rbuf_[2]) << 16) |
                         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(rbuf_[3])) << 24);
    return rbuf_.size() >= size;
  }

  TevRpcResult<void> send(const TevRpcMessage& m) {
    std::lock_guard lock(out_mutex_);
    if (failed_) return base::Unexpected(TevRpcError::transport(TevRpcTransportError::connection_reset()));
    if (pending_.size() >= kOutboxLimit) return {};  // full: dropped
    return m.write_to(pending_);
  }

  void flush() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->start_write(); });
  }

  void close() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->start_write();
      if (!self->writing_) {
        self->shutdown();
        return;
      }
      self->timer_.expires_after(kCloseGrace);
      self->timer_.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->shutdown();
      });
    });
  }

 private:
  void start_write() {
    if (writing_ || !socket_.is_open()) return;
    {
      std::lock_guard lock(out_mutex_);
      if (pending_.empty()) {
        if (closing_) shutdown();
        return;
      }
      inflight_.swap(pending_);
    }
    writing_ = true;
    net::async_write(socket_, net::buffer(inflight_),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->writing_ = false;
                       self->inflight_.clear();
                       if (ec) {
                         std::lock_guard lock(self->out_mutex_);
                         self->failed_ = true;
                         return;
                       }
                       self->start_write();
                     });
  }

  void shutdown() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  std::string rbuf_;          // reading side only
  std::string inflight_;      // strand only
  bool writing_ = false;      // strand only
  bool closing_ = false;      // strand only
  std::mutex out_mutex_;
  std::string pending_;       // guarded by out_mutex_
  bool failed_ = false;       // guarded by out_mutex_
};

class TcpStream final : public PeerStream {
 public:
  explicit TcpStream(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
  net::awaitable<TevRpcResult<std::optional<TevRpcMessage>>> next() override { return c_->next(); }
  bool has_buffered() const override { return c_->has_buffered(); }

 private:
  std::shared_ptr<TcpConn> c_;
};

class TcpSink final : public PeerSink {
 public:
  explicit TcpSink(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
  TevRpcResult<void> send(TevRpcMessage m) override { return c_->send(m); }
  TevRpcResult<void> flush() override {
    c_->flush();
    return {};
  }
  void close() override { c_->close(); }

 private:
  std::shared_ptr<TcpConn> c_;
};

class TcpRouterListener final : public RouterListener {
 public:
  TcpRouterListener(tcp::acceptor a, net::any_io_executor ex) : acceptor_(std::move(a)), ex_(std::move(ex)) {}

  net::awaitable<TevRpcResult<PendingConnection>> next() override {
    tcp::socket s(net::make_strand(ex_));
    auto [ec] = co_await acceptor_.async_accept(s, net::as_tuple(net::use_awaitable));
    if (ec) co_return base::Unexpected(io_error(ec));
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    auto remote = s.remote_endpoint(ignored);
    std::string addr = ignored ? "None" : fmt::format("Some({}:{})", remote.address().to_string(), remote.port());
    auto strand = s.get_executor();
    auto conn = std::make_shared<TcpConn>(std::move(s));
    PendingConnection p{strand, [conn, addr]() -> net::awaitable<TevRpcResult<AcceptedConnection>> {
                          co_return AcceptedConnection{std::make_unique<TcpStream>(conn),
                                                       std::make_unique<TcpSink>(conn), addr};
                        }};
    co_return p;
  }

 private:
  tcp::acceptor acceptor_;
  net::any_io_executor ex_;
};

class InterceptorSink final : public PeerSink {
 public:
  explicit InterceptorSink(std::unique_ptr<MessageInterceptor> i) : i_(std::move(i)) {}
  TevRpcResult<void> send(TevRpcMessage m) override {
    auto back = i_->intercept_outgoing(std::move(m));
    if (!back) return {};
    return base::Unexpected(TevRpcError::transport(TevRpcTransportError::endpoint_unreachable(
        fmt::format("Unable to send msg {} trought interceptor, peer {} is inside this router", back->get_msg_name(),
                    back->hdr().dst_id))));
  }
  TevRpcResult<void> flush() override { return {}; }
  void close() override {}

 private:
  std::unique_ptr<MessageInterceptor> i_;
};

}  // namespace

TevRpcResult<std::unique_ptr<RouterListener>> bind_router_listener(const std::string& url,
                                                                   net::any_io_executor executor,
                                                                   const std::optional<TlsOptions>&,
                                                                   const MessageInterceptor*) {
  auto sep = url.find("://");
  if (sep == std::string::npos) {
    return base::Unexpected(
        TevRpcError::transport(TevRpcTransportError::invalid_protocol("No protocol specified")));
  }
  auto scheme = url.substr(0, sep);
  if (scheme != "tcp") return base::Unexpected(TevRpcError::transport(TevRpcTransportError::invalid_protocol(scheme)));
  auto authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  std::uint16_t port = 80;
  if (colon != std::string::npos) port = static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)));
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) {
    return base::Unexpected(TevRpcError::transport(TevRpcTransportError::invalid_url("No local ipAddr specified")));
  }
  tcp::acceptor acceptor(executor);
  tcp::endpoint ep(addr, port);
  if (acceptor.open(ep.protocol(), ec); ec) return base::Unexpected(io_error(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(ep, ec); ec) return base::Unexpected(io_error(ec));
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return base::Unexpected(io_error(ec));
  return std::unique_ptr<RouterListener>(std::make_unique<TcpRouterListener>(std::move(acceptor), executor));
}

std::unique_ptr<PeerSink> make_interceptor_sink(const MessageInterceptor& interceptor) {
  return std::make_unique<InterceptorSink>(interceptor.box_clone());
}
std::unique_ptr<MessageInterceptor> clone_interceptor(const MessageInterceptor& interceptor) {
  return interceptor.box_clone();
}

}  // namespace tevrpc
