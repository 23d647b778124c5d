// End to end: an RPC router with the server's own peer joined over the router
// host's link, the MongoDB stand-in and the PKI stub; two peers built on the
// peer library bind KivServer, get identities, ICE servers, the CA chain and
// certificates, open a session through the other's KivClient, and the target
// leaves.

#include <future>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "redis_cache/redis_cache.hpp"
#include "router/server_link.hpp"
#include "support/async_harness.hpp"
#include "support/database_fixture.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/server_context_builder.hpp"
#include "support/service_stubs.hpp"
#include "support/test_csr.hpp"
#include "support/test_runtime.hpp"
#include "tev/kiv_client.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/msgpack_codec.hpp"
#include "tev/orvo_id.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/tev_server.hpp"
#include "tevrpc/router.hpp"

namespace kiv_server::tev {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using support::dump;
using tevrpc::TevRpcError;

// A peer's KivClient: answers SessionInitiate with [0, "yes", <its second text>]
// and records what it received.
class ClientSide : public tevrpc::TevRpcDispatch {
 public:
  tevrpc::TevRpcServed dispatch(std::uint32_t, std::uint16_t proc, std::string args) override {
    msgpack::Reader r(args);
    r.array();
    auto number = r.u32();
    auto initiator = r.str();
    auto first = r.str();
    auto second = r.str();
    if (proc != kiv_client::kSessionInitiate || !r.ok()) {
      return fail(tevrpc::TevRpcErrorCode::Payload);
    }
    {
      std::lock_guard lock(mutex);
      received.push_back({*number, *initiator, *first, *second});
    }
    const int reply = mode.load();
    if (reply == kSilent) return never();
    return answer(msgpack::Writer().array(3).i32(reply).str("yes").str(*second).bytes());
  }

  static constexpr int kSilent = -1000;
  std::atomic<int> mode{0};  // the code answered, or kSilent: no answer within 10 s
  std::mutex mutex;
  std::vector<kiv_client::SessionInitiateArgs> received;  // guarded by mutex

 private:
  static net::awaitable<base::Result<tevrpc::TevRpcCallResultPtr, TevRpcError>> answer(std::string bytes) {
    co_return std::make_unique<EncodedResult>(std::move(bytes));
  }
  static net::awaitable<base::Result<tevrpc::TevRpcCallResultPtr, TevRpcError>> never() {
    net::steady_timer timer(co_await net::this_coro::executor, 15s);
    co_await timer.async_wait(net::use_awaitable);
    co_return base::Unexpected(TevRpcError::tevrpc_failure(tevrpc::TevRpcErrorCode::Timeout));
  }
  static net::awaitable<base::Result<tevrpc::TevRpcCallResultPtr, TevRpcError>> fail(tevrpc::TevRpcErrorCode code) {
    co_return base::Unexpected(TevRpcError::tevrpc_failure(code));
  }
};

struct TestPeer {
  TestPeer(tevrpc::TevRpcPeerHandle h) : handle(std::move(h)) {}
  tevrpc::TevRpcPeerHandle handle;
  std::shared_ptr<ClientSide> client = std::make_shared<ClientSide>();
  std::uint16_t kiv_server_iface = 0;
  tevrpc::TevRpcBindContextPtr bind;  // to "kiv"'s KivServer
  std::uint32_t tev_id = 0;
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

class ServerPeerEndToEnd : public support::RepositoriesTest {
 protected:
  // The runtime ends (the server's peer leaves first) before the database is reset.
  void TearDown() override {
    runtime_.stop();
    {
      // Their sockets belong to the runtime's context: closed while it is there.
      std::lock_guard lock(server_connections_mutex_);
      server_connections_.clear();
    }
    RepositoriesTest::TearDown();
  }

  // Runs `op` on the runtime and waits for it (bounded).
  template <class T>
  T run(net::awaitable<T> op, std::chrono::seconds limit = 20s) {
    return runtime_.run(std::move(op), limit);
  }

