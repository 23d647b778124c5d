// The router end to end on a shared cache: dead routers and lost records.
#include "router_e2e_fixture.hpp"

namespace router_e2e {
namespace {

// The ids of interfaces `names` as Register answers them for peer `p`.
std::vector<std::uint16_t> register_ifaces(RawPeer& p, const std::vector<std::string>& names) {
  M::Register m;
  for (const auto& n : names) m.msg.ifaces.push_back({0, tevrpc::kDefFlagName, n, {{0, tevrpc::kDefFlagName, "p"}}});
  p.send(m);
  std::vector<std::uint16_t> out;
  if (auto a = p.recv()) {
    for (const auto& def : a->get_if<M::Register>()->msg.ifaces) out.push_back(def.id);
  }
  return out;
}

// Peer `client` binds interface `iface` of `server`: the request, then the
// server's answer (given to `answer`: it sends it, through its router or
// that router's inbox); true once the client has the answer.
template <class Answer>
bool bind_through(RawPeer& client, TevId server, std::uint16_t iface, Answer answer) {
  client.send(iface_msg<M::Bind>(client.id, server, 0, iface));
  answer(iface_msg<M::Bind>(server, client.id, 0x4000, iface));
  while (auto m = client.recv()) {
    if (m->get_if<M::Bind>() && m->hdr().src_id == server) return m->hdr().flags == 0x4000;
  }
  return false;
}

TEST_P(RouterE2E, ADeadRoutersRecordsAndIdAreGivenBackByALiveOne) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share records only through Redis";
  for (std::uint16_t id : {1, 2}) ASSERT_TRUE(reserve(*cache_, id));
  auto seen1 = std::make_shared<CapturingInterceptor::Seen>();
  auto seen2 = std::make_shared<CapturingInterceptor::Seen>();
  tevrpc::RouterOptions o;
  short_cluster_liveness(o);
  RouterHarness dying;
  dying.start(
      *cache_, 1, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen1)); }, o);
  // The live router checks often but keeps a long lease: only the dying one's
  // may lapse, however long the machine keeps the live one from its refresh.
  start(
      2, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen2, 0x20000)); },
      [](tevrpc::RouterOptions& o2) {
        short_cluster_liveness(o2);
        o2.liveness_ttl = 30s;
      });

  // On router 1: a holds "alice" and is bound by a2 (same router) and to c
  // (router 3); on router 2, b is bound to a.
  RawPeer a(dying.port), a2(dying.port);
  a.join();
  a2.join();
  a.send(identify("alice"));
  ASSERT_EQ(flags_of(a.recv()), 0x4000);
  ASSERT_TRUE(bind_through(a2, a.id, 4, [&](M::Bind answer) {
    ASSERT_TRUE(a.recv());
    a.send(answer);
  }));
  const TevId c = 0x00030005;
  // The answer of a server on another router comes through the inbox, once
  // the request has left through the bridge.
  auto from_afar = [](tevrpc::RemoteMsgInbox& inbox, std::shared_ptr<CapturingInterceptor::Seen> seen) {
    return [&inbox, seen](M::Bind answer) {
      ASSERT_TRUE(support::eventually([&] {
        std::lock_guard lock(seen->mutex);
        return !seen->taken.empty() && seen->taken.back().hdr().dst_id == answer.hdr.src_id;
      }));
      TevRpcMessage m(std::move(answer));
      m.set_header_lengths();
      tevrpc::TevRpcRouter::deliver_remote_msg(inbox, std::move(m));
    };
  };
  ASSERT_TRUE(bind_through(a, c, 6, from_afar(*dying.inbox, seen1)));
  auto b = joined();
  ASSERT_TRUE(bind_through(*b, a.id, 5, from_afar(*router_.inbox, seen2)));
  ASSERT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(a.id)), 3u);
  {
    std::lock_guard lock(seen2->mutex);
    seen2->taken.clear();
  }

  // Router 1 dies without giving anything back.
  dying.shut();
  // The clean-up ends by giving the id back, then its lock.
  ASSERT_TRUE(support::eventually(
      [&] { return !*cache_->sismember(kRouterIds, 1u) && !*cache_->exists("tevrpc_router_cleanup:1"); }, 5000ms));
  for (TevId id : {a.id, a2.id}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(allocated(id));
    EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(id))->has_value());
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(id)), 0u);
  }
  EXPECT_FALSE(cache_->hget<std::string>("identities_records", "alice")->has_value());
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b->id)), 0u);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(c)), 0u);
  // Their partners are told: b here, c through the bridge.
  auto unbind = b->recv();
  ASSERT_TRUE(unbind && unbind->get_if<M::Unbind>());
  EXPECT_EQ(unbind->hdr().src_id, a.id);
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(seen2->mutex);
    return seen2->taken.size() == 1;
  }));
  {
    std::lock_guard lock(seen2->mutex);
    ASSERT_NE(seen2->taken[0].get_if<M::Unbind>(), nullptr);
    EXPECT_EQ(seen2->taken[0].hdr().dst_id, c);
  }
  // The live router keeps its own, and the dead one's id can be taken again.
  EXPECT_TRUE(*cache_->sismember(kRouterIds, 2u));
  EXPECT_TRUE(allocated(b->id));
  EXPECT_TRUE(reserve(*cache_, 1));
}

