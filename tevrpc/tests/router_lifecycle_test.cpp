// The router end to end: its start and stop, and peers over WebSocket. The
// RouterE2E tests of every router_*_test.cpp run with each cache here.
#include "router_e2e_fixture.hpp"

namespace router_e2e {
namespace {

TEST_P(RouterE2E, StopCompletesTheStopFuture) {
  start();
  EXPECT_FALSE(router_.stop_future->ready());
  // The sender is moved into stop(), so it is spent here. The future must be pending before this
  // call and ready within a second after it, which ties its completion to the stop and not to the
  // start.
  EXPECT_TRUE(tevrpc::TevRpcRouter::stop(std::move(*router_.stop_sender)));
  EXPECT_TRUE(router_.stop_future->wait_for(1000ms));
  auto a = joined();  // still running
  EXPECT_NE(a->id, 0u);
}

// The name function makes each parameter readable in the test name, as in
// Caches/RouterE2E.StopCompletesTheStopFuture/Redis, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(Caches, RouterE2E, ::testing::Values(Variant::Memory, Variant::Redis),
                         [](const auto& info) { return info.param == Variant::Memory ? "Memory" : "Redis"; });

// Two peers over WebSocket: handshake, then a call from one to the other.
net::awaitable<std::vector<TevRpcMessage>> ws_exchange(std::uint16_t port) {
  auto url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  // Holds the two handshake answers, then the delivered call. A failed connect or read returns
  // early with fewer, so the caller sees the failure as a size below 3.
  std::vector<TevRpcMessage> got;
  std::vector<tevrpc::transport::MessageStreamPtr> streams;
  std::vector<tevrpc::transport::MessageSinkPtr> sinks;
  std::vector<TevId> ids;
  // Both peers stay connected after the loop because their streams and sinks live in the vectors
  // outside it; the call needs both at once.
  for (int i = 0; i < 2; ++i) {
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(url);
    // Named: GCC 12 destroys a temporary argument of a co_await expression twice.
    tevrpc::transport::ConnectOptions options;
    auto t = co_await tevrpc::transport::TevRpcTransport::connect(std::move(*uri), options);
    if (!t) co_return got;
    streams.push_back(t->message_stream());
    sinks.push_back(t->message_sink());
    TevRpcMessage hs = M::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}};
    hs.set_header_lengths();
    (void)sinks.back()->send(std::move(hs));
    (void)co_await sinks.back()->flush();
    auto answer = co_await streams.back()->next();
    if (!answer || !*answer) co_return got;
    // The router addresses its answer to the id it has just assigned, so the peer learns its own
    // id from dst_id.
    ids.push_back((*answer)->hdr().dst_id);
    got.push_back(std::move(**answer));
  }
  TevRpcMessage c = call(ids[0], ids[1], 99);
  c.set_header_lengths();
  (void)sinks[0]->send(std::move(c));
  (void)co_await sinks[0]->flush();
  // Sent on the first connection, read on the second: only a message that the router forwarded can
  // arrive here.
  auto delivered = co_await streams[1]->next();
  if (delivered && *delivered) got.push_back(std::move(**delivered));
  co_return got;
}

TEST(RouterWebSocket, PeersHandshakeAndCallOverWs) {
  RouterHarness h;
  h.start(RedisCache::new_memory(), 4, {}, {}, "ws");
  net::io_context client;
  auto done = net::co_spawn(client, ws_exchange(h.port), net::use_future);
  client.run_for(5s);
  // The client context runs on this thread and for at most 5 s. Without this check, get() would
  // block forever on a coroutine that had not finished, as nothing drives it any more.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  auto got = done.get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].hdr().flags, 0x4000);
  // The upper 16 bits of an id are the router's: router 4 gives 4 << 16 = 0x40000. The lower 16
  // bits are the peer's own and may vary.
  EXPECT_EQ(got[0].hdr().dst_id & 0xFFFF0000u, 0x40000u);
  ASSERT_NE(got[2].get_if<M::Call>(), nullptr);
  EXPECT_EQ(got[2].get_if<M::Call>()->msg.call_id, 99u);
  EXPECT_EQ(got[2].hdr().src_id, got[0].hdr().dst_id);
}

// A Handshake and the messages behind it in one WebSocket message, which is
// then larger than any Handshake: the peer is admitted and each message is
// answered, as when they come in one TCP write.
net::awaitable<std::vector<TevRpcMessage>> ws_handshake_and_register(std::uint16_t port, std::string bytes) {
  support::RawPeer peer(co_await support::connect_link(support::Wire::Ws, {net::ip::address_v4::loopback(), port}));
  co_await peer.link().write(bytes);
  std::vector<TevRpcMessage> got;
  // Waits for exactly two answers. If the router dropped the second message, the loop would stay
  // suspended until the caller's 5 s run ends.
  while (got.size() < 2) {
    while (!peer.has_message()) co_await peer.fill();
    tevrpc::ByteReader in(*peer.pop());
    auto m = TevRpcMessage::read_from(in);
    if (!m) break;
    got.push_back(std::move(*m));
  }
  co_return got;
}

