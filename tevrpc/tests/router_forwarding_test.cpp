// The router end to end: forwarding between peers, on this router and through
// others, and the answers for what cannot be delivered.
#include "router_e2e_fixture.hpp"

namespace router_e2e {
namespace {

// The peer that asks to end gets its Terminate back with 0x4000 set, and only then is the
// connection closed and its id given up. Both names the peer was known by must go with it: the
// cache entry under its identity and the one under its id.
TEST_P(RouterE2E, TerminateIsAnsweredThenThePeerIsRemoved) {
  start();
  auto a = joined();
  a->send(identify("leaver"));
  // The answer to the identify message has to be read here, or the recv after Terminate would
  // return it instead.
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  a->send(M::Terminate{});
  auto r = a->recv();
  ASSERT_TRUE(r);
  EXPECT_NE(r->get_if<M::Terminate>(), nullptr);
  EXPECT_EQ(r->hdr().flags, 0x4000);
  EXPECT_TRUE(a->closed_within());
  // A closed socket on the client's side does not show that the router has finished its own
  // cleanup, so the test polls until the id is free. The checks below look at the events and the
  // cache once, without a retry, and therefore rely on this wait.
  ASSERT_TRUE(support::eventually([&] { return !allocated(a->id); }));
  std::lock_guard lock(events_.mutex);
  ASSERT_EQ(events_.removed.size(), 1u);
  EXPECT_EQ(events_.removed[0].first, a->id);
  EXPECT_EQ(events_.removed[0].second, "leaver");
  EXPECT_FALSE(cache_->hget<std::string>("identities_records", "leaver")->has_value());
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  // An orderly departure must not be logged as a polling failure.
  EXPECT_FALSE(LogCapture::get().contains("Got an error while polling peer"));
}

TEST_P(RouterE2E, ForwardsCallsAndResultsBetweenPeers) {
  start();
  auto a = joined();
  auto b = joined();
  a->send(call(a->id, b->id, 5, std::string(5000, 'x')));
  auto got = b->recv();
  ASSERT_TRUE(got);
  auto* c = got->get_if<M::Call>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hdr.src_id, a->id);
  EXPECT_EQ(c->msg.call_id, 5u);
  EXPECT_EQ(c->raw, std::string(5000, 'x'));

  M::Result res;
  res.hdr.flags = 0x4000;
  res.hdr.src_id = b->id;
  res.hdr.dst_id = a->id;
  // The first value is the call id: 5 pairs this Result with the Call sent above.
  res.msg = {5, 3, 4};
  res.raw = "\x90";
  b->send(res);
  auto back = a->recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_if<M::Result>()->raw, "\x90");
}

TEST_P(RouterE2E, BurstsArriveCompleteAndInOrder) {
  start();
  auto a = joined();
  auto b = joined();
  // All 64 calls are joined into one buffer and sent in one go, so the router has to find the
  // message boundaries in the stream itself. The answers return the same way. Ids 0 to 63 are
  // checked in ascending order on both sides, which catches a lost, doubled or reordered message.
  std::string burst;
  for (std::uint32_t i = 0; i < 64; ++i) {
    TevRpcMessage m(call(a->id, b->id, i));
    m.set_header_lengths();
    (void)m.write_to(burst);
  }
  a->send_bytes(burst);
  std::string answers;
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto got = b->recv();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->get_if<M::Call>()->msg.call_id, i);
    M::Result r;
    r.hdr.flags = 0x4000;
    r.hdr.src_id = b->id;
    r.hdr.dst_id = a->id;
    r.msg = {i, 3, 4};
    TevRpcMessage m(std::move(r));
    m.set_header_lengths();
    (void)m.write_to(answers);
  }
  b->send_bytes(answers);
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto got = a->recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->get_if<M::Result>()->msg.call_id, i);
  }
}