// A router taken for dead comes back (its liveness value is there again)
// while another gives back what its peers held: the clean-up stops at once,
// leaving the rest to the router itself, and lets its claim go. Both leases
// are long, so that neither router lapses while the test works (a loaded
// machine could hold up a renewal past a short one): the dying router's value
// is waited for to lapse after its stop, and the claim (four leases of the
// other) cannot expire during the test, so that only its release ends it.
TEST_P(RouterE2E, ACleanUpStopsOnceTheRouterIsAliveAgain) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share records only through Redis";
  for (std::uint16_t id : {1, 2}) ASSERT_TRUE(reserve(*cache_, id));
  tevrpc::RouterOptions o;
  short_cluster_liveness(o);
  o.liveness_ttl = 5s;
  RouterHarness dying;
  dying.start(*cache_, 1, {}, o);
  constexpr int kPeers = 40;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(dying.port));
    peers.back()->join();
    peers.back()->send(identify("peer-" + std::to_string(i)));
    ASSERT_EQ(flags_of(peers.back()->recv()), 0x4000);
  }
  // Router 2 gives back one peer at a time, each a few slow round trips.
  support::DelayingProxy far(server_->port(), 20ms);
  cache_through(far);
  start(2, {}, [](tevrpc::RouterOptions& o2) {
    short_cluster_liveness(o2);
    o2.liveness_ttl = 30s;
    o2.cache_slice = 1;
  });
  auto ids_left = [&] { return *cache_->scard("allocated_tev_id"); };
  const auto before = ids_left();

  dying.shut();
  // Its value lapses within its lease: nothing renews it once its runtime stopped.
  ASSERT_TRUE(support::eventually([&] { return !*cache_->exists("tevrpc_router_alive:1"); }, 30s));
  ASSERT_TRUE(support::eventually([&] { return ids_left() < before; }, 10s)) << "no clean-up began";
  ASSERT_EQ(server_->command({"SET", "tevrpc_router_alive:1", "1", "PX", "60000"}), "+OK");
  const auto back_at = ids_left();
  ASSERT_TRUE(support::eventually([&] { return !*cache_->exists("tevrpc_router_cleanup:1"); }, 5s));
  EXPECT_GE(ids_left() + 2, back_at) << "the clean-up went on";
  EXPECT_GT(ids_left(), 0u);
  EXPECT_TRUE(*cache_->sismember(kRouterIds, 1u));
  EXPECT_TRUE(LogCapture::get().contains("Router 1 is alive again: its clean-up stops"));
}

// The cache loses every record (a Redis restarted without its data): no
// peer is given the tev id of a peer that is still connected, and a new
// interface name takes no id of a known one, even before the router
// publishes its records again.
TEST_P(RouterE2E, IdsAndInterfaceIdsInUseAreNeverGivenAgainAfterTheCacheLostThem) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a memory cache loses nothing";
  start(1, {}, [](tevrpc::RouterOptions& o) {
    o.handshake_timeout = 3000ms;
    o.liveness_refresh = 1h;  // nothing is published again during the test
    o.liveness_ttl = 2h;
  });
  std::vector<std::unique_ptr<RawPeer>> live;
  std::set<TevId> live_ids;
  for (int i = 0; i < 512; ++i) {
    live.push_back(joined());
    live_ids.insert(live.back()->id);
  }
  const auto known = register_ifaces(*live[0], {"Echo", "Files"});
  ASSERT_EQ(known.size(), 2u);

  server_->flush_all();
  const auto late = register_ifaces(*live[1], {"Late"});
  ASSERT_EQ(late.size(), 1u);
  EXPECT_NE(late[0], 0);
  EXPECT_EQ(std::count(known.begin(), known.end(), late[0]), 0) << "a new name took the id of a known one";
  EXPECT_EQ(register_ifaces(*live[1], {"Echo", "Files"}), known);

  // With 512 of 65,535 ids in use, 2,048 draws would hit one about 16 times.
  int reused = 0;
  for (int i = 0; i < 2048; ++i) {
    RawPeer newcomer(router_.port);
    newcomer.join();
    ASSERT_NE(newcomer.id, 0u);
    reused += live_ids.count(newcomer.id);
  }
  EXPECT_EQ(reused, 0);
}

