/*
 * Puts one transport type in front of two kinds of peer: a network connection, or an interceptor
 * called directly with no connection behind it. connect() picks the TCP or WebSocket
 * implementation from the URI scheme, and streams and sinks are then made from the shared
 * connection, each with its own result of clone_interceptor(). The interceptor kind has a null
 * connection, so it can send but has no stream to read.
 */
#include "tevrpc/transport/transport.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "tevrpc/transport/tcp.hpp"
#include "tevrpc/transport/websocket.hpp"

namespace tevrpc::transport {

namespace net = boost::asio;

namespace {

// The outgoing half of the interceptor transport: every message must be taken.
class InterceptorSink final : public MessageSink {
 public:
  explicit InterceptorSink(MessageInterceptorPtr interceptor) : interceptor_(std::move(interceptor)) {}

  TevRpcResult<void> send(TevRpcMessage msg) override {
    // An empty result means the interceptor took the message. One handed back was declined, and
    // since there is no connection to pass it on to, that is an error.
    auto back = interceptor_->intercept_outgoing(std::move(msg));
    if (!back) return {};
    return base::Unexpected(TevRpcError::transport(TevRpcTransportError::endpoint_unreachable(
        fmt::format("Unable to send msg {} trought interceptor, peer {} is inside this router", back->get_msg_name(),
                    back->hdr().dst_id))));
  }

  // send() hands each message over at once, so nothing is left to flush.
  net::awaitable<TevRpcResult<void>> flush() override { co_return TevRpcResult<void>(); }

 private:
  MessageInterceptorPtr interceptor_;
};

}  // namespace

TevRpcResult<void> MessageSink::send_encoded(std::string_view bytes) {
  ByteReader in(bytes);
  // Messages go out as they are decoded, not after the whole buffer has been checked: if the
  // second of three is malformed, the first has already been sent and the third never is.
  while (in.remaining() > 0) {
    auto msg = TevRpcMessage::read_from(in);
    if (!msg) return base::Unexpected(std::move(msg).error());
    if (auto sent = send(std::move(*msg)); !sent) return sent;
  }
  return {};
}

TevRpcTransport::TevRpcTransport(Kind kind, std::shared_ptr<detail::Connection> conn,
                                 MessageInterceptorPtr interceptor)
    : kind_(kind), conn_(std::move(conn)), interceptor_(std::move(interceptor)) {}

TevRpcTransport TevRpcTransport::from_interceptor(MessageInterceptorPtr interceptor) {
  return TevRpcTransport(Kind::Interceptor, nullptr, std::move(interceptor));
}

// The clone shares the connection, so close() on either one closes it for both.
TevRpcTransport TevRpcTransport::clone() const { return TevRpcTransport(kind_, conn_, clone_interceptor(interceptor_)); }

MessageStreamPtr TevRpcTransport::message_stream() const {
  if (kind_ == Kind::Interceptor) {
    std::fputs(
        "internal error: entered unreachable code: Cannot call message_stream on the interceptor transport\n",
        stderr);
    std::abort();
  }
  return conn_->make_stream(clone_interceptor(interceptor_));
}

MessageSinkPtr TevRpcTransport::message_sink() const {
  if (kind_ == Kind::Interceptor) return std::make_unique<InterceptorSink>(clone_interceptor(interceptor_));
  return conn_->make_sink(clone_interceptor(interceptor_));
}

std::optional<net::ip::tcp::endpoint> TevRpcTransport::remote_addr() const {
  if (!conn_) return std::nullopt;
  return conn_->remote_addr();
}

void TevRpcTransport::close() const {
  if (conn_) conn_->close();
}

net::awaitable<TevRpcResult<TevRpcTransport>> TevRpcTransport::connect(uri::TevRpcUri uri, ConnectOptions options) {
  auto scheme = uri.scheme();
  if (!scheme) {
    co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::invalid_url("No scheme provided")));
  }
  // Schemes are compared exactly, so "WS" in capitals ends at "Bad scheme provided".
  if (*scheme == "tcp") {
    auto op = async::tcp::TcpTransport::connect(std::move(uri), options.timeouts);
    co_return co_await std::move(op);
  }
  if (*scheme == "ws" || *scheme == "wss") {
    auto op = async::websocket::WebSocketTransport::connect(std::move(uri), std::move(options));
    auto r = co_await std::move(op);
    if (!r) {
      static const auto& log = base::logger("tevrpc::transport::async::websocket");
      log->trace("ERROR : {}", r.error().debug());
      // The caller gets only the general error; the actual cause goes to the trace log above.
      co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::unable_to_connect()));
    }
    co_return r;
  }
  co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::invalid_url("Bad scheme provided")));
}

}  // namespace tevrpc::transport
