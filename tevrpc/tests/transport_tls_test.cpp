/*
 * Connects TLS clients and listeners over loopback and checks which connections are accepted and
 * which are refused. The library's client and the server share the fixture's io_context, so both
 * advance only while a test waits on it. Where a client uses blocking calls instead, its handshake
 * runs on a separate thread while the test thread drives the server. The server's outcome lands in
 * an optional of the fixture, which has to be filled before a test looks inside it.
 */
#include "tevrpc/transport/listener.hpp"

#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_tls.hpp"
#include "tevrpc/transport/transport.hpp"
#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using tevrpc::TevRpcResult;
using tevrpc::transport::ConnectOptions;
using tevrpc::transport::TevRpcListenerBuilder;
using tevrpc::transport::TevRpcListenerIncoming;
using tevrpc::transport::TevRpcTransport;
using tevrpc::transport::TlsOptions;
using transport_test::encode;
using transport_test::make_call;
using transport_test::run;
using transport_test::run_until;
using transport_test::spawn_into;

// Made once, on first use, and then shared, so the server's identity and the CA that clients are
// given come from the same set.
const support::TestPki& pki() {
  static const auto p = support::TestPki::make();
  return p;
}

TlsOptions server_tls() {
  auto o = TlsOptions::new_().set_identity(pki().server_p12, pki().p12_password).build();
  EXPECT_TRUE(o.has_value());
  return std::move(*o);
}

// A TLS listener ("tls" or "wss") on a free port of `host`.
struct TlsFixture {
  // Declared first and so destroyed last: the members below are tied to its executor.
  net::io_context ioc;
  std::optional<TevRpcListenerIncoming> incoming;
  tcp::endpoint local;
  // Empty while the server side is still working; afterwards it holds either a transport or the
  // error.
  std::optional<TevRpcResult<TevRpcTransport>> server;

  TlsFixture(std::string_view scheme, std::string_view host = "127.0.0.1") {
    auto b = TevRpcListenerBuilder::from_uri(fmt::format("{}://{}:0", scheme, host));
    EXPECT_TRUE(b.has_value());
    b->executor = ioc.get_executor();
    b->tls_options = server_tls();
    b->timeouts.tls_handshake = std::chrono::seconds(2);
    b->timeouts.ws_handshake = std::chrono::seconds(1);
    auto l = std::move(*b).build();
    EXPECT_TRUE(l.has_value()) << l.error().display();
    // The port was requested as 0, so the real one is read here, before `incoming()` consumes the
    // listener.
    local = l->local_endpoint();
    incoming.emplace(std::move(*l).incoming());
  }

  // Starts accepting one connection in the background (result in `server`).
  void accept_in_background() {
    // `next()` only yields a pending connection; its handshake result comes from `wait()`, which
    // is spawned because it can't finish until the client does its part. A client must therefore
    // already be connecting when this is called.
    auto pending = run(ioc, incoming->next());
    ASSERT_TRUE(pending && pending->has_value() && pending->value().has_value());
    spawn_into(ioc, std::move(pending->value().value()).wait(), server);
  }

  std::optional<TevRpcResult<TevRpcTransport>> connect(std::string url, ConnectOptions opts) {
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(url);
    EXPECT_TRUE(uri.has_value());
    std::optional<TevRpcResult<TevRpcTransport>> client;
    // The client starts first, since accepting needs a connection to arrive. `spawn_into` keeps a
    // reference to `client`, so the wait below has to fill it before this method returns.
    spawn_into(ioc, TevRpcTransport::connect(*uri, opts), client);
    accept_in_background();
    EXPECT_TRUE(run_until(ioc, [&] { return client.has_value(); }));
    return client;
  }

  // The two sides need not finish together, so tests call this after `connect` before reading
  // `server`.
  bool wait_server() { return run_until(ioc, [&] { return server.has_value(); }); }
};

ConnectOptions trusting_test_ca() {
  ConnectOptions o;
  o.extra_ca_pem = pki().ca_pem;
  return o;
}

