// The router end to end against attacks: what one connection can do to the
// router is bounded.
#include "router_e2e_fixture.hpp"

namespace router_e2e {
namespace {

TEST_P(RouterE2E, ReservedNameGoesOnlyToTheHostsOwnConnection) {
  std::optional<tevrpc::InProcessConnector> connector;
  start(2, [&](tevrpc::TevRpcRouter& r) { connector.emplace(r.in_process_connector()); },
        [](tevrpc::RouterOptions& o) { o.reserved_names = {"kiv"}; });
  // Nobody holds "kiv" yet: still refused, under either form.
  for (const char* name : {"kiv", "kiv131072"}) {
    SCOPED_TRACE(name);
    auto squatter = joined();
    squatter->send(identify(name));
    EXPECT_EQ(flags_of(squatter->recv()), 0xC021);
  }
  EXPECT_FALSE(cache_->hget<std::string>("identities_records", "kiv131072")->has_value());

  auto host = host_peer(*connector, router_.executor(), "kiv");
  ASSERT_TRUE(host.identified);
  auto other = joined();
  auto found = resolve_name(*other, "kiv");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hdr().flags, 0x4000);
  EXPECT_EQ(found->get_if<M::Resolve>()->msg.node_id, host.id);

  // The host's peer goes away: in the gap the name is still nobody else's,
  // and the host's next connection takes it again.
  auto gone = net::co_spawn(router_.executor(), host.handle->exit(), net::use_future);
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(
      support::eventually([&] { return !cache_->hget<std::string>("identities_records", "kiv131072")->has_value(); }));
  auto squatter = joined();
  squatter->send(identify("kiv"));
  EXPECT_EQ(flags_of(squatter->recv()), 0xC021);
  auto again = host_peer(*connector, router_.executor(), "kiv");
  ASSERT_TRUE(again.identified);
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "kiv131072"), again.id);
}

TEST_P(RouterE2E, ANameThatMovesTakesItsReverseRecordAlong) {
  start();
  auto a = joined();
  auto b = joined();
  a->send(identify("shared"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  b->send(identify("shared"));  // an unproven name moves to b
  ASSERT_EQ(flags_of(b->recv()), 0x4000);
  M::Resolve reverse;
  reverse.hdr.flags = tevrpc::kFlagReverse;
  reverse.msg.node_id = a->id;
  a->send(reverse);
  auto r = a->recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr().flags, 0xC11E);  // a no longer answers to the name
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  EXPECT_EQ(**cache_->hget<std::string>("tev_address_records", std::to_string(b->id)), "shared");
}

TEST_P(RouterE2E, RegisterIsBoundedAndRefusedNamesAreNotStored) {
  std::vector<TevRpcIfaceDef> host_ifaces{{0, tevrpc::kDefFlagName, "KivServer", {{0, tevrpc::kDefFlagName, "Login"}}}};
  start(1, [&](tevrpc::TevRpcRouter& r) { ASSERT_TRUE(r.register_ifaces(host_ifaces)); },
        [](tevrpc::RouterOptions& o) {
          o.max_register_ifaces = 3;
          o.max_register_procs = 8;
          o.max_registry_procs_per_iface = 12;
          o.cache_slice = 3;
        });
  ASSERT_EQ(host_ifaces[0].procs[0].id, 1);
  auto procs = [](const std::string& prefix, int n) {
    std::vector<tevrpc::TevRpcProcDef> out;
    for (int i = 0; i < n; ++i) out.push_back({0, tevrpc::kDefFlagName, prefix + std::to_string(i)});
    return out;
  };
  auto reg = [&](RawPeer& p, std::vector<TevRpcIfaceDef> defs) {
    M::Register m;
    m.msg.ifaces = std::move(defs);
    p.send(m);
    auto a = p.recv();
    return a ? a->get_if<M::Register>()->msg.ifaces : std::vector<TevRpcIfaceDef>{};
  };
  auto attacker = joined();
  // Too many procedures in one definition, too many definitions in one message.
  auto answer = reg(*attacker, {{0, tevrpc::kDefFlagName, "Big", procs("p", 9)},
                                {0, tevrpc::kDefFlagName, "A", {}},
                                {0, tevrpc::kDefFlagName, "B", {}},
                                {0, tevrpc::kDefFlagName, "C", {}}});
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[0].flags, 0x8001);
  EXPECT_EQ(answer[1].flags, tevrpc::kDefFlagName);
  EXPECT_EQ(answer[2].flags, tevrpc::kDefFlagName);
  EXPECT_EQ(answer[3].flags, 0x8001);
  EXPECT_FALSE(*cache_->sismember("tev_ifaces", "Big"));
  EXPECT_FALSE(*cache_->sismember("tev_ifaces", "C"));
  // Filling the host's interface: names past the bound are refused and not stored.
  answer = reg(*attacker, {{0, tevrpc::kDefFlagName, "KivServer", procs("x", 8)}});
  EXPECT_EQ(answer.at(0).flags, tevrpc::kDefFlagName);
  answer = reg(*attacker, {{0, tevrpc::kDefFlagName, "KivServer", procs("y", 8)}});
  EXPECT_EQ(answer.at(0).flags, 0x8001);
  EXPECT_EQ(*cache_->scard("tev_procs:KivServer"), 12u);
  // The host's own procedure keeps the id it got before any peer came.
  auto server = joined();
  answer = reg(*server, {{0, tevrpc::kDefFlagName, "KivServer", {{0, tevrpc::kDefFlagName, "Login"}}}});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].flags, tevrpc::kDefFlagName);
  EXPECT_EQ(answer[0].procs.at(0).id, 1);
}