  // The router with the server's own peer joined.
  void start_router_and_server() {
    tevrpc::RouterOptions options;
    options.cache_pool = runtime_.pool();
    options.reserved_names = {"kiv"};
    auto [router, stop] = tevrpc::TevRpcRouter::create(
        0, redis_cache::RedisCache::new_memory(), "tcp://127.0.0.1:" + std::to_string(port_), std::nullopt, options);
    auto connector = router.in_process_connector();
    // Keeps a second handle on each connection of the server's peer (to cut it).
    router::ServerLink link(
        [connector, this] {
          auto t = connector.connect();
          if (t) {
            std::lock_guard lock(server_connections_mutex_);
            server_connections_.push_back(t->clone());
          }
          return t;
        },
        [peers = router.peer_directory()](std::uint32_t tev_id) { return peers.source_address(tev_id); });
    router.set_peer_removed_callback(
        [notify = link.removal_notifier()](tevrpc::TevId id, auto, const std::string& source) { notify(id, source); });
    auto defs = server_interfaces();
    ASSERT_TRUE(router.register_ifaces(defs));
    auto spawned = tevrpc::TevRpcRouter::spawn(std::move(router), runtime_.executor());
    ASSERT_TRUE(spawned) << spawned.error().display();
    stop_.emplace(std::move(stop));

    config::Config config;
    config.audit_trails = true;
    auto context = support::make_server_context(repos_, config, runtime_.pool());
    context.async_varnu_client = std::make_shared<std::optional<varnu::VarnuClient>>(
        varnu::VarnuClient::create(pki_.url(""), "vk", std::make_shared<varnu::CaChainCache>(), context.blocking_pool));
    auto server = TevServer::create(context, HttpDispatch{}, link);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    runtime_.on_stop([server = server_->clone()]() mutable { server.stop(); });
    auto started = server_->start(runtime_.executor());
    ASSERT_TRUE(started) << started.error();
  }

  // A peer that serves KivClient and has bound "kiv"'s KivServer.
  std::unique_ptr<TestPeer> join() {
    auto [peer, handle] = tevrpc::TevRpcPeer::create("tcp://127.0.0.1:" + std::to_string(port_), 5s, false);
    auto p = std::make_unique<TestPeer>(handle);
    peer.register_iface(kiv_client::iface_desc(), p->client);
    p->kiv_server_iface = peer.register_iface(kiv_server_iface::iface_desc());
    auto ran = run(std::move(peer).run(runtime_.executor()));
    EXPECT_TRUE(ran) << ran.error().display();
    if (!ran) return nullptr;
    p->tev_id = handle.get_ctx()->tev_id();
    auto kiv = run(handle.resolve_async("kiv", 5s));
    EXPECT_TRUE(kiv) << kiv.error().display();
    if (!kiv) return nullptr;
    auto bind = run(handle.bind_async(*kiv, p->kiv_server_iface, 5s));
    EXPECT_TRUE(bind) << bind.error().display();
    if (!bind) return nullptr;
    p->bind = *bind;
    return p;
  }

  // Calls a KivServer procedure; the raw result.
  std::string call(TestPeer& p, std::uint16_t proc, std::string args, std::chrono::seconds timeout = 10s) {
    auto r = run(p.handle.call_async(p.bind, proc, std::move(args), timeout), timeout + 5s);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::string();
  }

  struct Identity {
    std::int32_t code = -1;
    std::string identity;
    std::string token;
  };
  // GetId's result, or nothing when `raw` is not one.
  static std::optional<Identity> decode_identity(const std::string& raw) {
    msgpack::Reader r(raw);
    r.array();
    auto code = r.i32();
    auto id = r.str();
    auto tok = r.bin();
    if (!r.ok()) return std::nullopt;
    return Identity{*code, *id, *tok};
  }
  Identity get_id(TestPeer& p, std::string identity, std::string token) {
    auto raw = call(p, kiv_server_iface::kGetId, msgpack::Writer().array(2).str(identity).bin(token).bytes());
    auto decoded = decode_identity(raw);
    EXPECT_TRUE(decoded) << raw;
    return decoded.value_or(Identity{});
  }
  std::pair<std::int32_t, std::string> text_result(TestPeer& p, std::uint16_t proc, std::string arg) {
    auto raw = call(p, proc, msgpack::Writer().array(1).str(arg).bytes());
    msgpack::Reader r(raw);
    r.array();
    auto code = r.i32();
    auto text = r.str();
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {-1, ""};
    return {*code, *text};
  }

