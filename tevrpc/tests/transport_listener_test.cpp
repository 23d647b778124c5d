#include "tevrpc/transport/listener.hpp"

#include <gtest/gtest.h>

#include "base/shares.hpp"
#include "base/source.hpp"
#include "support/rest_client.hpp"
#include "support/test_tls.hpp"
#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
using tevrpc::TevRpcError;
using tevrpc::transport::TevRpcListenerBuilder;
using tevrpc::transport::TlsOptions;
using tevrpc::transport::TlsOptionsKind;

struct FromUriCase {
  std::string_view url;
  std::string_view error;  // empty: accepted
  std::string_view addr = "";
  bool websocket = false;
  bool tls = false;
};

TEST(TevRpcListenerBuilder, DescribesListenersByScheme) {
  const FromUriCase cases[] = {
      {"tcp://127.0.0.1:4491", "", "127.0.0.1:4491", false, false},
      {"tcp://127.0.0.1", "", "127.0.0.1:80", false, false},
      {"tls://127.0.0.1", "", "127.0.0.1:443", false, true},
      {"ws://[::1]:5000/", "", "[::1]:5000", true, false},
      {"wss://127.0.0.1", "", "127.0.0.1:443", true, true},
      {"", "Internal error: empty Uri string"},
      {"tcp://", "Internal error: absolute Uri missing authority segment"},
      {"127.0.0.1:4491", "Invalid protocol: No protocol specified"},
      {"WS://127.0.0.1:1", "Invalid protocol: WS"},
      {"udp://127.0.0.1:1", "Invalid protocol: udp"},
      {"tcp://user@", "Invalid url: No local ipAddr specified"},
      {"ws://0.0.0.0:", "", "0.0.0.0:80", true, false},
      {"ws://0.0.0.0:abc", "Invalid url: Invalid port in 0.0.0.0:abc"},
      {"ws://0.0.0.0:65536", "Invalid url: Invalid port in 0.0.0.0:65536"},
      {"tcp://[::1]:4x", "Invalid url: Invalid port in [::1]:4x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto b = TevRpcListenerBuilder::from_uri(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(b.has_value());
    std::ostringstream addr;
    addr << *b->addr;
    EXPECT_EQ(addr.str(), c.addr);
    EXPECT_EQ(b->websocket, c.websocket);
    EXPECT_EQ(b->tls, c.tls);
    EXPECT_FALSE(b->tls_options.has_value());
  }
}

TEST(TlsOptions, BuildNeedsAnIdentityAndMakesAnAcceptor) {
  auto missing = TlsOptions::new_().build();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Internal error: Missing tls identity, you need to set a certificate");

  auto built = TlsOptions::new_().set_identity("first", "a").set_identity("second", "b").build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->kind(), TlsOptionsKind::Acceptor);
  EXPECT_EQ(built->identity()->pkcs12, "second");
  EXPECT_EQ(built->identity()->password, "b");
}

TEST(TevRpcListenerBuilder, BuildRefusesMissingSettingsAndUnloadableIdentities) {
  const auto pki = support::TestPki::make();
  net::io_context ioc;
  struct Case {
    std::string_view name;
    std::string url;
    std::optional<std::pair<std::string, std::string>> identity;  // archive, password
    std::string_view error_prefix;
  };
  const Case cases[] = {
      {"tls without options", "tls://127.0.0.1:0", std::nullopt,
       "Internal error: Unable to build listener, the configuration loaded needed tls options but none where given"},
      {"wss without options", "wss://127.0.0.1:0", std::nullopt, "Internal error: Unable to build listener, the"},
      {"wrong password", "wss://127.0.0.1:0", std::pair{pki.server_p12, std::string("wrong")},
       "Unable to load tls identity: cannot open the archive"},
      {"not an archive", "tls://127.0.0.1:0", std::pair{std::string("garbage"), pki.p12_password},
       "Unable to load tls identity: not a PKCS#12 archive"},
      {"ws with a bad identity", "ws://127.0.0.1:0", std::pair{std::string("garbage"), pki.p12_password},
       "Unable to load tls identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = TevRpcListenerBuilder::from_uri(c.url);
    ASSERT_TRUE(b.has_value());
    b->executor = ioc.get_executor();
    if (c.identity) {
      b->tls_options = *TlsOptions::new_().set_identity(c.identity->first, c.identity->second).build();
    }
    auto l = std::move(*b).build();
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().display().rfind(c.error_prefix, 0), 0u) << l.error().display();
  }

  TevRpcListenerBuilder hand_made;
  hand_made.executor = ioc.get_executor();
  auto no_addr = std::move(hand_made).build();
  ASSERT_FALSE(no_addr.has_value());
  EXPECT_EQ(no_addr.error().display(), "Internal error: Unable to build listener, socket addr");
}

