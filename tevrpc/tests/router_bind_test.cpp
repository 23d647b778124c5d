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
  redis_cache::PoolOptions po;
  po.max_size = 4;
  po.connection_timeout = 1000ms;
  auto through = RedisCache::new_redis(proxy.host(), std::nullopt, std::nullopt, po);
  ASSERT_TRUE(through) << through.error().display();
  cache_.emplace(std::move(through).value());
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

}  // namespace
}  // namespace router_e2e