// Peers on both lanes each send a call of several MiB to one peer at once,
// round after round: every call reaches it. The receiver's socket takes each
// write only in part, and the rest must leave without a later message to
// push it out.
TEST_P(RouterE2E, LargeCallsFromSeveralPeersAtOnceAllReachTheirReceiver) {
  if (GetParam() == Variant::Redis) GTEST_SKIP() << "the cache plays no part in forwarding";
  start();
  auto receiver = joined();
  std::vector<std::unique_ptr<RawPeer>> senders;
  for (int i = 0; i < 3; ++i) senders.push_back(joined());
  constexpr std::uint32_t kRounds = 4;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    // Each sender writes from its own thread so that a write which has to wait for room does not
    // stop this thread from reading at the receiver.
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < senders.size(); ++i) {
      // Ids are spaced 16 apart per round: round 2 uses 32, 33 and 34. With three senders no id
      // occurs in two rounds, so a call left over from an earlier round cannot pass for a current
      // one. The payload is 8 MiB.
      TevRpcMessage m(call(senders[i]->id, receiver->id, round * 16 + i, std::string(8u << 20, 'a')));
      m.set_header_lengths();
      std::string bytes;
      (void)m.write_to(bytes);  // writing to memory cannot fail
      // The thread owns its bytes, because the local string dies with this iteration. The plain
      // peer pointer stays valid since `senders` outlives the threads, which are joined in every
      // round. A failed send is ignored here and shows up as a missing id.
      threads.emplace_back([peer = senders[i].get(), bytes = std::move(bytes)] { (void)peer->try_send_bytes(bytes); });
    }
    // A set, because the order in which different senders' calls arrive is not fixed.
    std::set<std::uint32_t> arrived;
    for (std::size_t i = 0; i < senders.size(); ++i) {
      auto got = receiver->recv_encoded(30000ms);
      if (!got) break;
      tevrpc::ByteReader in(*got);
      auto m = TevRpcMessage::read_from(in);
      if (m && m->get_if<M::Call>() != nullptr) arrived.insert(m->get_if<M::Call>()->msg.call_id);
    }
    // The loop above leaves by break, not by a fatal assertion: returning with unjoined threads
    // would end the whole process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(arrived, (std::set<std::uint32_t>{round * 16, round * 16 + 1, round * 16 + 2})) << "round " << round;
    if (arrived.size() != senders.size()) break;
  }
}

TEST_P(RouterE2E, SustainedPipelinedCallsLoseNothing) {
  start();
  auto a = joined();
  auto b = joined();
  constexpr std::uint32_t kTotal = 20000;
  // From here on `b` is used for traffic by this thread alone and `a` by the main thread alone.
  // The thread ends after kTotal calls, or earlier when a recv comes back empty.
  std::thread echo([&] {
    for (std::uint32_t i = 0; i < kTotal; ++i) {
      auto got = b->recv();
      if (!got) return;
      M::Result r;
      r.hdr.flags = 0x4000;
      r.hdr.src_id = b->id;
      r.hdr.dst_id = a->id;
      r.msg = {got->get_if<M::Call>()->msg.call_id, 3, 4};
      b->send(r);
    }
  });
  std::uint32_t sent = 0;
  // Opens a window of 64 calls. Afterwards each answer releases one new call, so answer 0 lets
  // call 64 go, and no more than 64 are in flight. The last 64 answers release nothing, as `sent`
  // has then reached kTotal.
  for (; sent < 64; ++sent) a->send(call(a->id, b->id, sent));
  std::uint32_t received = 0;
  while (received < kTotal) {
    auto got = a->recv();
    if (!got) break;
    const auto* result = got->get_if<M::Result>();
    // `received` is both the count so far and the next id expected, so a single gap or swap fails
    // at once.
    const bool in_order = result != nullptr && result->msg.call_id == received;
    EXPECT_TRUE(in_order) << "answer " << received << ": "
                          << (result ? "call id " + std::to_string(result->msg.call_id) : std::string("not a Result"));
    if (!in_order) break;  // the echo ends once its peer goes quiet
    ++received;
    if (sent < kTotal) a->send(call(a->id, b->id, sent++));
  }
  echo.join();
  EXPECT_EQ(received, kTotal) << LogCapture::get().text().substr(0, 2000);
}