// Within one liveness period after the cache lost its records, the router
// has published again what it holds: its id, its peers' ids, names ("kiv"
// too) and bind contexts, and the interface registry.
TEST_P(RouterE2E, ACacheThatLostItsRecordsHasThemBackWithinOneLivenessPeriod) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a memory cache loses nothing";
  std::optional<tevrpc::InProcessConnector> connector;
  ASSERT_TRUE(reserve(*cache_, 1));
  start(
      1, [&](tevrpc::TevRpcRouter& r) { connector.emplace(r.in_process_connector()); },
      [](tevrpc::RouterOptions& o) {
        short_cluster_liveness(o);
        // Long beside the refresh (100 ms), so that how late a busy machine
        // runs the refresh cannot be mistaken for records that come back
        // only once the liveness value lapsed.
        o.liveness_ttl = 10000ms;
        o.reserved_names = {"kiv"};
      });
  auto server = host_peer(*connector, router_.executor(), "kiv");
  ASSERT_TRUE(server.identified);
  auto a = joined();
  auto b = joined();
  a->send(identify("alice"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  const auto ids = register_ifaces(*a, {"Echo"});
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(bind_through(*b, a->id, ids[0], [&](M::Bind answer) {
    ASSERT_TRUE(a->recv());
    a->send(answer);
  }));
  const std::string context = fmt::format("{}:{}:{}", b->id, a->id, ids[0]);

  server_->flush_all();
  const auto lost = std::chrono::steady_clock::now();
  auto c = joined();
  ASSERT_TRUE(support::eventually(
      [&] {
        auto kiv = resolve_name(*c, "kiv");
        return kiv && kiv->hdr().flags == 0x4000;
      },
      10000ms));
  const auto took = std::chrono::steady_clock::now() - lost;
  EXPECT_LT(took, 10000ms);
  std::cout << "records back after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ASSERT_TRUE(
      support::eventually([&] { return *cache_->scard("rpc_bind_context" + std::to_string(a->id)) == 1; }, 10000ms));

  EXPECT_EQ(resolve_name(*c, "kiv")->get_if<M::Resolve>()->msg.node_id, server.id);
  auto alice = resolve_name(*c, "alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->hdr().flags, 0x4000);
  EXPECT_EQ(alice->get_if<M::Resolve>()->msg.node_id, a->id);
  EXPECT_EQ(**cache_->hget<std::string>("tev_address_records", std::to_string(a->id)), "alice");
  for (TevId id : {server.id, a->id, b->id, c->id}) EXPECT_TRUE(allocated(id)) << id;
  EXPECT_TRUE(*cache_->sismember(kRouterIds, 1u));
  EXPECT_TRUE(*cache_->sismember("tev_ifaces", "Echo"));
  EXPECT_EQ(**cache_->hget<std::uint16_t>("tev_iface:Echo", "id"), ids[0]);
  EXPECT_EQ(**cache_->hget<std::uint16_t>("tev_iface:Echo", "tev_proc:p"), 1);
  for (TevId id : {a->id, b->id}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(*cache_->sismember("rpc_bind_context" + std::to_string(id), context));
    EXPECT_EQ(**cache_->hget<std::string>("rpc_bind_state" + std::to_string(id), context), "Bound");
  }
  // The bind bookkeeping goes on from the records published again.
  b->close();
  auto unbind = a->recv();
  ASSERT_TRUE(unbind && unbind->get_if<M::Unbind>());
  EXPECT_EQ(unbind->hdr().src_id, b->id);
}

// The cache loses the router's liveness value, and the name of one of its
// peers goes to another peer meanwhile (in one step, before the router can
// write anything again): the router, writing its records again, closes the
// peer that lost its name, so that it identifies again, and keeps the other.
TEST_P(RouterE2E, APeerWhoseNameWentToAnotherWhileTheCacheLostItIsClosed) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a memory cache loses nothing";
  ASSERT_TRUE(reserve(*cache_, 1));
  start(1, {}, [](tevrpc::RouterOptions& o) {
    short_cluster_liveness(o);
    o.liveness_ttl = 10000ms;  // no lapse: what the router finds is the cache's loss
  });
  auto a = joined();
  auto b = joined();
  auto other = joined();
  a->send(identify("alice"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  b->send(identify("bob"));
  ASSERT_EQ(flags_of(b->recv()), 0x4000);
  const std::string script =
      "redis.call('DEL', KEYS[1]) redis.call('HSET', KEYS[2], 'alice', ARGV[1]) "
      "redis.call('HSET', KEYS[3], ARGV[1], 'alice') return 1";
  ASSERT_EQ(server_->command({"EVAL", script, "3", "tevrpc_router_alive:1", "identities_records",
                              "tev_address_records", std::to_string(other->id)}),
            ":1");
  EXPECT_TRUE(a->closed_within(10000ms)) << "the peer that lost its name was not told";
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "alice"), other->id);
  ASSERT_TRUE(support::eventually([&] { return *cache_->exists("tevrpc_router_alive:1"); }));
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "bob"), b->id);
  auto bob = resolve_name(*b, "bob");
  ASSERT_TRUE(bob) << "a peer that kept its name was closed";
  EXPECT_EQ(bob->get_if<M::Resolve>()->msg.node_id, b->id);
  EXPECT_TRUE(LogCapture::get().contains("Identity alice is held by peer " + tevrpc::tev_id_hex(other->id)));
}

