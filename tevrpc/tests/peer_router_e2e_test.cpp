// Two peers through the test router program over real loopback sockets, for
// each client transport: they identify, resolve each other by name and by tev
// id, bind, call each other's procedures with MessagePack payloads, exchange
// an HTTP request, and one leaves (its partner is told to unbind).

#include "tevrpc/peer.hpp"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "peer_test_util.hpp"
#include "support/test_router.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using peer_test::net::any_io_executor;
using peer_test::net::awaitable;
using tevrpc::TevRpcError;
using tevrpc::TevRpcIdentityType;
using tevrpc::TevRpcPeer;
using tevrpc::TevRpcPeerHandle;

constexpr std::uint16_t kEchoIface = 0;
constexpr std::uint16_t kEchoProc = 0;
constexpr std::uint16_t kFailProc = 1;

struct Member {
  Member(std::string n, TevRpcPeerHandle h) : name(std::move(n)), handle(std::move(h)) {}
  std::string name;
  TevRpcPeerHandle handle;
  std::shared_ptr<peer_test::EchoDispatch> echo = std::make_shared<peer_test::EchoDispatch>();
  std::mutex mutex;
  std::vector<tevrpc::TevRpcBindContextPtr> unbound;  // guarded by mutex

  std::size_t unbound_count() {
    std::lock_guard lock(mutex);
    return unbound.size();
  }
};

// Creates a peer serving "Echo" and answering HTTP requests with their own
// text, and runs it against `url`.
awaitable<std::unique_ptr<Member>> join(any_io_executor ex, const std::string& url, std::string name) {
  auto [peer, handle] = TevRpcPeer::create(url, 5s, false);
  auto m = std::make_unique<Member>(name, handle);
  peer.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"echo", 0}, {"fail", 1}}), m->echo);
  peer.set_http_handler([name](std::uint32_t, std::string req) -> awaitable<base::Result<std::string, TevRpcError>> {
    co_return "HTTP/1.1 200 OK\r\nServer: " + name + "\r\n\r\n" + req;
  });
  peer.set_unbind_callback([mp = m.get()](tevrpc::TevRpcBindContextPtr bc) {
    std::lock_guard lock(mp->mutex);
    mp->unbound.push_back(std::move(bc));
  });
  auto run = co_await std::move(peer).run(ex);
  if (!run) {
    ADD_FAILURE() << name << " could not join: " << run.error().display();
    co_return nullptr;
  }
  co_return m;
}

class PeerThroughRouter : public ::testing::TestWithParam<std::string> {};

TEST_P(PeerThroughRouter, TwoPeersTalkAndOneLeaves) {
  support::TestRouter router(GetParam());
  ASSERT_TRUE(router.ready()) << "the test router did not start";
  peer_test::run_test(
      [&](any_io_executor ex) -> awaitable<void> {
        auto alice = co_await join(ex, router.url(), "alice");
        auto bob = co_await join(ex, router.url(), "bob");
        CO_ASSERT_TRUE(alice && bob);
        auto& a = alice->handle;
        auto& b = bob->handle;
        const auto alice_id = a.get_ctx()->tev_id();
        const auto bob_id = b.get_ctx()->tev_id();
        EXPECT_NE(alice_id, bob_id);
        EXPECT_EQ(a.get_ctx()->state(), tevrpc::TevRpcPeerState::ACTIVE);

        CO_ASSERT_OK(co_await a.identify_async("alice", TevRpcIdentityType::Upn, 5s));
        CO_ASSERT_OK(co_await b.identify_async("bob", TevRpcIdentityType::Upn, 5s));

        auto found = co_await a.resolve_async("bob", 5s);
        CO_ASSERT_OK(found);
        EXPECT_EQ(*found, bob_id);
        auto name = co_await b.resolve_reverse_async(alice_id, 5s);
        CO_ASSERT_OK(name);
        EXPECT_EQ(*name, "alice");
        auto missing = co_await a.resolve_async("carol", 5s);
        CO_ASSERT_TRUE(!missing);
        EXPECT_EQ(missing.error().debug(), "TevRpcFailure(NotFound)");

        // Each binds the other's interface and calls it; both at once.
        auto [a_bind, b_bind] = co_await (a.bind_async(bob_id, kEchoIface, 5s) && b.bind_async(alice_id, kEchoIface, 5s));
        CO_ASSERT_OK(a_bind);
        CO_ASSERT_OK(b_bind);
        const std::string args_a = "\x92\x01\xA1x";  // [1, "x"]
        const std::string args_b = "\x91\xC3";        // [true]
        auto [ra, rb] = co_await (a.call_async(*a_bind, kEchoProc, args_a) && b.call_async(*b_bind, kEchoProc, args_b));
        CO_ASSERT_OK(ra);
        CO_ASSERT_OK(rb);
        EXPECT_EQ(*ra, args_a);
        EXPECT_EQ(*rb, args_b);
        EXPECT_EQ(bob->echo->last_caller.load(), alice_id);
        EXPECT_EQ(alice->echo->last_caller.load(), bob_id);
        auto failed = co_await a.call_async(*a_bind, kFailProc, "\x90");
        CO_ASSERT_TRUE(!failed);
        EXPECT_EQ(failed.error().debug(), "TevRpcFailure(NotFound)");

        // Many calls in flight on one binding are each answered with their own result.
        std::vector<std::string> answers(16);
        auto one = [&](int i) -> awaitable<void> {
          auto r = co_await a.call_async(*a_bind, kEchoProc, std::string("\x91") + static_cast<char>(i));
          answers[i] = r ? *r : r.error().display();
        };
        co_await (one(0) && one(1) && one(2) && one(3) && one(4) && one(5) && one(6) && one(7) && one(8) && one(9) &&
                  one(10) && one(11) && one(12) && one(13) && one(14) && one(15));
        for (int i = 0; i < 16; ++i) EXPECT_EQ(answers[i], std::string("\x91") + static_cast<char>(i)) << i;

        const std::string request = "GET /status HTTP/1.1\r\nHost: bob\r\n\r\n";
        auto http = co_await a.call_http_async(bob_id, request, 5s);
        CO_ASSERT_OK(http);
        EXPECT_EQ(http->error, tevrpc::TevRpcErrorCode::Success);
        EXPECT_EQ(http->payload, "HTTP/1.1 200 OK\r\nServer: bob\r\n\r\n" + request);

        // Bob leaves: the router tells alice to drop every binding with him.
        // (Two binds at once may leave one or two contexts on alice's side:
        // when her own bind is done first, she answers his AlreadyBound.)
        CO_ASSERT_OK(co_await b.exit());
        CO_ASSERT_TRUE(co_await peer_test::wait_until(
            [&] { return alice->unbound_count() >= 1 && a.get_ctx()->bind_contexts().empty(); }));
        {
          std::lock_guard lock(alice->mutex);
          for (const auto& bc : alice->unbound) EXPECT_EQ(bc->remote_id, bob_id);
        }
        CO_ASSERT_TRUE(co_await peer_test::wait_until([&] { return !b.get_ctx()->connected(); }));
        auto gone = co_await a.resolve_async("bob", 5s);
        CO_ASSERT_TRUE(!gone);
        EXPECT_EQ(gone.error().debug(), "TevRpcFailure(NotFound)");
        auto after = co_await b.resolve_async("alice", 5s);
        CO_ASSERT_TRUE(!after);
        EXPECT_EQ(after.error().display(), "Connection reset");
        CO_ASSERT_OK(co_await a.exit());
      },
      30s, 4);
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerThroughRouter, ::testing::Values("tcp", "ws"),
                         [](const auto& info) { return info.param; });

}  // namespace