TEST_P(RouterE2E, UndeliverableRequestsAreAnsweredUnreachable) {
  start(1);
  auto a = joined();
  // Built on this router's own base, so it counts as a local id, but no peer has joined under it.
  const TevId missing = router_.base | 0x9;
  const TevId remote = 0x00070001;

  a->send(call(a->id, missing, 11));
  auto r = a->recv();
  ASSERT_TRUE(r);
  auto* res = r->get_if<M::Result>();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->hdr.flags, 0xC007);
  EXPECT_EQ(res->hdr.size, 24u);
  // Source and destination are swapped: the caller gets the answer as though the missing peer had
  // sent it, with its own call id 11.
  EXPECT_EQ(res->hdr.src_id, missing);
  EXPECT_EQ(res->hdr.dst_id, a->id);
  EXPECT_EQ(res->msg, (tevrpc::TevRpcResultMsg{11, 3, 4}));
  EXPECT_TRUE(LogCapture::get().contains(fmt::format(
      "Host unreachable, message can't be forwarded. (msgType=Call, srcId={}, dstId={})", a->id, missing)));

  M::Http http;
  http.hdr.flags = 0x0200;
  http.hdr.src_id = a->id;
  http.hdr.dst_id = missing;
  http.msg.call_id = 3;
  http.raw = "GET / HTTP/1.1\r\n\r\n";
  a->send(http);
  auto h = a->recv();
  ASSERT_TRUE(h);
  ASSERT_NE(h->get_if<M::Http>(), nullptr);
  // The request's own 0x0200 is kept and 0xC007, the flags of the Call's answer above, is added:
  // 0x0200 | 0xC007 = 0xC207. The raw request comes back unchanged too.
  EXPECT_EQ(h->hdr().flags, 0xC207);
  EXPECT_EQ(h->hdr().src_id, missing);
  EXPECT_EQ(h->get_if<M::Http>()->raw, http.raw);

  // An Unbind to a missing local peer vanishes; a Result (a response) too.
  a->send(iface_msg<M::Unbind>(a->id, missing, 0, 7));
  M::Result lost;
  lost.hdr.flags = 0x4000;
  lost.hdr.src_id = a->id;
  lost.hdr.dst_id = missing;
  a->send(lost);
  // Another router's id without a way out: logged, answered unreachable.
  a->send(call(a->id, remote, 12));
  // This also proves the silence about the Unbind and the Result: an answer to either would be
  // read here in place of the one for call 12.
  auto rr = a->recv();
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->get_if<M::Result>()->msg.call_id, 12u);
  EXPECT_EQ(rr->hdr().src_id, remote);
  EXPECT_TRUE(LogCapture::get().contains("RwLock can't be locked as a reader (multi_router_peer)"));
}

// A Bind response that finds its client gone: the server is told that the
// bind is undone for each interface it bound, and for none it refused (an
// Unbind for those would only make it answer again into the void).
TEST_P(RouterE2E, AnUndeliverableBindResponseUndoesOnlyWhatTheServerBound) {
  start(1);
  auto server = joined();
  const TevId gone = router_.base | 0x9;
  auto answer = iface_msg<M::Bind>(server->id, gone, 0x4000, 7);
  // Interface 8 is marked as refused while 7 is bound, so the Unbind below may list 7 only.
  answer.msg.ifaces.push_back({8, static_cast<std::uint16_t>(tevrpc::kDefFlagNoProcs | 0x8017), "", {}});
  server->send(answer);
  // Sent after it: what the Bind response caused reaches the server first.
  server->send(call(server->id, gone, 12));
  auto notice = server->recv();
  ASSERT_TRUE(notice);
  auto* u = notice->get_if<M::Unbind>();
  ASSERT_NE(u, nullptr);
  // The notice bears the vanished client's id, so to the server it reads as that client's own
  // Unbind.
  EXPECT_EQ(u->hdr.src_id, gone);
  ASSERT_EQ(u->msg.ifaces.size(), 1u);
  EXPECT_EQ(u->msg.ifaces[0].id, 7);
  // The answer to call 12 following directly shows that one Unbind was sent and no more.
  auto next = server->recv();
  ASSERT_TRUE(next);
  ASSERT_NE(next->get_if<M::Result>(), nullptr) << next->debug();
  EXPECT_EQ(next->get_if<M::Result>()->msg.call_id, 12u);
}

