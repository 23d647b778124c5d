// The clean-up of a dead router when a step of it fails in Redis: the step
// is left whole for the next clean-up, never half done, and the partners of
// the contexts given back are told once they are gone, not before.
#include "router_e2e_fixture.hpp"

#include "router/bind_collection.hpp"

namespace router_e2e {
namespace {

// Redis writes only the keys that match `writable` while this lives (an
// ACL of the default user), and all of them again after.
class RefusedWrites {
 public:
  RefusedWrites(support::RedisServer& redis, const std::string& writable) : redis_(redis) {
    EXPECT_EQ(redis_.command({"ACL", "SETUSER", "default", "resetkeys", "%R~*", "~" + writable}), "+OK");
  }
  ~RefusedWrites() { lift(); }
  void lift() {
    if (!lifted_) {
      EXPECT_EQ(redis_.command({"ACL", "SETUSER", "default", "resetkeys", "~*"}), "+OK");
    }
    lifted_ = true;
  }

 private:
  support::RedisServer& redis_;
  bool lifted_ = false;
};

struct Fault {
  const char* name;
  const char* writable;  // the keys Redis still writes
};

// The name records refused (a clean-up used to drop the reverse record and
// the id anyway, leaving the name on a dead id for good), or the bind
// contexts (a clean-up used to tell the partners only of contexts it took).
const Fault kFaults[] = {{"names", "[^i]*"}, {"bind contexts", "[^r]*"}};

// a and b join, a holds "alice" and b is bound to a: the bind's bookkeeping
// as the routers leave it, a context in each collection.
void name_and_bind(const redis_cache::RedisCache& cache, RawPeer& a, RawPeer& b) {
  a.join();
  b.join();
  a.send(identify("alice"));
  ASSERT_EQ(flags_of(a.recv()), 0x4000);
  const tevrpc::BindContextKey key{b.id, a.id, 4};
  ASSERT_TRUE(tevrpc::BindCollection(cache, a.id).add_missing({{a.id, key}, {b.id, key}}));
}

TEST_P(RouterE2E, ACleanUpThatMeetsARedisFaultLeavesTheRestWholeAndTellsThePartners) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share records only through Redis";
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    server_->flush_all();
    for (std::uint16_t id : {1, 2}) {
      ASSERT_TRUE(reserve(*cache_, id));
    }
    tevrpc::RouterOptions o;
    short_cluster_liveness(o);
    auto dying = std::make_unique<RouterHarness>();
    auto seen = std::make_shared<CapturingInterceptor::Seen>();
    dying->start(
        *cache_, 1, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen)); }, o);
    auto live = std::make_unique<RouterHarness>();
    live->start(
        *cache_, 2, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen, 0x20000)); }, o);
    // a (router 1) holds "alice" and is bound by b (router 2).
    RawPeer a(dying->port), b(live->port);
    ASSERT_NO_FATAL_FAILURE(name_and_bind(*cache_, a, b));
    const std::string a_text = std::to_string(a.id);

    {
      RefusedWrites refused(*server_, fault.writable);
      dying->shut();
      // A clean-up gave up, its claim let go; the dead router's records stay
      // whole, and the partner is told nothing of a context still there.
      ASSERT_TRUE(support::eventually([&] { return LogCapture::get().contains("its clean-up stops"); }, 5000ms));
      EXPECT_TRUE(*cache_->sismember(kRouterIds, 1u));
      EXPECT_TRUE(allocated(a.id));
      EXPECT_EQ(cache_->hget<std::string>("tev_address_records", a_text)->value_or(""), "alice");
      EXPECT_EQ(cache_->hget<std::string>("identities_records", "alice")->value_or(""), a_text);
      EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b.id)), 1u);
      EXPECT_FALSE(b.recv(100ms)) << "b was told of a context still there";
    }
    // Redis takes writes again: the next clean-up gives everything back,
    // and then tells the partner, once.
    ASSERT_TRUE(support::eventually([&] { return !*cache_->sismember(kRouterIds, 1u); }, 5000ms));
    auto unbind = b.recv(5000ms);
    ASSERT_TRUE(unbind && unbind->get_if<M::Unbind>()) << "b was not told";
    EXPECT_EQ(unbind->hdr().src_id, a.id);
    EXPECT_FALSE(b.recv(100ms)) << "b was told twice";
    EXPECT_FALSE(allocated(a.id));
    EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", a_text)->has_value());
    EXPECT_FALSE(cache_->hget<std::string>("identities_records", "alice")->has_value());
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(a.id)), 0u);
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b.id)), 0u);
    LogCapture::get().reset();
  }
}

// A peer that leaves while Redis refuses a step of giving back its records:
// what the step had not reached stays whole (the name and its reverse record
// lead to each other, the contexts stay, and the id stays allocated, so that
// no new peer gets it while they lead there), and once Redis takes writes
// again the router gives it all back by itself, its partner told.
TEST_P(RouterE2E, APeerThatLeavesDuringARedisFaultLeavesItsRecordsWholeUntilTheyCanGo) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "the memory store does not fail";
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    server_->flush_all();
    tevrpc::RouterOptions o;
    o.liveness_ttl = 600ms;
    o.liveness_refresh = 100ms;
    RouterHarness router;
    router.start(*cache_, 1, {}, o);
    RawPeer a(router.port), b(router.port);
    ASSERT_NO_FATAL_FAILURE(name_and_bind(*cache_, a, b));
    const std::string a_text = std::to_string(a.id);
    const auto contexts_of = [&](TevId id) { return *cache_->scard("rpc_bind_context" + std::to_string(id)); };

    {
      RefusedWrites refused(*server_, fault.writable);
      a.close();
      // Its removal has ended, whole or not.
      const std::string removed = "Peer " + tevrpc::tev_id_hex(a.id) + " removed";
      ASSERT_TRUE(support::eventually([&] {
        return LogCapture::get().contains("could not all be given back") || LogCapture::get().contains(removed);
      }));
      EXPECT_TRUE(allocated(a.id)) << "the id could go to a new peer while its records lead to it";
      const bool names_refused = std::string_view(fault.name) == "names";
      // Each record is there with the one that leads to it, or gone with it.
      EXPECT_EQ(cache_->hget<std::string>("identities_records", "alice")->value_or(""), names_refused ? a_text : "");
      EXPECT_EQ(cache_->hget<std::string>("tev_address_records", a_text)->value_or(""), names_refused ? "alice" : "");
      EXPECT_EQ(contexts_of(a.id), names_refused ? 0u : 1u);
    }
    ASSERT_TRUE(support::eventually([&] { return !allocated(a.id); }, 5000ms));
    EXPECT_FALSE(cache_->hget<std::string>("identities_records", "alice")->has_value());
    EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", a_text)->has_value());
    EXPECT_EQ(contexts_of(a.id), 0u);
    EXPECT_EQ(contexts_of(b.id), 0u);
    auto unbind = b.recv(5000ms);
    ASSERT_TRUE(unbind && unbind->get_if<M::Unbind>()) << "b was not told";
    EXPECT_EQ(unbind->hdr().src_id, a.id);
    LogCapture::get().reset();
  }
}

}  // namespace
}  // namespace router_e2e
