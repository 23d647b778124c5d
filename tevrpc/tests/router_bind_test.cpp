// The router end to end: bind contexts, made and cleared by Bind and Unbind
// traffic and by removal, and the cache round trips they take.
#include "router_e2e_fixture.hpp"

namespace router_e2e {
namespace {

TEST_P(RouterE2E, BindContextsFollowBindTrafficAndRemoval) {
  start();
  auto client = joined();
  auto server = joined();
  client->send(iface_msg<M::Bind>(client->id, server->id, 0, 7));
  ASSERT_TRUE(server->recv());
  server->send(iface_msg<M::Bind>(server->id, client->id, 0x4000, 7));
  ASSERT_TRUE(client->recv());
  const std::string key = fmt::format("{}:{}:7", client->id, server->id);
  for (TevId owner : {client->id, server->id}) {
    EXPECT_TRUE(*cache_->sismember("rpc_bind_context" + std::to_string(owner), key));
    EXPECT_EQ(**cache_->hget<std::string>("rpc_bind_state" + std::to_string(owner), key), "Bound");
  }

  // The server leaves: the client is told, and the context goes under both owners.
  server->close();
  auto notice = client->recv();
  ASSERT_TRUE(notice);
  auto* u = notice->get_if<M::Unbind>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->hdr.src_id, server->id);
  EXPECT_EQ(u->hdr.dst_id, client->id);
  EXPECT_EQ(u->hdr.flags, 0x1000);
  EXPECT_EQ(u->hdr.size, 22u);
  ASSERT_EQ(u->msg.ifaces.size(), 1u);
  EXPECT_EQ(u->msg.ifaces[0].id, 7);
  EXPECT_EQ(u->msg.ifaces[0].flags, tevrpc::kDefFlagNoProcs);
  ASSERT_TRUE(support::eventually([&] { return !allocated(server->id); }));
  for (TevId owner : {client->id, server->id}) {
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(owner)), 0u);
  }
}

// What a peer's set-up costs in exchanges with Redis (each one a full round
// trip to a Redis that may be far or slow): a Register or a Bind takes one
// cache step whatever the number of its names (plus the pool's check of the
// connection), and names the router knows take none.
TEST_P(RouterE2E, RegisterAndBindTakeAFewRedisRoundTripsWhateverTheirSize) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "round trips to Redis";
  support::DelayingProxy proxy(server_->port());
  cache_through(proxy);
  start(1, {}, [](tevrpc::RouterOptions& o) { o.liveness_refresh = 3600s; });  // no refresh in between
  auto client = joined();
  auto server = joined();

  M::Register reg;
  for (const char* name : {"KivServer", "KivClient"}) {
    TevRpcIfaceDef d{0, tevrpc::kDefFlagName, name, {}};
    for (int p = 0; p < 10; ++p) d.procs.push_back({0, tevrpc::kDefFlagName, "proc" + std::to_string(p)});
    reg.msg.ifaces.push_back(std::move(d));
  }
  struct Step {
    std::string name;
    std::function<void()> run;
    std::uint64_t at_most;
  };
  std::vector<TevRpcIfaceDef> answered;
  const Step steps[] = {
      {"Register of 22 new names",
       [&] {
         server->send(reg);
         auto a = server->recv();
         ASSERT_TRUE(a);
         answered = a->get_if<M::Register>()->msg.ifaces;
       },
       2},
      {"Register of the same names again",
       [&] {
         client->send(reg);
         auto a = client->recv();
         ASSERT_TRUE(a);
         EXPECT_EQ(a->get_if<M::Register>()->msg.ifaces, answered);
       },
       0},
      {"Bind of 8 interfaces",
       [&] {
         M::Bind bind;
         bind.hdr.src_id = client->id;
         bind.hdr.dst_id = server->id;
         for (std::uint16_t i = 1; i <= 8; ++i) bind.msg.ifaces.push_back({i, tevrpc::kDefFlagNoProcs, "", {}});
         client->send(bind);
         ASSERT_TRUE(server->recv());
         bind.hdr = {};
         bind.hdr.flags = 0x4000;
         bind.hdr.src_id = server->id;
         bind.hdr.dst_id = client->id;
         server->send(bind);
         ASSERT_TRUE(client->recv());
       },
       2},
      {"Identify with a free name",
       [&] {
         client->send(identify("someone"));
         EXPECT_EQ(flags_of(client->recv()), 0x4000);
       },
       2},
      {"Resolve",
       [&] {
         server->send(resolve("someone"));
         EXPECT_EQ(flags_of(server->recv()), 0x4000);
       },
       2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    proxy.reset_round_trips();
    step.run();
    EXPECT_LE(proxy.round_trips(), step.at_most);
  }
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].id, 2);
  EXPECT_EQ(answered[1].procs.at(9).id, 10);
  for (std::uint16_t i = 1; i <= 8; ++i) {
    const std::string key = fmt::format("{}:{}:{}", client->id, server->id, i);
    for (TevId owner : {client->id, server->id}) {
      EXPECT_EQ(**cache_->hget<std::string>("rpc_bind_state" + std::to_string(owner), key), "Bound");
    }
  }
}