// The liveness values of all routers are gone at once, as when the cache
// was away for longer than they live: no router takes another live one for
// dead, though some refresh long before others.
TEST_P(RouterE2E, NoLiveRouterIsTakenForDeadWhenTheCacheLostTheLivenessValues) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share records only through Redis";
  for (std::uint16_t id : {1, 2}) ASSERT_TRUE(reserve(*cache_, id));
  // Router 1 refreshes often, router 2 seldom.
  tevrpc::RouterOptions o;
  short_cluster_liveness(o);
  o.liveness_ttl = 3000ms;
  RouterHarness one;
  one.start(*cache_, 1, {}, o);
  auto seen2 = std::make_shared<CapturingInterceptor::Seen>();
  start(
      2, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen2, 0x20000)); },
      [](tevrpc::RouterOptions& o2) {
        short_cluster_liveness(o2);
        o2.liveness_ttl = 4000ms;
        o2.liveness_refresh = 1500ms;
      });
  RawPeer a(one.port);
  a.join();
  auto b = joined();
  a.send(identify("alice"));
  ASSERT_EQ(flags_of(a.recv()), 0x4000);
  b->send(identify("bob"));
  ASSERT_EQ(flags_of(b->recv()), 0x4000);
  // b (router 2) is bound to a (router 1), a's answer coming through the bridge.
  ASSERT_TRUE(bind_through(*b, a.id, 5, [&](M::Bind answer) {
    ASSERT_TRUE(support::eventually([&] {
      std::lock_guard lock(seen2->mutex);
      return !seen2->taken.empty();
    }));
    TevRpcMessage m(std::move(answer));
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  }));

  ASSERT_EQ(server_->command({"DEL", "tevrpc_router_alive:1", "tevrpc_router_alive:2"}), ":2");
  // Router 1 finds its value gone within 100 ms, router 2 only within 1.5 s.
  // Router 2 taken for dead would be cleaned up, and a told that b is gone,
  // well within one expiry.
  EXPECT_FALSE(a.recv(o.liveness_ttl + 500ms)) << "router 2 was taken for dead";
  for (std::uint16_t id : {1, 2}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(*cache_->sismember(kRouterIds, id));
    EXPECT_TRUE(*cache_->exists("tevrpc_router_alive:" + std::to_string(id)));
  }
  for (TevId id : {a.id, b->id}) EXPECT_TRUE(allocated(id)) << id;
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "alice"), a.id);
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "bob"), b->id);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(a.id)), 1u);
}

}  // namespace
}  // namespace router_e2e
