// The WebSocket client transport: resolve, TCP, TLS for "wss", then the
// WebSocket handshake, each handshake under its time-out.

#include <algorithm>

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/strand.hpp"
#include "tevrpc/transport/websocket.hpp"
#include "tls_context.hpp"
#include "websocket_connection.hpp"

namespace tevrpc::transport::async::websocket {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

// Opens a client WebSocket connection. connect() derives the host header and target from the URI,
// picks the default port and TLS by scheme, takes the first IPv4 address the host resolves to, and
// runs ws_connect_steps on a strand made for the connection. The steps pass one shared stream
// through the handshakes, then move it into the connection. A bad URL or unknown scheme is
// reported as such; a failure within the steps reaches the caller as one general error, its cause
// only in the trace log.
KIV_LOGGER(ws_client_log, detail::kWsTarget)

struct WsRequest {
  std::string host_header;  // host, plus ":port" when not the scheme's default
  std::string target;       // path and query
};

// The URI's text as a URL; nullopt when the URL parser refuses it.
std::optional<WsRequest> ws_request_of(const uri::TevRpcUri& u, std::uint16_t default_port) {
  auto parsed = urls::parse_uri(u.as_str());
  if (!parsed) return std::nullopt;
  urls::url_view url = *parsed;
  // port_number() yields 0 for a port that does not fit 16 bits, so the port's text is checked
  // before the number is used below.
  if (url.has_port() && !uri::parse_port(url.port())) return std::nullopt;
  WsRequest req;
  req.host_header = std::string(url.encoded_host());
  if (url.has_port() && url.port_number() != default_port) req.host_header += fmt::format(":{}", url.port_number());
  req.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    req.target += '?';
    req.target += url.encoded_query();
  }
  return req;
}

TevRpcError ws_unable() { return TevRpcError::transport(TevRpcTransportError::unable_to_connect()); }

template <class Ws>
net::awaitable<TevRpcResult<void>> ws_client_handshake(std::shared_ptr<Ws> ws, const WsRequest& req,
                                                       const Timeouts& timeouts) {
  // The watchdog's callback holds the stream weakly, so a pending callback neither keeps it alive
  // nor touches it once it is gone.
  std::weak_ptr<Ws> weak = ws;
  detail::Watchdog dog(ws->get_executor(), timeouts.ws_handshake, [weak] {
    boost::system::error_code ignored;
    // Closing the socket makes the pending handshake complete with an error, which resumes the
    // coroutine below.
    if (auto s = weak.lock()) beast::get_lowest_layer(*s).close(ignored);
  });
  auto [ec] = co_await ws->async_handshake(req.host_header, req.target, base::use_nothrow);
  // Tested before ec, because a handshake cut off by the watchdog also shows up as an ordinary
  // error.
  if (dog.fired()) co_return base::Unexpected(client_ws_handshake_timeout_error());
  if (ec) {
    ws_client_log()->trace("ERROR : Handshake failed with {}", ec.message());
    co_return base::Unexpected(ws_unable());
  }
  co_return TevRpcResult<void>();
}