// The host's own connection, in process, scripted by a test: it has
// handshaken once made (`id` 0 when it could not). Each wait is bounded.
class RawHost {
 public:
  RawHost(const tevrpc::InProcessConnector& connector, net::any_io_executor ex) : ex_(std::move(ex)) {
    auto transport = connector.connect();
    if (!transport) return;
    stream_ = transport->message_stream();
    sink_ = transport->message_sink();
    transport_.emplace(std::move(transport).value());
    if (!send(M::Handshake{{}, {1, 0, 1, 0, 0, 0}})) return;
    if (auto welcome = recv()) id = welcome->hdr().dst_id;
  }
  // Sends `ms` in one flush; false when it failed.
  bool send(std::vector<TevRpcMessage> ms) {
    auto op = [](tevrpc::transport::MessageSink* sink, std::vector<TevRpcMessage> ms) -> net::awaitable<bool> {
      for (auto& m : ms) {
        m.set_header_lengths();
        if (!sink->send(std::move(m))) co_return false;
      }
      co_return (co_await sink->flush()).has_value();
    };
    return run(op(sink_.get(), std::move(ms))).value_or(false);
  }
  bool send(TevRpcMessage m) {
    std::vector<TevRpcMessage> ms;
    ms.push_back(std::move(m));
    return send(std::move(ms));
  }
  // The next message for the host.
  std::optional<TevRpcMessage> recv() {
    auto op = [](tevrpc::transport::MessageStream* stream) -> net::awaitable<std::optional<TevRpcMessage>> {
      auto m = co_await stream->next();
      if (!m || !*m) co_return std::nullopt;
      co_return std::move(**m);
    };
    return run(op(stream_.get())).value_or(std::nullopt);
  }

  TevId id = 0;