TEST(RouterWebSocket, HandshakeAndRegisterInOneWebSocketMessageAreAnswered) {
  RouterHarness h;
  h.start(RedisCache::new_memory(), 4, {}, {}, "ws");
  TevRpcMessage hs = M::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}};
  hs.set_header_lengths();
  // Both messages are appended to this one string, the Handshake first, and later go out in a
  // single write.
  std::string bytes;
  ASSERT_TRUE(hs.write_to(bytes));
  // A Register of exactly 1,440 bytes: procedures with long names, the last
  // one filling it up.
  M::Register reg;
  reg.msg.ifaces.push_back({0, tevrpc::kDefFlagName, "Svc", {}});
  // Encodes a fresh copy of reg at each call, so the result follows the procedures added so far.
  auto encoded_size = [&] {
    TevRpcMessage m(reg);
    m.set_header_lengths();
    std::string out;
    (void)m.write_to(out);
    return out.size();
  };
  // Long entries are added while more than 110 bytes are free, which leaves room for a last, short
  // one. That one starts as "q" and is padded by the bytes still missing: at 1,400 encoded bytes
  // it would get 40 more characters.
  auto& procs = reg.msg.ifaces[0].procs;
  while (encoded_size() + 110 < 1440) procs.push_back({0, tevrpc::kDefFlagName, "p" + std::string(99, 'x')});
  procs.push_back({0, tevrpc::kDefFlagName, "q"});
  procs.back().name.append(1440 - encoded_size(), 'x');
  ASSERT_EQ(encoded_size(), 1440u);
  TevRpcMessage m(reg);
  m.set_header_lengths();
  ASSERT_TRUE(m.write_to(bytes));
  net::io_context client;
  auto done = net::co_spawn(client, ws_handshake_and_register(h.port, bytes), net::use_future);
  client.run_for(5s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  auto got = done.get();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[0].get_if<M::Handshake>(), nullptr);
  EXPECT_EQ(got[0].hdr().flags, tevrpc::kFlagResponse);
  auto* answer = got[1].get_if<M::Register>();
  ASSERT_NE(answer, nullptr);
  // The second answer goes to the id that the first one assigned, so the Register was handled as
  // coming from the admitted peer.
  EXPECT_EQ(got[1].hdr().dst_id, got[0].hdr().dst_id);
  ASSERT_EQ(answer->msg.ifaces.size(), 1u);
  // The interface was sent with id 0; a nonzero id shows that the router assigned one.
  EXPECT_NE(answer->msg.ifaces[0].id, 0);
}

TEST(RouterLifecycle, TevIdBaseIsRouterIdShifted) {
  struct Case {
    std::uint16_t router_id;
    TevId base;
  };
  // The lowest, a plain and the highest router id: 1 * 65536 = 65536, and 65535 * 65536 =
  // 4294901760, which still fits in 32 bits unsigned.
  for (const auto& c : {Case{0, 0}, Case{1, 65536}, Case{65535, 4294901760u}}) {
    SCOPED_TRACE(c.router_id);
    auto [r, s] = tevrpc::TevRpcRouter::create(c.router_id, RedisCache::new_memory(), "tcp://127.0.0.1:1", std::nullopt);
    EXPECT_EQ(r.tev_id_base(), c.base);
  }
}

TEST(RouterLifecycle, StopBeforeSpawnLeavesACompletedFuture) {
  support::TestRuntime runtime({.threads = 1, .blocking_threads = 1});
  tevrpc::RouterOptions options;
  options.cache_pool = runtime.pool();
  const support::PortReservation reserved;  // held until the router is gone
  const auto port = reserved.port();
  auto [r, s] = tevrpc::TevRpcRouter::create(1, RedisCache::new_memory(), "tcp://127.0.0.1:" + std::to_string(port),
                                             std::nullopt, options);
  // The stop succeeds although nothing runs yet, because the router object r still holds the
  // receiving future.
  EXPECT_TRUE(tevrpc::TevRpcRouter::stop(std::move(s)));
  auto future = tevrpc::TevRpcRouter::spawn(std::move(r), runtime.executor());
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->ready());
  RawPeer p(port);
  EXPECT_NE(p.join(), 0u);  // the router runs all the same
}

TEST(RouterLifecycle, FailedSpawnDropsTheStopFuture) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});
  struct Case {
    std::string_view name;
    std::string url;
    bool with_pool;
    std::string want;
  };
  // Each case has one reason to fail: the first has a pool but a bad scheme, the second a good
  // scheme but no pool.
  const Case cases[] = {
      {"unknown scheme", "udp://127.0.0.1:1", true, "Invalid protocol: udp"},
      // Nobody could join a pool of the router's own before its runtime goes.
      {"no cache pool", "tcp://127.0.0.1:1", false, "The router needs the host's cache pool to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tevrpc::RouterOptions options;
    if (c.with_pool) options.cache_pool = runtime.pool();
    auto [r, s] = tevrpc::TevRpcRouter::create(1, RedisCache::new_memory(), c.url, std::nullopt, options);
    auto spawned = tevrpc::TevRpcRouter::spawn(std::move(r), runtime.executor());
    ASSERT_FALSE(spawned);
    EXPECT_NE(spawned.error().display().find(c.want), std::string::npos) << spawned.error().display();
    // stop() reports false because the failed spawn consumed the router and its future with it,
    // leaving nobody to tell.
    EXPECT_FALSE(tevrpc::TevRpcRouter::stop(std::move(s)));
  }
}

TEST(RouterLifecycle, IdAllocationGivesUpWhenTheRouterIsFull) {
  auto cache = RedisCache::new_memory();
  std::vector<std::uint32_t> all;
  // Fills the whole range of router 1, from 0x10001 to 0x1FFFF, which is 65,535 ids. The router
  // started below must have id 1 and share this cache, or it would find free ids.
  for (std::uint32_t n = 1; n <= 0xFFFF; ++n) all.push_back(0x10000 | n);
  ASSERT_TRUE(cache.sadd("allocated_tev_id", all));
  RouterHarness h;
  h.start(cache, 1);
  RawPeer p(h.port);
  auto a = p.handshake();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hdr().flags, 0xC021);
  // The refusal is still a readable answer, but it carries no id, and the connection closes after
  // it.
  EXPECT_EQ(a->hdr().dst_id, 0u);
  EXPECT_TRUE(p.closed_within());
}

}  // namespace
}  // namespace router_e2e
