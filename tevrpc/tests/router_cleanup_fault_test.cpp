// The clean-up of a dead router when a step of it fails in Redis: the step
// is left whole for the next clean-up, never half done, and the partners of
// the contexts given back are told.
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

TEST_P(RouterE2E, ACleanUpThatMeetsARedisFaultLeavesTheRestWholeAndTellsThePartners) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share records only through Redis";
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    server_->flush_all();
    for (std::uint16_t id : {1, 2}) {
      ASSERT_TRUE(*tevrpc::TevRpcRouter::reserve_router_id(*cache_, kRouterIds, id, 10s));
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
    a.join();
    b.join();
    a.send(identify("alice"));
    ASSERT_EQ(flags_of(a.recv()), 0x4000);
    // The bind's bookkeeping as the routers leave it: a context in each collection.
    const tevrpc::BindContextKey key{b.id, a.id, 4};
    ASSERT_TRUE(tevrpc::BindCollection(*cache_, a.id).add_missing({{a.id, key}, {b.id, key}}));
    const std::string a_text = std::to_string(a.id);

    {
      RefusedWrites refused(*server_, fault.writable);
      dying->shut();
      // The partner is told, whatever the step that fails.
      auto unbind = b.recv(5000ms);
      ASSERT_TRUE(unbind && unbind->get_if<M::Unbind>()) << "b was not told";
      EXPECT_EQ(unbind->hdr().src_id, a.id);
      // A clean-up gave up, its claim let go; the dead router's records stay whole.
      ASSERT_TRUE(support::eventually([&] { return LogCapture::get().contains("its clean-up stops"); }, 5000ms));
      EXPECT_TRUE(*cache_->sismember(kRouterIds, 1u));
      EXPECT_TRUE(allocated(a.id));
      EXPECT_EQ(cache_->hget<std::string>("tev_address_records", a_text)->value_or(""), "alice");
      EXPECT_EQ(cache_->hget<std::string>("identities_records", "alice")->value_or(""), a_text);
    }
    // Redis takes writes again: the next clean-up gives everything back.
    ASSERT_TRUE(support::eventually([&] { return !*cache_->sismember(kRouterIds, 1u); }, 5000ms));
    EXPECT_FALSE(allocated(a.id));
    EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", a_text)->has_value());
    EXPECT_FALSE(cache_->hget<std::string>("identities_records", "alice")->has_value());
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(a.id)), 0u);
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b.id)), 0u);
    LogCapture::get().reset();
  }
}

}  // namespace
}  // namespace router_e2e