  struct Opened {
    std::int32_t code = -1;
    std::uint32_t number = 0;
    std::string first;
    std::string second;
  };
  Opened initiate(TestPeer& p, const std::string& target, const std::string& first, const std::string& second) {
    auto raw = call(p, kiv_server_iface::kSessionInitiate,
                    msgpack::Writer().array(3).str(target).str(first).str(second).bytes(), 20s);
    msgpack::Reader r(raw);
    r.array();
    auto code = r.i32();
    auto number = r.u32();
    auto a = r.str();
    auto b = r.str();
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    return {*code, *number, *a, *b};
  }

  std::size_t server_connections() {
    std::lock_guard lock(server_connections_mutex_);
    return server_connections_.size();
  }
  void cut_server_connection() {
    std::lock_guard lock(server_connections_mutex_);
    server_connections_.back().close();
  }

  std::mutex server_connections_mutex_;
  std::vector<tevrpc::transport::TevRpcTransport> server_connections_;  // guarded by server_connections_mutex_
  support::PkiStub pki_;
  // The router's port, held from before it listens until it is gone.
  support::PortReservation reserved_;
  const std::uint16_t port_ = reserved_.port();
  // Declared before what runs on it: goes after it.
  support::TestRuntime runtime_;
  std::optional<tevrpc::RouterStopSender> stop_;
  std::optional<TevServer> server_;
};

TEST_F(ServerPeerEndToEnd, TwoPeersGetIdentitiesCertificatesAndASessionThatEndsWhenTheTargetLeaves) {
  start_router_and_server();
  auto alice = join();
  auto bob = join();
  ASSERT_TRUE(alice && bob);

  // Handshake.
  auto hello = call(*alice, kiv_server_iface::kHandshake, msgpack::Writer().array(2).u32(1).u32(0).bytes());
  EXPECT_EQ(hello, encode_handshake_result(0, 1, 0x11));

  // Identities: each gets one; a second GetId with its token keeps it.
  auto a = get_id(*alice, "", "");
  auto b = get_id(*bob, "", "");
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  EXPECT_EQ(a.identity.size(), 6u);
  EXPECT_NE(a.identity, b.identity);
  EXPECT_EQ(a.token.size(), 16u);
  auto again = get_id(*alice, a.identity, a.token);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.identity, a.identity);
  EXPECT_EQ(again.token, a.token);
  // Bob presenting Alice's identity without her token gets a new one.
  auto stolen = get_id(*bob, a.identity, b.token);
  EXPECT_EQ(stolen.code, 0);
  EXPECT_NE(stolen.identity, a.identity);
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), 3u);
  ASSERT_TRUE(run(alice->handle.identify_async(a.identity, tevrpc::TevRpcIdentityType::Upn, 5s)));
  ASSERT_TRUE(run(bob->handle.identify_async(b.identity, tevrpc::TevRpcIdentityType::Upn, 5s)));

  // ICE servers: whatever the procedure's body answers, in the text result form.
  auto ice = call(*alice, kiv_server_iface::kSessionGetIceServers, msgpack::Writer().array(1).u32(0).bytes());
  {
    msgpack::Reader r(ice);
    r.array();
    r.i32();
    r.str();
    EXPECT_TRUE(r.ok());
  }

  // CA chain: the whole chain, then nothing once the caller holds it.
  auto chain = text_result(*alice, kiv_server_iface::kGetCaChain, "");
  EXPECT_EQ(chain.first, 0);
  EXPECT_EQ(chain.second, pki_.ca_chain());
  auto held = text_result(*alice, kiv_server_iface::kGetCaChain, sha256_hex(chain.second));
  EXPECT_EQ(held, std::make_pair(0, std::string()));

  // Certificates: granted for one's own identity, refused for the other's.
  auto own = text_result(*alice, kiv_server_iface::kRequestCertificate, support::make_csr(a.identity));
  EXPECT_EQ(own.first, 0);
  EXPECT_TRUE(support::signed_by(own.second, pki_.ca_chain()));
  auto other = text_result(*alice, kiv_server_iface::kRequestCertificate, support::make_csr(b.identity));
  EXPECT_EQ(other, std::make_pair(17, std::string()));

  // Bob's connection record, as his registration would have written it.
  support::insert_raw(*pool_, "connection",
                      fmt::format(R"({{"connection_id": "c-bob", "kiv_version": 1, "machine_name": "m",
                                          "user_agent": "u", "kiv_id": "{}", "connected": true, "state": "ONLINE",
                                          "tev_id": {{"$numberLong": "{}"}},
                                          "last_seen": {{"$date": "2020-01-01T00:00:00Z"}}}})",
                                  b.identity, bob->tev_id));

  // Alice opens a session with Bob, who answers through his KivClient.
  auto opened = initiate(*alice, b.identity, "offer", "");
  EXPECT_EQ(opened.code, 0);
  EXPECT_NE(opened.number, 0u);
  EXPECT_EQ(opened.first, "yes");
  EXPECT_EQ(opened.second, "");
  auto number = std::optional<std::uint32_t>(opened.number);
  {
    std::lock_guard lock(bob->client->mutex);
    ASSERT_EQ(bob->client->received.size(), 1u);
    EXPECT_EQ(bob->client->received[0].session_number, *number);
    EXPECT_EQ(bob->client->received[0].initiator_kiv_id, a.identity);
    EXPECT_EQ(bob->client->received[0].first, "offer");
  }
  auto session = server_->find_session(*number);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->client_tev_id, alice->tev_id);
  EXPECT_EQ(session->server_tev_id, bob->tev_id);
  auto records = dump(*pool_, "session");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(session->session_id.to_string()), std::string::npos);
  EXPECT_NE(records[0].find(b.identity), std::string::npos);

  // Bob leaves: the session ends and his connection goes offline.
  EXPECT_TRUE(run(bob->handle.exit()));
  EXPECT_TRUE(support::eventually([&] { return !server_->find_session(*number); }));
  EXPECT_TRUE(support::eventually([&] {
    auto c = dump(*pool_, "connection");
    return c.size() == 1 && c[0].find(R"("state" : "OFFLINE")") != std::string::npos &&
           c[0].find("tev_id") == std::string::npos;
  }));
  EXPECT_TRUE(support::eventually([&] {
    auto s = dump(*pool_, "session");
    return s.size() == 1 && s[0].find(R"("ended_gracefully" : false)") != std::string::npos;
  }));
}