TEST(TevRpcListenerBuilder, BindFailsOnAPortInUse) {
  net::io_context ioc;
  auto first = TevRpcListenerBuilder::from_uri("tcp://127.0.0.1:0");
  first->executor = ioc.get_executor();
  auto bound = std::move(*first).build();
  ASSERT_TRUE(bound.has_value());
  auto second = TevRpcListenerBuilder::from_uri(fmt::format("ws://127.0.0.1:{}", bound->local_endpoint().port()));
  second->executor = ioc.get_executor();
  auto clash = std::move(*second).build();
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), TevRpcError::Kind::Io);
  EXPECT_EQ(clash.error().io_error().kind, tevrpc::IoError::Kind::AddrInUse);
}

TEST(TevRpcListenerBuilder, TlsOptionsOnAPlainTcpUrlWarnAndServePlainTcp) {
  const auto pki = support::TestPki::make();
  transport_test::LogCapture logs;
  net::io_context ioc;
  auto b = TevRpcListenerBuilder::from_uri("tcp://127.0.0.1:0");
  b->executor = ioc.get_executor();
  b->tls_options = *TlsOptions::new_().set_identity(pki.server_p12, pki.p12_password).build();
  auto l = std::move(*b).build();
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->is_websocket());
  EXPECT_EQ(logs.lines_with("tevrpc::transport::async::tcp_listener warning Tls is not implemented over tcp").size(),
            1u);
}

// A connection the listener handed out, held as a server holds it.
struct Held {
  std::unique_ptr<support::RawClient> client{};
  std::optional<tevrpc::transport::TevRpcTransport> transport{};
  std::shared_ptr<void> slot{};
  std::shared_ptr<void> place{};
  // Lets go of the connection, as a server does once it ends.
  void end() {
    transport.reset();
    slot.reset();
    place.reset();
  }
};

// Connects from `source` to `port` and takes the next connection `incoming`
// hands out, admitted (its transport empty when it was closed instead).
Held accept_admitted(net::io_context& ioc, tevrpc::transport::TevRpcListenerIncoming& incoming, unsigned short port,
                     const char* source) {
  Held h;
  h.client = std::make_unique<support::RawClient>(port, source);
  auto next = transport_test::run(ioc, incoming.next());
  if (!next || !*next || !**next) return h;
  h.place = (***next).place();
  auto [op, slot] = std::move(***next).split();
  h.slot = std::move(slot);
  auto made = transport_test::run(ioc, std::move(op));
  if (made && *made) h.transport.emplace(std::move(**made));
  h.slot.reset();  // admitted
  return h;
}

