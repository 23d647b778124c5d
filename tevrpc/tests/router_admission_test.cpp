// The router end to end: the handshake rules and the ids a Register gives.
#include "router_e2e_fixture.hpp"

namespace router_e2e {
namespace {

// The router number passed to start() becomes the upper 16 bits of its ids: with 3, the router
// answers as 0x30000 and a peer may get 0x30005, but never 0x30000 itself, as the low half must be
// non-zero.
TEST_P(RouterE2E, HandshakeAnswerGivesAnIdOfThisRouter) {
  start(3);
  RawPeer p(router_.port);
  auto a = p.handshake();
  ASSERT_TRUE(a);
  auto* h = a->get_if<M::Handshake>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->hdr.size, 28u);
  EXPECT_EQ(h->hdr.offset, 28);
  EXPECT_EQ(h->hdr.flags, 0x4000);
  EXPECT_EQ(h->hdr.src_id, 0x30000u);
  EXPECT_EQ(h->hdr.dst_id & 0xFFFF0000u, 0x30000u);
  EXPECT_NE(h->hdr.dst_id & 0xFFFF, 0u);
  EXPECT_EQ(h->msg, (tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}));
  EXPECT_TRUE(allocated(h->hdr.dst_id));
  // The added event may be recorded after the answer has reached the peer, so it is polled for,
  // under the mutex that guards the list.
  EXPECT_TRUE(support::eventually([&] {
    std::lock_guard lock(events_.mutex);
    return events_.added == std::vector<TevId>{h->hdr.dst_id};
  }));
}

TEST_P(RouterE2E, RefusesConnectionsThatDoNotStartWithAPlainHandshake) {
  // The time-out is cut to 300ms so that the silent case ends well inside the 2000ms each case
  // waits for its close.
  start(1, {}, [](tevrpc::RouterOptions& o) { o.handshake_timeout = 300ms; });
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> act;
  };
  // Each is closed without an answer (the silent one after the handshake time-out).
  const Case cases[] = {
      {"response flag", [](RawPeer& p) { EXPECT_FALSE(p.handshake(0x4100)); }},
      {"register first", [](RawPeer& p) { p.send(M::Register{}); }},
      {"silent", [](RawPeer&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(router_.port);
    c.act(p);
    EXPECT_TRUE(p.closed_within(2000ms));
  }
  // Unlike the cases above, a handshake with flag 0x0100 alone is answered before the close; the
  // refusal is addressed to id 0, since no id was allocated.
  RawPeer direct(router_.port);
  tevrpc::TevRpcMessage::Handshake h;
  h.hdr.flags = 0x0100;
  direct.send(h);
  auto refusal = direct.recv();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->hdr().flags, 0xC00B);
  EXPECT_EQ(refusal->hdr().src_id, router_.base);
  EXPECT_EQ(refusal->hdr().dst_id, 0u);
  EXPECT_TRUE(direct.closed_within());
  // Checked last, so it covers all four attempts: none left an id in the cache or raised an added
  // event.
  EXPECT_EQ(*cache_->scard("allocated_tev_id"), 0u);
  EXPECT_TRUE(events_.added.empty());
}

TEST_P(RouterE2E, RegisterGivesStableIds) {
  start();
  auto p = joined();
  M::Register reg;
  reg.msg.ifaces.push_back({0, tevrpc::kDefFlagName, "KivClient", {{0, tevrpc::kDefFlagName, "SessionInitiate"}}});
  reg.msg.ifaces.push_back({0, 0, "", {}});  // no name flag: the empty name
  p->send(reg);
  auto a = p->recv();
  ASSERT_TRUE(a);
  auto* r = a->get_if<M::Register>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hdr.flags, 0x4000);
  EXPECT_EQ(r->hdr.dst_id, p->id);
  ASSERT_EQ(r->msg.ifaces.size(), 2u);
  // Interface ids count up from 1 in the order listed, and the stored counter ends at the last one
  // given, 2; the procedure has its own numbering, also from 1.
  EXPECT_EQ(r->msg.ifaces[0].id, 1);
  EXPECT_EQ(r->msg.ifaces[0].name, "KivClient");
  EXPECT_EQ(r->msg.ifaces[0].procs[0].id, 1);
  EXPECT_EQ(r->msg.ifaces[1].id, 2);
  EXPECT_EQ(**cache_->hget<std::string>("tev_iface:", "id"), "2");

  // A Register that lists no interfaces is still answered, and on the same connection.
  p->send(M::Register{});
  auto empty = p->recv();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hdr().size, 18u);
}

}  // namespace
}  // namespace router_e2e