// The peers of one source address add new names freely while the registry
// has more than 1/registry_share of its room free; once it is near full,
// only while theirs are fewer than their fair share (the room divided among
// the sources that added names and one more): a flood from one source
// leaves the last room to the others, and the names it has keep their ids.
TEST_P(RouterE2E, OneSourceTakesOnlyItsShareOfTheRegistryOnceItIsNearFull) {
  start(1, {}, [](tevrpc::RouterOptions& o) {
    o.max_registry_ifaces = 64;
    o.max_registry_procs = 40;
    o.registry_share = 4;
  });
  auto names = [](const std::string& prefix, int n, int procs = 0) {
    std::vector<TevRpcIfaceDef> out;
    for (int i = 0; i < n; ++i) {
      TevRpcIfaceDef d{0, tevrpc::kDefFlagName, prefix + std::to_string(i), {}};
      for (int p = 0; p < procs; ++p) d.procs.push_back({0, tevrpc::kDefFlagName, "p" + std::to_string(p)});
      out.push_back(std::move(d));
    }
    return out;
  };
  // The interface definitions of the answer that were given ids.
  auto registered = [](RawPeer& p, std::vector<TevRpcIfaceDef> defs) {
    M::Register m;
    m.msg.ifaces = std::move(defs);
    p.send(m);
    auto a = p.recv();
    std::vector<TevRpcIfaceDef> out;
    if (!a) return out;
    for (auto& d : a->get_if<M::Register>()->msg.ifaces) {
      if ((d.flags & tevrpc::kFlagFailure) == 0) out.push_back(std::move(d));
    }
    return out;
  };
  const auto here = net::ip::make_address("127.0.0.1");
  const auto there = net::ip::make_address("127.0.0.2");
  RawPeer flooder(router_.port, here), second(router_.port, here), other(router_.port, there),
      third(router_.port, net::ip::make_address("127.0.0.3"));
  for (auto* p : {&flooder, &second, &other, &third}) ASSERT_NE(p->join(), 0u);

  // Of 64 names, freely while more than 16 are free: 48; then, near full,
  // none for a source that holds 48, more than its share (64 among itself
  // and one more: 32). The rest of the Register is refused at once.
  const auto taken = registered(flooder, names("f", 60));
  EXPECT_EQ(taken.size(), 48u);
  EXPECT_EQ(*cache_->scard("tev_ifaces"), 48u);
  // The same source through another connection: none.
  EXPECT_TRUE(registered(second, names("s", 1)).empty());
  // Another source has room, and the flooder's names keep their ids.
  ASSERT_EQ(registered(other, names("o", 1)).size(), 1u);
  const auto again = registered(second, {taken.begin(), taken.end()});
  ASSERT_EQ(again.size(), taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(again[i].id, taken[i].id) << taken[i].name;
  // Procedure names, 40 in all: freely up to 30, then a source's while it
  // holds fewer than its share. The third source takes 30 at once (31 are
  // refused whole), then no more (30 of 40 among itself and one more: 20);
  // another source then takes what is left, 10.
  EXPECT_TRUE(registered(third, names("t", 1, 31)).empty());
  EXPECT_EQ(registered(third, names("t", 1, 30)).size(), 1u);
  EXPECT_TRUE(registered(third, names("u", 1, 1)).empty());
  EXPECT_TRUE(registered(other, names("v", 1, 11)).empty());
  EXPECT_EQ(registered(other, names("v", 1, 10)).size(), 1u);
}

// Bind responses that answer no Bind request make no context, so a victim
// collects no bind partners (and no Unbind notices when they leave).
TEST_P(RouterE2E, UnsolicitedBindResponsesMakeNoContext) {
  start();
  auto victim = joined();
  auto attacker = joined();
  M::Bind rsp;
  rsp.hdr.flags = 0x4000;
  rsp.hdr.src_id = attacker->id;
  rsp.hdr.dst_id = victim->id;
  for (std::uint16_t i = 1; i <= 50; ++i) rsp.msg.ifaces.push_back({i, tevrpc::kDefFlagNoProcs, "", {}});
  attacker->send(rsp);
  ASSERT_TRUE(victim->recv());
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(victim->id)), 0u);
  attacker->close();
  EXPECT_FALSE(victim->recv(300ms));  // no Unbind notices
}

