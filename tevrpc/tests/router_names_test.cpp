// The router end to end: its own answers about names (Identify, Resolve, Verify)
// and the records of a peer that leaves.
#include "router_e2e_fixture.hpp"

namespace router_e2e {
namespace {

TEST_P(RouterE2E, IdentifyResolveAndReverseResolve) {
  start(2);
  auto a = joined();
  auto b = joined();
  a->send(identify("alice"));
  auto ok = a->recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hdr().flags, 0x4000);
  EXPECT_EQ(ok->hdr().size, 21u + 5);
  a->send(identify("again"));
  EXPECT_EQ(flags_of(a->recv()), 0xC00B);

  struct Case {
    const char* name;
    M::Resolve req;
    std::uint16_t flags;
    TevId node;
    std::optional<std::string> identity;
    std::uint32_t size;
  };
  M::Resolve reverse_known;
  reverse_known.hdr.flags = 0x0100;
  reverse_known.msg.node_id = a->id;
  M::Resolve reverse_unknown;
  reverse_unknown.hdr.flags = 0x0100;
  reverse_unknown.msg.node_id = 0x20999;
  const Case cases[] = {
      {"known name", resolve("alice"), 0x4000, a->id, "alice", 25 + 5},
      {"unknown name", resolve("nobody"), 0xC01E, 0, "nobody", 25 + 6},
      {"reverse known", reverse_known, 0x4100, a->id, "alice", 25 + 5},
      {"reverse unknown", reverse_unknown, 0xC11E, 0x20999, std::nullopt, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b->send(c.req);
    auto r = b->recv();
    ASSERT_TRUE(r);
    auto* res = r->get_if<M::Resolve>();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->hdr.flags, c.flags);
    EXPECT_EQ(res->hdr.size, c.size);
    EXPECT_EQ(res->hdr.src_id, router_.base);
    EXPECT_EQ(res->msg.node_id, c.node);
    EXPECT_EQ(res->msg.identity ? std::optional<std::string>(res->msg.identity->identity) : std::nullopt, c.identity);
  }
}

TEST_P(RouterE2E, KivNameIsPerRouterAndCannotBeTakenOver) {
  start(2);
  auto server = joined();
  server->send(identify("kiv"));
  auto ok = server->recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hdr().flags, 0x4000);
  EXPECT_EQ(ok->get_if<M::Identity>()->msg.identity, "kiv");
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "kiv131072"), server->id);

  auto other = joined();
  other->send(resolve("kiv"));
  auto found = other->recv();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get_if<M::Resolve>()->msg.node_id, server->id);
  EXPECT_EQ(found->get_if<M::Resolve>()->msg.identity->identity, "kiv");

  for (const char* name : {"kiv", "kiv131072"}) {
    SCOPED_TRACE(name);
    auto squatter = joined();
    squatter->send(identify(name));
    EXPECT_EQ(flags_of(squatter->recv()), 0xC021);
  }
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "kiv131072"), server->id);
}

// A Verify request (call id 77) whose text names `who` in its Kiv-Id header.
M::Verify verify_request(const std::string& who) {
  M::Verify v;
  v.msg.call_id = 77;
  v.raw = "GET / HTTP/1.1\r\nKiv-Id: " + who + "\r\n\r\n";
  return v;
}