 private:
  template <class T>
  std::optional<T> run(net::awaitable<T> op) {
    auto done = net::co_spawn(ex_, std::move(op), net::use_future);
    if (done.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  net::any_io_executor ex_;
  std::optional<tevrpc::transport::TevRpcTransport> transport_;
  tevrpc::transport::MessageStreamPtr stream_;
  tevrpc::transport::MessageSinkPtr sink_;
};

// A client holds so many bind contexts in all, and so many with one server,
// its Bind requests not yet answered included; a Bind beyond either is
// answered failed by the router and reaches no server. Room comes back as
// contexts end, also those that a server's router elsewhere ends. The host's
// own peer is held only to the bound of a pair.
TEST_P(RouterE2E, BindContextsOfAClientAreBounded) {
  auto seen = std::make_shared<CapturingInterceptor::Seen>();
  std::optional<tevrpc::InProcessConnector> connector;
  start(
      1,
      [&](tevrpc::TevRpcRouter& r) {
        r.set_multi_router_peer(CapturingInterceptor(seen));
        connector.emplace(r.in_process_connector());
      },
      [](tevrpc::RouterOptions& o) {
        o.max_binds_per_client = 4;
        o.max_binds_per_pair = 2;
      });
  auto client = joined();
  std::vector<std::unique_ptr<RawPeer>> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(joined());
  // The flags of the client's answer; a server that gets the Bind accepts it.
  // A Call sent behind the Bind tells the server whether the Bind came first.
  std::uint32_t probe = 0;
  auto bind = [&](RawPeer& server, std::uint16_t iface) {
    client->send(iface_msg<M::Bind>(client->id, server.id, 0, iface));
    client->send(call(client->id, server.id, ++probe));
    auto first = server.recv();
    if (!first || !first->get_if<M::Call>()) {
      EXPECT_TRUE(first && first->get_if<M::Bind>());
      EXPECT_TRUE(server.recv());  // the Call
      server.send(iface_msg<M::Bind>(server.id, client->id, 0x4000, iface));
    }
    return flags_of(client->recv());
  };
  struct Step {
    const char* what;
    int server;
    std::uint16_t iface;
    std::uint16_t want;
  };
  const Step steps[] = {{"first with server 0", 0, 1, 0x4000},
                        {"second with server 0", 0, 2, 0x4000},
                        {"third with server 0: past the pair's bound", 0, 3, 0xC021},
                        {"first with server 1", 1, 1, 0x4000},
                        {"second with server 1", 1, 2, 0x4000},
                        {"first with server 2: past the client's bound", 2, 1, 0xC021}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(bind(*servers[step.server], step.iface), step.want);
  }
  // An unanswered request counts too.
  servers[1]->close();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->recv());  // server 1's two notices
  client->send(iface_msg<M::Bind>(client->id, servers[2]->id, 0, 1));
  ASSERT_TRUE(servers[2]->recv());
  EXPECT_EQ(bind(*servers[2], 2), 0x4000);
  EXPECT_EQ(bind(*servers[2], 3), 0xC021);
  servers[2]->send(iface_msg<M::Bind>(servers[2]->id, client->id, 0x4000, 1));
  ASSERT_EQ(flags_of(client->recv()), 0x4000);

  // Contexts with a server of another router, which its router ends.
  servers[0]->close();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->recv());
  const TevId afar = 0x20005;
  auto from_afar = [&](TevRpcMessage m) {
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  };
  for (std::uint16_t iface : {9, 10}) {
    client->send(iface_msg<M::Bind>(client->id, afar, 0, iface));
    // Through the multi-router peer once the router knows of the request.
    ASSERT_TRUE(support::eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->taken.size() == static_cast<std::size_t>(iface - 8);
    }));
    from_afar(iface_msg<M::Bind>(afar, client->id, 0x4000, iface));
    ASSERT_EQ(flags_of(client->recv()), 0x4000);
  }
  auto fourth = joined();
  EXPECT_EQ(bind(*fourth, 1), 0xC021);
  from_afar(iface_msg<M::Unbind>(afar, client->id, 0x1000, 9));
  ASSERT_TRUE(client->recv());
  client->send(iface_msg<M::Unbind>(client->id, afar, 0x5000, 9));  // the client's answer
  EXPECT_EQ(bind(*fourth, 1), 0x4000);

  // The host's own peer binds past the client's bound.
  RawHost host(*connector, router_.executor());
  ASSERT_NE(host.id, 0u);
  const TevId host_id = host.id;
  std::vector<std::unique_ptr<RawPeer>> others;
  for (int i = 0; i < 3; ++i) others.push_back(joined());
  int bound = 0;
  for (const auto& server : others) {
    for (std::uint16_t iface : {1, 2}) {
      ASSERT_TRUE(host.send(iface_msg<M::Bind>(host_id, server->id, 0, iface)));
      ASSERT_TRUE(server->recv());
      server->send(iface_msg<M::Bind>(server->id, host_id, 0x4000, iface));
      bound += flags_of(host.recv()) == 0x4000 ? 1 : 0;
    }
  }
  EXPECT_EQ(bound, 6);
}

TEST_P(RouterE2E, FailedBindAndUnbindResponsesClearTheContext) {
  start();
  auto client = joined();
  auto server = joined();
  const std::string key = fmt::format("{}:{}:7", client->id, server->id);
  const std::string owner_set = "rpc_bind_context" + std::to_string(client->id);
  auto bind_rsp = [&](std::uint16_t def_flags) {
    client->send(iface_msg<M::Bind>(client->id, server->id, 0, 7));  // only an answer makes a context
    ASSERT_TRUE(server->recv());
    server->send(iface_msg<M::Bind>(server->id, client->id, 0x4000, 7, def_flags));
    ASSERT_TRUE(client->recv());
  };
  bind_rsp(0x8023);  // AlreadyBound counts as bound
  EXPECT_TRUE(*cache_->sismember(owner_set, key));
  bind_rsp(0x801E);  // NotFound: the stored context is failed and deleted
  EXPECT_FALSE(*cache_->sismember(owner_set, key));

  bind_rsp(0);
  ASSERT_TRUE(*cache_->sismember(owner_set, key));
  client->send(iface_msg<M::Unbind>(client->id, server->id, 0, 7));
  ASSERT_TRUE(server->recv());
  EXPECT_TRUE(*cache_->sismember(owner_set, key));  // a request without failure changes nothing
  server->send(iface_msg<M::Unbind>(server->id, client->id, 0x4000, 7));
  ASSERT_TRUE(client->recv());
  EXPECT_FALSE(*cache_->sismember(owner_set, key));
  EXPECT_FALSE(*cache_->sismember("rpc_bind_context" + std::to_string(server->id), key));
}