// One connection's stream of refused messages writes a few lines, then a count.
TEST_P(RouterE2E, RepeatedWarningsOfOneConnectionAreCountedNotWritten) {
  start();
  auto a = joined();
  auto b = joined();
  for (std::uint32_t i = 0; i < 200; ++i) a->send(call(b->id, b->id, i));  // forged source, every time
  a->send(call(a->id, b->id, 999));
  ASSERT_TRUE(b->recv());
  const std::string text = LogCapture::get().text();
  std::size_t lines = 0;
  for (auto at = text.find("is not from this peer"); at != std::string::npos;
       at = text.find("is not from this peer", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(tevrpc::LogBudget::kBurst));
  // A name cannot start a forged line of its own.
  a->send(identify("kiv\nERROR forged"));
  ASSERT_TRUE(a->recv());
  EXPECT_EQ(LogCapture::get().text().find("\nERROR forged"), std::string::npos);
}

// Heavy Registers from four connections: another peer's admission and
// Resolve wait for at most a slice of their cache work, not for all of it.
TEST_P(RouterE2E, HeavyCacheWorkOfSomeConnectionsDoesNotHoldUpOthers) {
  start();
  std::vector<TevRpcIfaceDef> defs;
  for (int i = 0; i < 8; ++i) {
    TevRpcIfaceDef d{0, tevrpc::kDefFlagName, "Heavy" + std::to_string(i), {}};
    for (int p = 0; p < 256; ++p) d.procs.push_back({0, tevrpc::kDefFlagName, "proc" + std::to_string(p)});
    defs.push_back(std::move(d));
  }
  M::Register heavy;
  heavy.msg.ifaces = defs;
  {
    auto first = joined();  // the names exist: every later Register re-reads them all
    first->send(heavy);
    ASSERT_TRUE(first->recv(20000ms));
  }
  std::vector<std::unique_ptr<RawPeer>> attackers;
  for (int i = 0; i < 4; ++i) attackers.push_back(joined());
  const auto work_began = std::chrono::steady_clock::now();
  for (auto& a : attackers) {
    for (int n = 0; n < 3; ++n) a->send(heavy);
  }
  auto victim = joined();  // admitted meanwhile
  ASSERT_NE(victim->id, 0u);
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = resolve_name(*victim, "nobody");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(r);
  }
  for (auto& a : attackers) {
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(a->recv(30000ms));  // their work is done all the same
  }
  // A Resolve waits for at most a slice of the others' work: within 100 ms, or
  // a quarter of that work where a slow build makes the work itself long. One
  // held up behind the work waits for most of it.
  const auto work = std::chrono::steady_clock::now() - work_began;
  EXPECT_LT(slowest, std::max<std::chrono::steady_clock::duration>(100ms, work / 4))
      << "the others' work took " << std::chrono::duration_cast<std::chrono::milliseconds>(work).count() << " ms";
}