// GetId without an identity; the raw result, or the call's error text.
net::awaitable<std::string> new_identity(tevrpc::TevRpcPeerHandle handle, tevrpc::TevRpcBindContextPtr bind) {
  auto r = co_await handle.call_async(std::move(bind), kiv_server_iface::kGetId,
                                      msgpack::Writer().array(2).str("").bin("").bytes(), 20s);
  co_return r ? *r : "call failed: " + r.error().display();
}

// Peers arriving together all call GetId while the database is slow to
// answer: the server's peer serves them all at once (far more than a peer of
// the library serves by default), none is turned away as Unavailable.
TEST_F(ServerPeerEndToEnd, ManyGetIdCallsAtOnceAreAllServed) {
  start_router_and_server();
  constexpr int kCalls = 150;
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < kCalls; ++i) {
    peers.push_back(join());
    ASSERT_TRUE(peers.back());
  }
  std::vector<std::future<std::string>> calls;
  for (const auto& peer : peers) {
    calls.push_back(net::co_spawn(runtime_.executor(), new_identity(peer->handle, peer->bind), net::use_future));
  }
  std::set<std::string> identities;
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    const std::string raw = c.get();
    msgpack::Reader r(raw);
    r.array();
    auto code = r.i32();
    auto id = r.str();
    ASSERT_TRUE(r.ok()) << raw;
    EXPECT_EQ(*code, 0);
    identities.insert(*id);
  }
  EXPECT_EQ(identities.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), static_cast<std::size_t>(kCalls));
}