TEST(TlsTransport, WssClientVerifiesTheServerAndExchangesMessages) {
  for (std::string_view host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TlsFixture f("wss");
    auto client = f.connect(fmt::format("wss://{}:{}/", host, f.local.port()), trusting_test_ca());
    ASSERT_TRUE(client && client->has_value()) << client->error().display();
    ASSERT_TRUE(f.wait_server());
    ASSERT_TRUE(f.server->has_value());
    auto sink = (*client)->message_sink();
    auto stream = (*f.server)->message_stream();
    ASSERT_TRUE(sink->send(make_call(4, "secret")).has_value());
    ASSERT_TRUE(run(f.ioc, sink->flush())->has_value());
    auto item = run(f.ioc, stream->next());
    // Three layers are checked in turn: the coroutine gave a result, that result is not an error,
    // and it contains a message.
    ASSERT_TRUE(item && *item && **item);
    EXPECT_EQ(***item, make_call(4, "secret"));
  }
}

TEST(TlsTransport, WssClientRefusesUntrustedOrMismatchedCertificates) {
  struct Case {
    std::string_view name;
    std::string_view host;  // the listener's and the URL's
    bool trust;
  };
  // 127.0.0.2 is loopback too, but the certificate names only localhost and 127.0.0.1.
  const Case cases[] = {{"unknown CA", "127.0.0.1", false}, {"name mismatch", "127.0.0.2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_test::LogCapture logs;
    TlsFixture f("wss", c.host);
    auto client = f.connect(fmt::format("wss://{}:{}/", c.host, f.local.port()), c.trust ? trusting_test_ca() : ConnectOptions{});
    ASSERT_TRUE(client && !client->has_value());
    // Both causes give the same general error text, so the handshake failure itself is checked
    // through the log.
    EXPECT_EQ(client->error().display(), "Unable to connect");
    EXPECT_EQ(logs.lines_with("async::websocket trace ERROR : Tls Handshake failed with ").size(), 1u);
    ASSERT_TRUE(f.wait_server());
    EXPECT_FALSE(f.server->has_value());
  }
}

TEST(TlsTransport, PlainClientsAreRefusedByTlsListeners) {
  for (std::string_view scheme : {"tls", "wss"}) {
    SCOPED_TRACE(scheme);
    transport_test::LogCapture logs;
    TlsFixture f(scheme);
    // Pairs each TLS scheme with its unencrypted counterpart: "tls" with "tcp", "wss" with "ws".
    std::string plain = std::string_view(scheme) == "tls" ? "tcp" : "ws";
    ConnectOptions opts;
    opts.timeouts.ws_handshake = std::chrono::seconds(2);
    auto client = f.connect(fmt::format("{}://127.0.0.1:{}/", plain, f.local.port()), opts);
    ASSERT_TRUE(client);
    if (client->has_value()) {  // TCP connects; its first message must not get through
      // The bytes of this message reach the server where it expects a TLS handshake, which makes
      // it fail. The result of the flush is ignored, as the server may already have closed the
      // connection.
      auto sink = (*client)->message_sink();
      ASSERT_TRUE(sink->send(make_call(1, "in clear")).has_value());
      (void)run(f.ioc, sink->flush());
    }
    ASSERT_TRUE(f.wait_server());
    ASSERT_FALSE(f.server->has_value());
    EXPECT_EQ(f.server->error().display(), "Unable to connect");
    EXPECT_EQ(logs.lines_with("trace ERROR : Tls Handshake failed with ").size(), 1u);
  }
}

// After a close frame the peer neither answers the TLS shutdown nor closes
// its TCP connection: the server's stream still fails in bounded time.
TEST(TlsTransport, WssPeerThatGoesSilentAfterAClosingFrameDoesNotHoldTheStream) {
  TlsFixture f("wss");
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  boost::beast::websocket::stream<ssl::stream<tcp::socket>> client(f.ioc, ctx);
  client.next_layer().next_layer().connect(f.local);
  f.accept_in_background();
  // These calls block until the server answers, and the server runs only while this thread drives
  // the io_context, so they need a thread of their own. The TLS handshake has to come before the
  // WebSocket one.
  std::thread handshake([&] {
    client.next_layer().handshake(ssl::stream_base::client);
    client.handshake("127.0.0.1", "/");
  });
  ASSERT_TRUE(run_until(f.ioc, [&] { return f.server.has_value(); }));
  handshake.join();
  ASSERT_TRUE(f.server->has_value());
  auto stream = (*f.server)->message_stream();
  // Two header bytes plus a four-byte mask make 6. The length is passed explicitly because the
  // text contains zero bytes, at the first of which the string would otherwise end.
  const std::string close_frame("\x88\x80\0\0\0\0", 6);  // masked, empty payload
  // Written to the TLS layer directly, so the client's WebSocket layer does not start a closing
  // handshake of its own. The client reads nothing afterwards but stays open.
  net::write(client.next_layer(), net::buffer(close_frame));
  auto item = run(f.ioc, stream->next(), std::chrono::seconds(5));
  ASSERT_TRUE(item && !item->has_value());
  EXPECT_EQ(item->error().display(), "Protocol error: Received malformed data on socket");
}

// A TLS client speaking raw messages to a "tls" listener.
TEST(TlsTransport, TlsListenerCarriesMessagesOverTcpAndRefusesOldVersions) {
  TlsFixture f("tls");
  ssl::context ctx(ssl::context::tls_client);
  ctx.add_certificate_authority(net::buffer(pki().ca_pem));
  ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> client(f.ioc, ctx);
  client.next_layer().connect(f.local);
  f.accept_in_background();
  std::thread handshake([&] { client.handshake(ssl::stream_base::client); });
  ASSERT_TRUE(run_until(f.ioc, [&] { return f.server.has_value(); }));
  handshake.join();
  ASSERT_TRUE(f.server->has_value());
  auto stream = (*f.server)->message_stream();
  auto sink = (*f.server)->message_sink();
  // This listener adds no WebSocket framing, so the encoded message goes into the TLS stream as it
  // is.
  std::string out = encode(make_call(6, "over tls"));
  net::write(client, net::buffer(out));
  auto item = run(f.ioc, stream->next());
  ASSERT_TRUE(item && *item && **item);
  EXPECT_EQ(***item, make_call(6, "over tls"));
  ASSERT_TRUE(sink->send(make_call(7, "back")).has_value());
  ASSERT_TRUE(run(f.ioc, sink->flush())->has_value());
  std::string want = encode(make_call(7, "back"));
  // Sized to the expected encoding, because `net::read` blocks until the whole buffer is filled.
  std::string got(want.size(), '\0');
  net::read(client, net::buffer(got));
  EXPECT_EQ(got, want);

  // TLS 1.1 is refused.
  ssl::context old_ctx(ssl::context::tls_client);
  // Higher OpenSSL security levels can rule out old protocol versions locally; level 0 lets the
  // client offer TLS 1.1, so that the server is the one to refuse it.
  SSL_CTX_set_security_level(old_ctx.native_handle(), 0);
  SSL_CTX_set_max_proto_version(old_ctx.native_handle(), TLS1_1_VERSION);
  ssl::stream<tcp::socket> old_client(f.ioc, old_ctx);
  old_client.next_layer().connect(f.local);
  // Without this reset the wait below would return at once with the first connection's result.
  f.server.reset();
  f.accept_in_background();
  boost::system::error_code ec;
  // The error code overload is needed here: an exception leaving the thread's function would
  // terminate the program.
  std::thread old_handshake([&] { old_client.handshake(ssl::stream_base::client, ec); });
  ASSERT_TRUE(run_until(f.ioc, [&] { return f.server.has_value(); }));
  old_handshake.join();
  EXPECT_TRUE(ec);
  EXPECT_FALSE(f.server->has_value());
}

}  // namespace