// Registers as large as a message may be (20 interfaces of 65,535
// procedures, about 16 MB) from four connections at once: while they are
// read, decoded and answered, another peer's Resolves are answered without
// waiting for that work (each waits less than decoding one such message
// takes here: seconds in a debug build), and each sender gets its whole
// answer.
TEST_P(RouterE2E, RegistersOfTheLargestSizeFromSomeConnectionsDoNotHoldUpOthers) {
  start();
  M::Register huge;
  for (int i = 0; i < 20; ++i) {
    TevRpcIfaceDef d{0, tevrpc::kDefFlagName, "Huge" + std::to_string(i), {}};
    d.procs.reserve(65535);
    for (int p = 0; p < 65535; ++p) d.procs.push_back({0, tevrpc::kDefFlagName, std::to_string(p)});
    huge.msg.ifaces.push_back(std::move(d));
  }
  TevRpcMessage m(std::move(huge));
  m.set_header_lengths();
  std::string bytes;
  ASSERT_TRUE(m.write_to(bytes));
  ASSERT_LE(bytes.size(), tevrpc::kMaxMessageSize);
  ASSERT_GT(bytes.size(), tevrpc::kMaxMessageSize * 3 / 4);
  std::size_t answer_size = bytes.size();
  for (const auto& d : m.get_if<M::Register>()->msg.ifaces) answer_size -= 2 + d.name.size();
  // What one such message takes to decode in this build on this machine: a
  // Resolve that waited behind the decoding of one waited at least that long.
  const auto decode_started = std::chrono::steady_clock::now();
  {
    tevrpc::ByteReader in(bytes);
    ASSERT_TRUE(TevRpcMessage::read_from(in));
  }
  const auto decode_took = std::chrono::steady_clock::now() - decode_started;
  // Each sender's answer comes after its message was read, decoded, refused
  // and encoded again, beside the three others: a wait measured in this
  // machine's own decoding time (seconds on a loaded debug build), never less
  // than a minute.
  const auto answer_limit =
      std::max(60000ms, std::chrono::duration_cast<std::chrono::milliseconds>(decode_took * 20));

  auto victim = joined();
  std::vector<std::unique_ptr<RawPeer>> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(joined());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (auto& s : senders) {
    threads.emplace_back([&, peer = s.get()] {
      if (!peer->try_send_bytes(bytes)) return;
      // Each interface is refused (too many procedures) and listed back
      // with all its procedures, under failure flags that leave its name
      // out. The answer is not decoded here, where that would take the CPU
      // that the measure needs.
      auto a = peer->recv_encoded(answer_limit);
      if (a && a->size() == answer_size && (*a)[support::kTypeAt] == bytes[support::kTypeAt]) ++answered;
    });
  }
  auto slowest = std::chrono::steady_clock::duration::zero();
  int resolves = 0;
  while (answered.load() < 4 && resolves < 2000) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = resolve_name(*victim, "nobody");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    ++resolves;
    if (!r) break;
  }
  for (auto& t : threads) t.join();
  std::cout << resolves << " Resolves during the Registers, the slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms (one decode "
            << std::chrono::duration_cast<std::chrono::milliseconds>(decode_took).count() << " ms)\n";
  EXPECT_EQ(answered.load(), 4);
  EXPECT_LT(slowest, decode_took);
}

// Silent connections from one source take as many handshake slots as they
// like while slots are free (many peers behind one NAT arrive at once): none
// is closed for its source's count, and others are still admitted.
TEST_P(RouterE2E, OneSourceTakesTheSlotsItNeedsWhileThereIsRoom) {
  start(1, {}, [](tevrpc::RouterOptions& o) { o.handshake_timeout = 60000ms; });
  net::io_context io;
  std::vector<net::ip::tcp::socket> silent;
  for (int i = 0; i < 200; ++i) {
    net::ip::tcp::socket s(io);
    s.open(net::ip::tcp::v4());
    s.bind({net::ip::make_address("127.0.0.2"), 0});
    s.connect({net::ip::make_address("127.0.0.1"), router_.port});
    silent.push_back(std::move(s));
  }
  auto other = joined();  // from 127.0.0.1, accepted after all of them
  EXPECT_NE(other->id, 0u);
  int closed = 0;
  for (auto& s : silent) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++closed;
  }
  EXPECT_EQ(closed, 0);
}