// Connections are shared out by source. Past the listener's places, a
// newcomer of a source under its share takes the place of a connection of
// the source holding the most, which is closed (of those admitted, the one
// admitted last); a newcomer of a source that holds its share is closed at
// once; a place let go is free again.
TEST(TevRpcListener, ConnectionsAreSharedOutBySource) {
  net::io_context ioc;
  auto b = TevRpcListenerBuilder::from_uri("tcp://127.0.0.1:0");
  b->executor = ioc.get_executor();
  b->max_connections = 3;
  auto built = std::move(*b).build();
  ASSERT_TRUE(built.has_value());
  auto incoming = std::move(*built).incoming();
  const auto port = incoming.local_endpoint().port();
  std::vector<Held> held;
  auto accept_from = [&](const char* source) { return accept_admitted(ioc, incoming, port, source); };
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    held.push_back(accept_from(source));
    ASSERT_TRUE(held.back().transport) << source;
  }
  held.push_back(accept_from("127.0.0.3"));
  ASSERT_TRUE(held.back().transport);
  EXPECT_TRUE(transport_test::run_until(ioc, [&] { return held[1].client->closed_by_peer(); }));
  for (std::size_t i : {0, 2, 3}) EXPECT_FALSE(held[i].client->closed_by_peer()) << i;
  held[1].end();  // the closed one ends

  // 127.0.0.1 holds as much as each other source: its newcomer is closed.
  std::optional<tevrpc::TevRpcResult<std::optional<tevrpc::transport::PendingTransport>>> next;
  transport_test::spawn_into(ioc, incoming.next(), next);
  support::RawClient refused(port, "127.0.0.1");
  EXPECT_TRUE(transport_test::run_until(ioc, [&] { return refused.closed_by_peer(); }));
  // The newcomer of 127.0.0.3 leaves: another source's newcomer takes its place.
  held[3].end();
  support::RawClient later(port, "127.0.0.4");
  EXPECT_TRUE(transport_test::run_until(ioc, [&] { return next.has_value(); }));
  EXPECT_TRUE(next && *next && **next);
}

// A listener given a pool of places that another listener shares takes its
// connections' places there, in its own part: while the pool has room it
// takes it, whatever the other holds; once the pool is full, a newcomer of a
// source under its share takes the place of a connection of the source
// holding the most, here the other listener's (asked to give way), and a
// newcomer of a source at its share is closed.
TEST(TevRpcListener, ConnectionsTakeTheirPlacesFromAPoolSharedWithAnotherListener) {
  net::io_context ioc;
  const base::Shares pool(5, {1, 1});
  // The other listener's connections: three of one source, in part 1.
  int other_gave_way = 0;
  std::vector<base::Shares::HolderPtr> other;
  for (int i = 0; i < 3; ++i) {
    other.push_back(pool.take(base::Source::parse("127.0.0.9"), 1, 0, [&] { ++other_gave_way; }, 1));
    ASSERT_TRUE(other.back());
  }
  auto b = TevRpcListenerBuilder::from_uri("tcp://127.0.0.1:0");
  b->executor = ioc.get_executor();
  b->places = base::ListenerPlaces{pool, 0};
  auto built = std::move(*b).build();
  ASSERT_TRUE(built.has_value());
  auto incoming = std::move(*built).incoming();
  const auto port = incoming.local_endpoint().port();

  std::vector<Held> held;
  for (const char* source : {"127.0.0.1", "127.0.0.1"}) {
    held.push_back(accept_admitted(ioc, incoming, port, source));
    ASSERT_TRUE(held.back().transport) << source;
  }
  EXPECT_EQ(pool.held_in(0), 2u);
  EXPECT_EQ(pool.total(), 5u);
  EXPECT_EQ(other_gave_way, 0);
  // Full: 127.0.0.2 takes the place of one of the other listener's
  // (127.0.0.9 holds the most, 3).
  held.push_back(accept_admitted(ioc, incoming, port, "127.0.0.2"));
  ASSERT_TRUE(held.back().transport);
  EXPECT_EQ(other_gave_way, 1);
  EXPECT_EQ(pool.held_in(0), 3u);
  for (const auto& h : held) EXPECT_FALSE(h.client->closed_by_peer());
  // 127.0.0.1 holds as much as any other source (2): its newcomer is closed.
  std::optional<tevrpc::TevRpcResult<std::optional<tevrpc::transport::PendingTransport>>> next;
  transport_test::spawn_into(ioc, incoming.next(), next);
  support::RawClient refused(port, "127.0.0.1");
  EXPECT_TRUE(transport_test::run_until(ioc, [&] { return refused.closed_by_peer(); }));
  EXPECT_EQ(other_gave_way, 1);
}