TEST_P(RouterE2E, VerifyAnswersThroughTheHostCallback) {
  start(1, [](tevrpc::TevRpcRouter& r) {
    r.set_http_handshake_callback([](std::string_view req) -> std::pair<std::string, std::optional<std::string>> {
      if (req.find("Kiv-Id: 42") != std::string_view::npos) return {"HTTP/1.1 200 OK\r\n\r\n", std::string("42")};
      return {"HTTP/1.1 401 Unauthorized\r\n\r\n", std::nullopt};
    });
  });
  auto a = joined();
  a->send(verify_request("41"));
  auto refused = a->recv();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->hdr().flags, 0xC01C);
  EXPECT_EQ(refused->get_if<M::Verify>()->raw, "HTTP/1.1 401 Unauthorized\r\n\r\n");

  a->send(verify_request("42"));
  auto ok = a->recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hdr().flags, 0x4000);
  EXPECT_EQ(ok->get_if<M::Verify>()->msg.call_id, 77u);
  EXPECT_EQ(ok->get_if<M::Verify>()->raw, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "42"), a->id);

  // A proven name is not taken by Identify, nor by another Verify, while its holder is here.
  auto b = joined();
  b->send(identify("42"));
  EXPECT_EQ(flags_of(b->recv()), 0xC021);
  b->send(verify_request("42"));
  EXPECT_EQ(flags_of(b->recv()), 0xC021);
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "42"), a->id);

  // Once the holder has left, the name is free again.
  a->close();
  ASSERT_TRUE(support::eventually([&] { return events_.removed_count() == 1; }));
  ASSERT_TRUE(support::eventually([&] { return !cache_->hget<std::string>("identities_records", "42")->has_value(); }));
  b->send(verify_request("42"));
  EXPECT_EQ(flags_of(b->recv()), 0x4000);
}

// The host's check may block (it reads a key file and verifies a signature):
// while one hangs, peers on every connection lane are still answered, and the
// check runs on the blocking pool.
TEST_P(RouterE2E, VerifyCheckRunsOnThePoolNotOnAConnectionLane) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> on_pool{false};
  start(1, [&](tevrpc::TevRpcRouter& r) {
    r.set_http_handshake_callback(
        [&, released](std::string_view) -> std::pair<std::string, std::optional<std::string>> {
          on_pool = router_.pool().get_executor().running_in_this_thread();
          released.wait_for(5s);  // bounded: the test releases it
          return {"HTTP/1.1 200 OK\r\n\r\n", std::string("proven")};
        });
  });
  auto a = joined();
  M::Verify v;
  v.msg.call_id = 5;
  v.raw = "GET / HTTP/1.1\r\n\r\n";
  a->send(v);
  // Peers enough to land on both lanes, a's among them.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto other = joined();
    other->send(resolve("nobody"));
    ASSERT_TRUE(other->recv(1000ms)) << "a peer waited behind the Verify check";
  }
  release.set_value();
  EXPECT_EQ(flags_of(a->recv()), 0x4000);
  EXPECT_TRUE(on_pool);
}

// Checks of proofs are work for a processor: a burst of Verify requests has
// them run one at a time on the pool (here of two threads), each still
// answered with the name it proves recorded.
TEST_P(RouterE2E, VerifyChecksRunOneAtATime) {
  std::atomic<int> inside{0}, most{0};
  start(1, [&](tevrpc::TevRpcRouter& r) {
    r.set_http_handshake_callback([&](std::string_view req) -> std::pair<std::string, std::optional<std::string>> {
      const int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(30ms);
      --inside;
      const auto at = req.find("Kiv-Id: ");
      const auto end = req.find("\r\n", at);
      return {"HTTP/1.1 200 OK\r\n\r\n", std::string(req.substr(at + 8, end - at - 8))};
    });
  });
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(joined());
  for (int i = 0; i < 4; ++i) peers[static_cast<std::size_t>(i)]->send(verify_request("proof-" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto& p = *peers[static_cast<std::size_t>(i)];
    EXPECT_EQ(flags_of(p.recv(5000ms)), 0x4000);
    EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "proof-" + std::to_string(i)), p.id);
  }
  EXPECT_EQ(most.load(), 1);
}