// One connection calling GetId without end (as fast as it is answered, 16
// at a time) stores no more than its share of new
// identities and is answered Unavailable beyond; another peer's GetId is
// answered at once meanwhile, and its own identity is confirmed.
TEST_F(ServerPeerEndToEnd, AGetIdFloodFromOneConnectionStoresAtMostItsShare) {
  start_router_and_server();
  auto flooder = join();
  auto other = join();
  ASSERT_TRUE(flooder && other);
  constexpr int kCalls = 300;
  constexpr int kAtOnce = 16;
  const auto share = IdentityQuota::Limits{}.per_caller;
  int stored = 0;
  int unavailable = 0;
  Identity kept;  // one identity the flood was given
  for (int sent = 0; sent < kCalls; sent += kAtOnce) {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < kAtOnce; ++i) {
      calls.push_back(
          net::co_spawn(runtime_.executor(), new_identity(flooder->handle, flooder->bind), net::use_future));
    }
    for (auto& c : calls) {
      ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
      const std::string raw = c.get();
      if (raw.find("Unavailable") != std::string::npos) {
        ++unavailable;
        continue;
      }
      auto decoded = decode_identity(raw);
      ASSERT_TRUE(decoded) << raw;
      if (decoded->code != 0) continue;
      ++stored;
      kept = *decoded;
    }
    if (sent == kAtOnce * 4) {
      const auto t0 = std::chrono::steady_clock::now();
      auto mine = get_id(*other, "", "");
      EXPECT_EQ(mine.code, 0);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
  }
  EXPECT_EQ(stored, static_cast<int>(share));
  EXPECT_GE(unavailable, kCalls - kAtOnce * 2);
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), share + 1);
  // Past its share the flooder still has an identity it holds confirmed.
  auto again = get_id(*flooder, kept.identity, kept.token);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.identity, kept.identity);
  EXPECT_EQ(again.token, kept.token);
}

// Peers connecting again and again from one address (each a new caller with
// a share of its own) store no more than the address's share together: past
// it, GetId answers Unavailable.
TEST_F(ServerPeerEndToEnd, ConnectionsFromOneAddressStoreAtMostItsShare) {
  start_router_and_server();
  const auto limits = IdentityQuota::Limits{};
  const int peers = static_cast<int>(limits.address_burst) / static_cast<int>(limits.per_caller) + 4;
  int stored = 0;
  int unavailable = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int p = 0; p < peers; ++p) {
    auto peer = join();
    ASSERT_TRUE(peer);
    ASSERT_EQ(server_->link().source_address(peer->tev_id), "127.0.0.1");
    for (std::size_t i = 0; i < limits.per_caller; ++i) {
      const std::string raw = run(new_identity(peer->handle, peer->bind));
      if (raw.find("Unavailable") != std::string::npos) {
        ++unavailable;
        continue;
      }
      auto decoded = decode_identity(raw);
      ASSERT_TRUE(decoded) << raw;
      if (decoded->code == 0) ++stored;
    }
    (void)run(peer->handle.exit());
  }
  // The bucket fills again meanwhile (one every 10 s), the shared one a
  // hundred times faster: the address's bound is the one that holds.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(stored, static_cast<int>(limits.address_burst));
  EXPECT_LE(stored, static_cast<int>(limits.address_burst + seconds * limits.address_per_second) + 1);
  EXPECT_GE(unavailable, static_cast<int>(limits.per_caller) * peers - stored);
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), static_cast<std::size_t>(stored));
}

// A presented identity longer than the limit is refused with GetId's failure
// code and nothing stored; one of the limit's length is taken as it is.
TEST_F(ServerPeerEndToEnd, GetIdRefusesPresentedIdentitiesLongerThanTheLimit) {
  start_router_and_server();
  auto peer = join();
  ASSERT_TRUE(peer);
  const std::string token(16, '\x07');
  struct Case {
    std::string_view name;
    std::size_t length;
    std::int32_t want_code;
  };
  const Case cases[] = {{"at the limit", procedures::kMaxPresentedIdentity, 0},
                        {"one byte over", procedures::kMaxPresentedIdentity + 1, 1},
                        {"256 KiB", 256 * 1024, 1}};
  std::size_t want_records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string identity(c.length, '7');
    auto got = get_id(*peer, identity, token);
    EXPECT_EQ(got.code, c.want_code);
    if (c.want_code == 0) {
      EXPECT_EQ(got.identity, identity);
      EXPECT_EQ(got.token, token);
      ++want_records;
    } else {
      EXPECT_TRUE(got.identity.empty());
      EXPECT_TRUE(got.token.empty());
    }
    EXPECT_EQ(dump(*pool_, "orvo_id").size(), want_records);
  }
}