// Peers of one address each send 60,000 bytes of a message of 65,536 and
// stop: what arrived of each counts in the inbound budget (16 MiB here),
// whatever its size, with the room for the rest of it that the read under
// way was offered, so that those past it are closed at once.
TEST_P(RouterE2E, UnfinishedMessagesOfAnySizeStayWithinTheInboundBudget) {
  start(1, {}, [](tevrpc::RouterOptions& o) {
    o.max_inbound_bytes = tevrpc::kMaxMessageSize;
    o.message_stall_timeout = 600000ms;  // none ends for its stall here
  });
  constexpr int kPeers = 400;
  constexpr std::size_t kSent = 60'000;
  std::string part;
  tevrpc::write_call_head(part, tevrpc::TevRpcMsgType::Call, 0, 0, 0, tevrpc::TevRpcCallMsg{1, 3, 4}, 65'536 - 30);
  part.resize(kSent, 'p');
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(joined());
    ASSERT_NE(peers.back()->id, 0u);
    (void)peers.back()->try_send_bytes(part);
  }
  constexpr std::size_t kHeld = 65'536;  // 60,000 arrived and the room for the rest
  const int past = kPeers - static_cast<int>(tevrpc::kMaxMessageSize / kHeld);
  std::vector<bool> closed(kPeers, false);
  int closed_count = 0;
  auto look = [&] {
    for (int i = 0; i < kPeers; ++i) {
      if (!closed[i] && peers[i]->closed_within(1ms)) {
        closed[i] = true;
        ++closed_count;
      }
    }
    return closed_count >= past;
  };
  EXPECT_TRUE(support::eventually(look, 30000ms)) << closed_count << " closed";
  EXPECT_LE(closed_count, past + 2);  // (a message counted in two reads may close one more)
}

// A message of which no byte arrives for the stall time (1 s here) ends
// its connection; another peer goes on.
TEST_P(RouterE2E, AMessageThatStopsArrivingEndsItsConnection) {
  start(1, {}, [](tevrpc::RouterOptions& o) { o.message_stall_timeout = 1000ms; });
  auto stalled = joined();
  std::string part;
  tevrpc::write_call_head(part, tevrpc::TevRpcMsgType::Call, 0, stalled->id, stalled->id,
                          tevrpc::TevRpcCallMsg{1, 3, 4}, 1000);
  part.resize(500, 'p');
  stalled->send_bytes(part);
  EXPECT_TRUE(stalled->closed_within(30000ms));
  auto other = joined();
  other->send(call(other->id, other->id, 7));
  auto back = other->recv();
  ASSERT_TRUE(back);
  EXPECT_NE(back->get_if<M::Call>(), nullptr);
}

// Admitted peers no longer hold a handshake slot: one address (a NAT, a
// gateway) keeps any number of peers connected.
TEST_P(RouterE2E, AdmittedPeersNoLongerHoldAHandshakePlace) {
  start();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 72; ++i) {
    peers.push_back(joined());
    ASSERT_NE(peers.back()->id, 0u) << "peer " << i << " was not admitted";
  }
}

}  // namespace

// Binds `client` to `server` on another router (the router remembers the
// Bind and answers it unreachable), then keeps both cache threads busy until
// the returned promise is set: the bookkeeping of a Bind response waits.
std::promise<void> RouterE2E::bind_with_a_stalled_cache(RawPeer& client, TevId server) {
  client.send(iface_msg<M::Bind>(client.id, server, 0, 5));
  EXPECT_TRUE(client.recv());
  std::promise<void> release;
  auto busy = release.get_future().share();
  for (int i = 0; i < 2; ++i) net::post(router_.pool(), [busy] { busy.wait(); });
  return release;
}