// Steps after the call: TCP, TLS, WebSocket. Every failure is returned as the
// error that caused it; the caller logs it and reports UnableToConnect.
net::awaitable<TevRpcResult<TevRpcTransport>> ws_connect_steps(tcp::endpoint ep, std::string host, WsRequest req,
                                                               bool tls, ConnectOptions options) {
  tcp::socket socket(co_await net::this_coro::executor);  // runs on the connection's strand
  auto [ec] = co_await socket.async_connect(ep, base::use_nothrow);
  if (ec) co_return base::Unexpected(detail::io_error(ec));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // messages leave at once
  const Timeouts& t = options.timeouts;
  if (!tls) {
    auto ws = std::make_shared<detail::PlainWs>(std::move(socket));
    // The handshake takes req and t by reference; both live in this coroutine's frame, which
    // outlasts the await.
    auto op = ws_client_handshake(ws, req, t);
    if (auto r = co_await std::move(op); !r) co_return base::Unexpected(std::move(r).error());
    // The stream may be moved out only now: the handshake coroutine has ended, and its watchdog
    // with it. The null schedule means no keep-alive pings from this side.
    co_return TevRpcTransport(TevRpcTransport::Kind::WebSocket, detail::make_ws_connection(std::move(*ws), nullptr, t),
                              nullptr);
  }
  auto ctx = detail::make_client_context(options.extra_ca_pem);
  if (!ctx) co_return base::Unexpected(std::move(ctx).error());
  auto ws = std::make_shared<detail::TlsWs>(std::move(socket), **ctx);
  // Must precede the TLS handshake, which uses the settings of this native handle.
  if (!detail::set_expected_host(ws->next_layer().native_handle(), host)) {
    co_return base::Unexpected(
        TevRpcError::transport(TevRpcTransportError::tls_error(detail::openssl_error_text())));
  }
  {
    std::weak_ptr<detail::TlsWs> weak = ws;
    // The enclosing block ends this watchdog before the WebSocket handshake starts, which runs
    // under a time limit of its own.
    detail::Watchdog dog(ws->get_executor(), t.tls_handshake, [weak] {
      boost::system::error_code ignored;
      if (auto s = weak.lock()) beast::get_lowest_layer(*s).close(ignored);
    });
    // Assigns the ec of the TCP connect again, so that the result outlives the block.
    std::tie(ec) = co_await ws->next_layer().async_handshake(ssl::stream_base::client, base::use_nothrow);
    if (dog.fired()) co_return base::Unexpected(tls_handshake_timeout_error());
  }
  if (ec) {
    ws_client_log()->trace("ERROR : Tls Handshake failed with {}", detail::error_code_debug(ec));
    co_return base::Unexpected(ws_unable());
  }
  auto op = ws_client_handshake(ws, req, t);
  if (auto r = co_await std::move(op); !r) co_return base::Unexpected(std::move(r).error());
  co_return TevRpcTransport(TevRpcTransport::Kind::WebSocket, detail::make_ws_connection(std::move(*ws), nullptr, t),
                            nullptr);
}

}  // namespace

net::awaitable<TevRpcResult<TevRpcTransport>> WebSocketTransport::connect(uri::TevRpcUri uri,
                                                                          ConnectOptions options) {
  std::string host(uri.host().value_or(""));
  auto scheme = uri.scheme();
  // Stays 0 for a scheme other than "ws" and "wss", which is how the check below recognises one.
  std::uint16_t default_port = 0;
  bool tls = false;
  if (scheme == "ws") {
    default_port = 80;
  } else if (scheme == "wss") {
    default_port = 443;
    tls = true;
  }
  // The fallback 80 lets an unknown scheme through the parse, so a malformed URL is reported
  // first. After that, "http" gives: Unknown scheme Some("http").
  auto req = ws_request_of(uri, default_port ? default_port : 80);
  if (!req) co_return base::Unexpected(TevRpcError::internal("Bad server url"));
  if (!default_port) {
    std::string shown = scheme ? fmt::format("Some(\"{}\")", *scheme) : "None";
    co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::invalid_url("Unknown scheme " + shown)));
  }
  std::uint16_t port = uri.port().value_or(default_port);
  auto addrs = co_await detail::resolve_host(uri);
  // Only this one address is tried. An empty result and one with IPv6 addresses alone both end as
  // unable to connect.
  auto v4 = std::find_if(addrs.begin(), addrs.end(), [](const net::ip::address& a) { return a.is_v4(); });
  if (v4 == addrs.end()) co_return base::Unexpected(ws_unable());

  net::any_io_executor strand = base::make_connection_strand(co_await net::this_coro::executor);
  auto steps = detail::run_on(
      strand, ws_connect_steps(tcp::endpoint(*v4, port), std::move(host), std::move(*req), tls, std::move(options)));
  auto r = co_await std::move(steps);
  if (!r) {
    ws_client_log()->trace("ERROR : {}", r.error().debug());
    co_return base::Unexpected(ws_unable());
  }
  co_return r;
}

}  // namespace tevrpc::transport::async::websocket