TEST_P(RouterE2E, MessagesUnderAnotherSourceAreDropped) {
  start();
  auto a = joined();
  auto b = joined();
  auto c = joined();
  a->send(call(c->id, b->id, 1));  // a pretends to be c
  a->send(call(a->id, b->id, 2));
  auto got = b->recv();
  ASSERT_TRUE(got);
  // Both calls leave the same connection in order, so a forwarded call 1 would have been read
  // first.
  EXPECT_EQ(got->get_if<M::Call>()->msg.call_id, 2u);
  // The peer whose id was borrowed must not hear of it either, for instance through an answer.
  EXPECT_FALSE(c->recv(200ms));
  EXPECT_TRUE(LogCapture::get().contains(fmt::format("Call with source {} is not from this peer, dropped",
                                                     tevrpc::tev_id_hex(c->id))));
}

TEST_P(RouterE2E, RemoteMessagesAreDeliveredToLocalPeers) {
  start(1);
  auto a = joined();
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // No peer joined here owns this source id. The call enters through the router's inbox instead
    // of a socket, and must still reach the local peer in order.
    auto c = call(0x00050002, a->id, i);
    TevRpcMessage m(std::move(c));
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  }
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto got = a->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get_if<M::Call>()->msg.call_id, i);
  }
}

TEST_P(RouterE2E, MessagesForOtherRoutersLeaveThroughTheMultiRouterPeer) {
  auto seen = std::make_shared<CapturingInterceptor::Seen>();
  // The interceptor is handed over to the router, while the shared `seen` record lets the test
  // read what it took.
  start(1, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen)); });
  auto a = joined();
  a->send(call(a->id, 0x00070001, 21));
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->taken.size() == 1;
  }));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->taken[0].get_if<M::Call>()->msg.call_id, 21u);
}

TEST_P(RouterE2E, BindPartnersOnOtherRoutersAreToldThroughTheMultiRouterPeer) {
  auto seen = std::make_shared<CapturingInterceptor::Seen>();
  start(1, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen)); });
  auto client = joined();
  const TevId remote_server = 0x00070003;
  client->send(iface_msg<M::Bind>(client->id, remote_server, 0, 5));
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->taken.size() == 1;
  }));
  {
    std::lock_guard lock(seen->mutex);
    // Drops the forwarded Bind, so that the later wait for a non-empty record can only be met by
    // what closing the client causes.
    seen->taken.clear();
  }
  // The remote server's Bind response arrives through the inbox.
  TevRpcMessage m(iface_msg<M::Bind>(remote_server, client->id, 0x4000, 5));
  m.set_header_lengths();
  tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  // The cache is checked once, right after this, so the bind must already be recorded when the
  // client gets its response.
  ASSERT_TRUE(client->recv());
  const std::string key = fmt::format("{}:{}:5", client->id, remote_server);
  EXPECT_TRUE(*cache_->sismember("rpc_bind_context" + std::to_string(client->id), key));

  // The client leaves without an Unbind or Terminate, so the router has to tell the bind partner
  // on its behalf.
  client->close();
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return !seen->taken.empty();
  }));
  {
    std::lock_guard lock(seen->mutex);
    auto* u = seen->taken[0].get_if<M::Unbind>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.src_id, client->id);
    EXPECT_EQ(u->hdr.dst_id, remote_server);
    EXPECT_EQ(u->hdr.flags, 0);
  }
  // The bind sets are read only after the id is free. Both must then be empty, including the one
  // kept for the remote server, which never connected here.
  ASSERT_TRUE(support::eventually([&] { return !allocated(client->id); }));
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(client->id)), 0u);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(remote_server)), 0u);
}

}  // namespace
}  // namespace router_e2e