// The bind bookkeeping of the host's Bind answers is done before each
// reaches its client, apart from the host's other answers, which go on
// meanwhile: with the cache stalled, the host's Call to b arrives while its
// Bind answer to a waits, and a finds its context in the cache when the
// answer arrives. A client that leaves while the host's answer to it waits
// leaves nothing in the cache. What waits is shared out by the source of the
// client, then by client: one whose source holds all the places, itself the
// most of them, gives way (it is closed, what waits for it dropped), and
// another's answer goes on.
TEST_P(RouterE2E, TheHostsBindAnswersWaitForTheirBookkeepingAndNothingElseDoes) {
  std::optional<tevrpc::InProcessConnector> connector;
  start(1, [&](tevrpc::TevRpcRouter& r) { connector.emplace(r.in_process_connector()); });
  RawHost host(*connector, router_.executor());
  ASSERT_NE(host.id, 0u);
  // The host's Bind answer to `client`'s Bind of `iface`, with the cache
  // stalled until the promise returned is set.
  auto answer_stalled = [&](RawPeer& client, std::uint16_t iface) {
    client.send(iface_msg<M::Bind>(client.id, host.id, 0, iface));
    EXPECT_TRUE(host.recv());
    std::promise<void> release;
    auto busy = release.get_future().share();
    for (int i = 0; i < 2; ++i) net::post(router_.pool(), [busy] { busy.wait(); });
    EXPECT_TRUE(host.send(iface_msg<M::Bind>(host.id, client.id, 0x4000, iface)));
    return release;
  };

  auto a = joined();
  auto b = joined();
  {
    SCOPED_TRACE("the answer waits, nothing else does");
    auto release = answer_stalled(*a, 7);
    ASSERT_TRUE(host.send(call(host.id, b->id, 1)));
    auto to_b = b->recv();
    ASSERT_TRUE(to_b && to_b->get_if<M::Call>());
    release.set_value();
    auto to_a = a->recv();
    ASSERT_TRUE(to_a && to_a->get_if<M::Bind>());
    EXPECT_EQ(to_a->hdr().flags, 0x4000);
    const std::string key = fmt::format("{}:{}:7", a->id, host.id);
    EXPECT_TRUE(*cache_->sismember("rpc_bind_context" + std::to_string(a->id), key));
    EXPECT_TRUE(*cache_->sismember("rpc_bind_context" + std::to_string(host.id), key));
  }
  {
    SCOPED_TRACE("its client leaves while the answer waits");
    auto c = joined();
    const TevId c_id = c->id;
    auto release = answer_stalled(*c, 8);
    c->close();
    release.set_value();
    ASSERT_TRUE(support::eventually([&] { return !allocated(c_id); }));
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(c_id)), 0u);
    EXPECT_FALSE(
        *cache_->sismember("rpc_bind_context" + std::to_string(host.id), fmt::format("{}:{}:8", c_id, host.id)));
  }
  {
    SCOPED_TRACE("a source holding every place gives way");
    std::promise<void> release;
    auto busy = release.get_future().share();
    for (int i = 0; i < 2; ++i) net::post(router_.pool(), [busy] { busy.wait(); });
    // Failed Unbinds (each one bookkeeping) for a, past all the places.
    for (std::size_t sent = 0; sent < 4400; sent += 100) {
      std::vector<TevRpcMessage> flood;
      for (std::size_t i = sent; i < sent + 100; ++i) {
        flood.push_back(iface_msg<M::Unbind>(host.id, a->id, 0x8000, static_cast<std::uint16_t>(100 + i % 1000)));
      }
      ASSERT_TRUE(host.send(std::move(flood)));
    }
    ASSERT_TRUE(host.send(iface_msg<M::Unbind>(host.id, b->id, 0x8000, 9)));
    release.set_value();
    EXPECT_TRUE(a->closed_within(5s));
    auto to_b = b->recv();
    ASSERT_TRUE(to_b && to_b->get_if<M::Unbind>());
  }
}

}  // namespace
}  // namespace router_e2e