// Handshake slots (from the accept to the admission) are shared out by
// source as the places are: while slots are free a source takes as many as
// it likes; when all are taken, a newcomer of a source under its share takes
// the slot of the source holding the most that progressed least, which is
// closed wherever it stands (waiting for its first message, or within its
// WebSocket handshake), and a newcomer of a source at its share is closed.
TEST(TevRpcListener, HandshakeSlotsAreSharedOutBySource) {
  net::io_context ioc;
  auto b = TevRpcListenerBuilder::from_uri("ws://127.0.0.1:0");
  b->executor = ioc.get_executor();
  b->max_connections = 100;
  b->max_pending = 3;
  auto built = std::move(*b).build();
  ASSERT_TRUE(built.has_value());
  auto incoming = std::move(*built).incoming();
  const auto port = incoming.local_endpoint().port();
  using Made = tevrpc::TevRpcResult<tevrpc::transport::TevRpcTransport>;
  struct Held {
    std::unique_ptr<support::RawClient> client{};
    std::shared_ptr<void> slot{};  // held as a server does until the first message
    std::shared_ptr<void> place{};
    std::optional<Made> made{};
  };
  std::vector<std::unique_ptr<Held>> held;
  // Connects from `source` (upgraded when `upgrade`, else silent within its
  // WebSocket handshake) and starts the connection's handshakes.
  auto accept_from = [&](const char* source, bool upgrade) -> Held& {
    auto h = std::make_unique<Held>();
    h->client = std::make_unique<support::RawClient>(port, source);
    auto next = transport_test::run(ioc, incoming.next());
    EXPECT_TRUE(next && *next && **next);
    if (next && *next && **next) {
      h->place = (***next).place();
      auto [op, slot] = std::move(***next).split();
      h->slot = std::move(slot);
      transport_test::spawn_into(ioc, std::move(op), h->made);
      if (upgrade) {
        h->client->send(
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_TRUE(transport_test::run_until(ioc, [&] { return h->made.has_value(); }));
        EXPECT_NE(h->client->read("\r\n\r\n", std::chrono::milliseconds(5000)).find("101"), std::string::npos);
      }
    }
    held.push_back(std::move(h));
    return *held.back();
  };
  // A refused newcomer's socket is closed by the accept loop, which looks for the next.
  auto refused_from = [&](const char* source) {
    std::optional<tevrpc::TevRpcResult<std::optional<tevrpc::transport::PendingTransport>>> next;
    transport_test::spawn_into(ioc, incoming.next(), next);
    support::RawClient refused(port, source);
    const bool closed = transport_test::run_until(ioc, [&] { return refused.closed_by_peer(); });
    return std::make_pair(closed, !next.has_value());
  };
  auto& a1 = accept_from("127.0.0.2", /*upgrade=*/true);  // waits for its first message
  auto& a2 = accept_from("127.0.0.2", false);             // within its handshake
  auto& a3 = accept_from("127.0.0.2", false);
  // Full: 127.0.0.3 takes the slot of a1, whose handshakes ended longest ago.
  auto& b1 = accept_from("127.0.0.3", false);
  EXPECT_TRUE(transport_test::run_until(ioc, [&] { return a1.client->closed_by_peer(); }));
  // 127.0.0.4 takes the slot of a2, accepted longest ago, within its handshake.
  auto& c1 = accept_from("127.0.0.4", false);
  EXPECT_TRUE(transport_test::run_until(ioc, [&] { return a2.client->closed_by_peer() && a2.made.has_value(); }));
  EXPECT_FALSE(*a2.made);
  // Each source holds one of three now: a newcomer of any is closed at once.
  auto [closed, none_handed_out] = refused_from("127.0.0.2");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(none_handed_out);
  for (auto* h : {&a3, &b1, &c1}) EXPECT_FALSE(h->client->closed_by_peer());
}

}  // namespace