// The server's peer whose connection to the router ends joins again and
// takes "kiv" back, each time it happens: a peer resolves it anew and is
// served. What the ended connection held is freed.
TEST_F(ServerPeerEndToEnd, TheServersPeerJoinsAgainWhenItsConnectionEnds) {
  start_router_and_server();
  auto peer = join();
  ASSERT_TRUE(peer);
  auto before = run(peer->handle.resolve_async("kiv", 5s));
  ASSERT_TRUE(before);
  std::uint32_t kiv = *before;
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(server_connections(), round);
    // The context of the connection about to end, and the state it shares.
    std::weak_ptr<const tevrpc::TevRpcPeerCtx> ended_ctx = server_->handle().get_ctx();
    std::weak_ptr<tevrpc::peer_detail::PeerShared> ended_state = server_->handle().get_ctx()->shared();
    cut_server_connection();
    const std::uint32_t cut = kiv;
    ASSERT_TRUE(support::eventually([&] {
      auto now = run(peer->handle.resolve_async("kiv", 5s));
      if (!now || *now == cut) return false;
      kiv = *now;
      return true;
    })) << "\"kiv\" was not taken back";
    EXPECT_EQ(server_connections(), round + 1);
    auto bind = run(peer->handle.bind_async(kiv, peer->kiv_server_iface, 5s));
    ASSERT_TRUE(bind) << bind.error().display();
    peer->bind = *bind;
    auto hello = call(*peer, kiv_server_iface::kHandshake, msgpack::Writer().array(2).u32(1).u32(0).bytes());
    EXPECT_EQ(hello, encode_handshake_result(0, 1, 0x11));
    EXPECT_EQ(get_id(*peer, "", "").code, 0);
    EXPECT_TRUE(support::eventually([&] { return ended_ctx.expired() && ended_state.expired(); }))
        << "the ended connection's context is still held";
  }
}

TEST_F(ServerPeerEndToEnd, SessionInitiateReportsUnknownTargetsRefusalsAndSilence) {
  start_router_and_server();
  auto alice = join();
  auto bob = join();
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(run(alice->handle.identify_async("alice", tevrpc::TevRpcIdentityType::Upn, 5s)));
  ASSERT_TRUE(run(bob->handle.identify_async("bob", tevrpc::TevRpcIdentityType::Upn, 5s)));

  // An unknown target: code 9, nothing recorded.
  auto unknown = initiate(*alice, "nobody", "", "");
  EXPECT_EQ(unknown.code, 9);
  EXPECT_EQ(unknown.number, 0u);
  EXPECT_TRUE(dump(*pool_, "session").empty());

  // The target's refusal code reaches the initiator; the session ends, not gracefully.
  bob->client->mode = 5;
  auto refused = initiate(*alice, "bob", "x", "y");
  EXPECT_EQ(refused.code, 5);
  EXPECT_EQ(refused.number, 0u);
  EXPECT_EQ(refused.first, "");
  EXPECT_TRUE(server_->sessions().empty());
  auto records = dump(*pool_, "session");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(R"("ended_gracefully" : false)"), std::string::npos) << records[0];

  // A target that never answers: code 1 after the call's 10 s, the session
  // ended, and no request of the server's peer left waiting.
  bob->client->mode = ClientSide::kSilent;
  auto silent = initiate(*alice, "bob", "", "");
  EXPECT_EQ(silent.code, 1);
  EXPECT_TRUE(server_->sessions().empty());
  EXPECT_EQ(server_->handle().get_ctx()->pending_requests(), 0u);
  records = dump(*pool_, "session");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_NE(r.find(R"("ended_gracefully" : false)"), std::string::npos) << r;
}

}  // namespace
}  // namespace kiv_server::tev