// A claim waits on Redis, not on a processor: while one hangs on a Redis
// that answers nothing, the next peer's proof is checked at once, not after
// the cache's time-out has ended the claim (the checks take their turns; the
// claims do not wait in that line). The cache's time-out is long here (10 s),
// so that a check held up behind the claim is told from one that a busy
// machine ran late.
TEST_P(RouterE2E, AClaimWaitingOnRedisHoldsUpNoOtherCheck) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a claim in memory never waits";
  use_redis(10000ms);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> checked;  // guarded by mutex
  auto checks = [&] {
    std::lock_guard lock(mutex);
    return checked.size();
  };
  start(1, [&](tevrpc::TevRpcRouter& r) {
    r.set_http_handshake_callback([&](std::string_view req) -> std::pair<std::string, std::optional<std::string>> {
      {
        std::lock_guard lock(mutex);
        checked.push_back(std::chrono::steady_clock::now());
      }
      const auto at = req.find("Kiv-Id: ");
      const auto end = req.find("\r\n", at);
      return {"HTTP/1.1 200 OK\r\n\r\n", std::string(req.substr(at + 8, end - at - 8))};
    });
  });
  auto a = joined();
  auto b = joined();
  server_->freeze();
  a->send(verify_request("waits"));
  const bool a_checked = support::eventually([&] { return checks() == 1; });
  if (a_checked) b->send(verify_request("checked"));
  const bool b_checked = a_checked && support::eventually([&] { return checks() == 2; });
  server_->resume();
  ASSERT_TRUE(a_checked);
  ASSERT_TRUE(b_checked);
  EXPECT_LT(checked[1] - checked[0], 5000ms) << "b's check waited behind a's claim";
  EXPECT_TRUE(a->recv(5000ms));
  EXPECT_TRUE(b->recv(5000ms));
}

// A proof accepted by the host never gives a peer a name kept for the host's
// own connection, nor the recorded form of the server's peer name: the
// Verify is refused and no record is written.
TEST_P(RouterE2E, VerifyNeverClaimsAReservedName) {
  start(
      2,
      [](tevrpc::TevRpcRouter& r) {
        r.set_http_handshake_callback([](std::string_view req) -> std::pair<std::string, std::optional<std::string>> {
          const auto at = req.find("Kiv-Id: ") + 8;
          return {"HTTP/1.1 200 OK\r\n\r\n", std::string(req.substr(at, req.find("\r\n", at) - at))};
        });
      },
      [](tevrpc::RouterOptions& o) { o.reserved_names = {"kiv"}; });
  auto a = joined();
  for (const char* name : {"kiv", "kiv131072", "kiv65536"}) {
    SCOPED_TRACE(name);
    a->send(verify_request(name));
    EXPECT_EQ(flags_of(a->recv()), 0xC021);
    EXPECT_FALSE(cache_->hget<std::string>("identities_records", name)->has_value());
  }
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  // The same peer still proves a name of its own.
  a->send(verify_request("alice"));
  EXPECT_EQ(flags_of(a->recv()), 0x4000);
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "alice"), a->id);
}

TEST_P(RouterE2E, VerifyWithoutCallbackIsNotImplemented) {
  start();
  auto a = joined();
  M::Verify v;
  v.msg.call_id = 9;
  v.raw = "GET / HTTP/1.1\r\n\r\n";
  a->send(v);
  auto r = a->recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr().flags, 0xC01C);
  EXPECT_EQ(r->hdr().size, 52u);
  EXPECT_EQ(r->get_if<M::Verify>()->msg.call_id, 9u);
  EXPECT_EQ(r->get_if<M::Verify>()->raw, "HTTP/1.1 501 NOT IMPLEMENTED\r\n\r\n");
}

TEST_P(RouterE2E, ALeavingPeerCannotBeFoundThroughItsRecycledId) {
  start();
  auto a = joined();
  auto b = joined();
  a->send(identify("shared"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  b->send(identify("shared"));  // an unproven name moves
  ASSERT_EQ(flags_of(b->recv()), 0x4000);
  const TevId a_id = a->id;
  a->close();
  ASSERT_TRUE(support::eventually([&] { return !allocated(a_id); }));
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a_id))->has_value());
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "shared"), b->id);
  EXPECT_TRUE(LogCapture::get().contains(
      fmt::format("Identity shared already belongs to another peer {}", b->id)));
}

}  // namespace
}  // namespace router_e2e