namespace {

// Messages from other routers: bounded in bytes, and one whose forwarding
// waits for the cache does not hold up the messages of other sources.
TEST_P(RouterE2E, RemoteInboxIsBoundedInBytesAndOneSlowMessageHoldsUpNoOther) {
  start(1, {}, [](tevrpc::RouterOptions& o) { o.remote_inbox_bytes = 256 * 1024; });
  auto client = joined();
  const TevId slow_server = 0x00070003;
  const TevId other = 0x00080004;
  auto release = bind_with_a_stalled_cache(*client, slow_server);
  auto deliver = [&](TevRpcMessage m) {
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  };
  deliver(iface_msg<M::Bind>(slow_server, client->id, 0x4000, 5));
  deliver(call(other, client->id, 1));
  auto first = client->recv();
  ASSERT_TRUE(first);
  EXPECT_NE(first->get_if<M::Call>(), nullptr);  // the other source's Call did not wait
  // Past the byte bound messages are dropped (these wait behind the slow one).
  deliver(call(slow_server, client->id, 2, std::string(200 * 1024, 'x')));
  deliver(call(slow_server, client->id, 3, std::string(200 * 1024, 'x')));
  release.set_value();
  std::vector<std::uint32_t> calls;
  bool bind_seen = false;
  while (auto m = client->recv(500ms)) {
    if (auto* c = m->get_if<M::Call>()) calls.push_back(c->msg.call_id);
    if (m->get_if<M::Bind>()) bind_seen = true;
  }
  EXPECT_TRUE(bind_seen);
  EXPECT_EQ(calls, std::vector<std::uint32_t>{2});
}

// Messages handed over in the receiving thread go out at once, except behind
// a message of their source's lane that still waits: a source's order holds.
TEST_P(RouterE2E, RemoteMessagesForwardedAtOnceKeepTheirSourcesOrder) {
  start(1);
  auto client = joined();
  const TevId slow_server = 0x00070003;
  const TevId other = 0x00080004;
  auto release = bind_with_a_stalled_cache(*client, slow_server);
  auto hand_over = [&](TevRpcMessage m) {
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_now(*router_.inbox, std::move(m));
  };
  hand_over(iface_msg<M::Bind>(slow_server, client->id, 0x4000, 5));  // waits for the cache
  hand_over(call(slow_server, client->id, 1));                        // must not pass it
  hand_over(call(other, client->id, 2));
  tevrpc::TevRpcRouter::end_remote_burst(*router_.inbox);
  auto first = client->recv();
  ASSERT_TRUE(first);
  ASSERT_NE(first->get_if<M::Call>(), nullptr);
  EXPECT_EQ(first->get_if<M::Call>()->msg.call_id, 2u);
  release.set_value();
  auto second = client->recv();
  ASSERT_TRUE(second);
  EXPECT_NE(second->get_if<M::Bind>(), nullptr);
  auto third = client->recv();
  ASSERT_TRUE(third);
  ASSERT_NE(third->get_if<M::Call>(), nullptr);
  EXPECT_EQ(third->get_if<M::Call>()->msg.call_id, 1u);
  // Once the lane is empty again, its source's messages go out at once too.
  hand_over(call(slow_server, client->id, 3));
  tevrpc::TevRpcRouter::end_remote_burst(*router_.inbox);
  auto fourth = client->recv();
  ASSERT_TRUE(fourth);
  ASSERT_NE(fourth->get_if<M::Call>(), nullptr);
  EXPECT_EQ(fourth->get_if<M::Call>()->msg.call_id, 3u);
}

// An orderly stop gives back what the router's peers held in the cache, so
// that a name is not left held by a peer that is gone.
TEST_P(RouterE2E, AnOrderlyStopGivesBackWhatThePeersHeld) {
  std::optional<tevrpc::RouterReleaser> releaser;
  start(1, [&](tevrpc::TevRpcRouter& r) { releaser.emplace(r.releaser()); });
  auto a = joined();
  auto b = joined();
  a->send(identify("alice"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  b->send(iface_msg<M::Bind>(b->id, a->id, 0, 4));
  ASSERT_TRUE(a->recv());
  a->send(iface_msg<M::Bind>(a->id, b->id, 0x4000, 4));
  ASSERT_TRUE(b->recv());
  ASSERT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b->id)), 1u);
  router_.shut();
  EXPECT_EQ(releaser->release_all(), 2u);
  EXPECT_FALSE(cache_->hget<std::string>("identities_records", "alice")->has_value());
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  EXPECT_EQ(*cache_->scard("allocated_tev_id"), 0u);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(a->id)), 0u);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b->id)), 0u);
  if (GetParam() == Variant::Redis) {
    EXPECT_FALSE(*cache_->exists("tevrpc_router_alive:1"));
  }
}

TEST_P(RouterE2E, ACrashedRoutersNamesAndIdsAreReclaimed) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share names only through Redis";
  auto short_liveness = [](tevrpc::RouterOptions& o) {
    o.liveness_ttl = 600ms;
    o.liveness_refresh = 100ms;
  };
  start(1, {}, short_liveness);
  auto a = joined();
  a->send(identify("alice"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  EXPECT_TRUE(*cache_->exists("tevrpc_router_alive:1"));

  tevrpc::RouterOptions o;
  short_liveness(o);
  // Router 2 (and router 1 once back) keeps a long lease: only the crashed
  // router's may lapse, however long the machine keeps a live one from its refresh.
  o.liveness_ttl = 30s;
  RouterHarness other;
  other.start(*cache_, 2, {}, o);
  auto b = std::make_unique<RawPeer>(other.port);
  b->join();
  auto resolve_alice = [&] {
    b->send(resolve("alice"));
    auto r = b->recv();
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->hdr().flags, r->get_if<M::Resolve>()->msg.node_id) : std::make_pair(std::uint16_t{0xFFFF}, 0u);
  };

  // While router 1 runs, its peer's name is protected and found.
  EXPECT_EQ(resolve_alice(), std::make_pair(std::uint16_t{0x4000}, a->id));
  b->send(identify("alice"));
  EXPECT_EQ(flags_of(b->recv()), 0xC021);

  // Router 1 dies without giving anything back: its runtime stops and
  // nothing refreshes its liveness.
  router_.shut();
  EXPECT_TRUE(allocated(a->id));
  ASSERT_TRUE(support::eventually([&] { return !*cache_->exists("tevrpc_router_alive:1"); }));  // its liveness lapses
  EXPECT_EQ(resolve_alice().first, 0xC01E);
  b->send(identify("alice"));
  EXPECT_EQ(flags_of(b->recv()), 0x4000);
  EXPECT_EQ(resolve_alice(), std::make_pair(std::uint16_t{0x4000}, b->id));

  // Router 1 comes back: what its earlier run left is given back first.
  RouterHarness again;
  again.start(*cache_, 1, {}, o);
  EXPECT_FALSE(allocated(a->id));
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "alice"), b->id);
  EXPECT_TRUE(*cache_->exists("tevrpc_router_alive:1"));
}

// Redis goes away: a newcomer is refused as Unavailable after one failed
// cache step, not after a draw per failure (each its own time-out), so the
// cache pool is not held either; once Redis is back, newcomers join at once.
// What tells one failed step from a draw per failure is the order of events,
// not how long the refusal took on this machine: each failed draw costs a
// check-out time-out of the test's cache (1 s), so a newcomer that drew again
// after a failure would still be drawing when the router's own handshake
// time-out (10 s) ends its admission by closing the connection, unanswered.
TEST_P(RouterE2E, NewcomersAreRefusedAtOnceWhileRedisIsAwayAndJoinAgainOnceItIsBack) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a memory cache does not go away";
  constexpr auto kHandshakeTimeout = 10000ms;
  start(1, {}, [&](tevrpc::RouterOptions& o) { o.handshake_timeout = kHandshakeTimeout; });
  auto a = joined();
  ASSERT_NE(a->id, 0u);
  struct Restart {
    ~Restart() { server->restart(); }
    support::RedisServer* server;
  } back{server_.get()};
  server_->stop();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    RawPeer newcomer(router_.port);
    // Waits past the handshake time-out: an answer at all is the refusal
    // that came before it.
    auto answer = newcomer.handshake(0, kHandshakeTimeout + 5000ms);
    ASSERT_TRUE(answer) << "no answer: the admission was still drawing ids when the handshake time-out ended it";
    EXPECT_EQ(answer->hdr().flags, tevrpc::kFlagResponse | tevrpc::error_code_to_flags(tevrpc::TevRpcErrorCode::Unavailable));
    EXPECT_EQ(answer->hdr().dst_id, 0u);
  }
  server_->restart();
  auto newcomer = joined();  // at its first handshake, with no refusal before
  EXPECT_NE(newcomer->id, 0u);
}

}  // namespace
}  // namespace router_e2e
