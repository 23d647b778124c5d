// Two peers through the test router program over real loopback sockets, for
// each client transport: they identify, resolve each other by name and by tev
// id, bind, call each other's procedures with MessagePack payloads, exchange
// an HTTP request, and one leaves (its partner is told to unbind).

#include "tevrpc/peer.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// The contexts a peer was told to drop. Its unbind callback owns a share of
// it: the peer may still read an Unbind after exit() has returned (the router
// has not yet closed the connection), when the test's Member may be gone.
struct Unbound {
  std::mutex mutex;
  std::vector<tevrpc::TevRpcBindContextPtr> contexts;  // guarded by mutex

  std::size_t count() {
    std::lock_guard lock(mutex);
    return contexts.size();
  }
};

struct Member {
  Member(std::string n, TevRpcPeerHandle h) : name(std::move(n)), handle(std::move(h)) {}
  std::string name;
  TevRpcPeerHandle handle;
  std::shared_ptr<peer_test::EchoDispatch> echo = std::make_shared<peer_test::EchoDispatch>();
  std::shared_ptr<Unbound> unbound = std::make_shared<Unbound>();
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
  peer.set_unbind_callback([unbound = m->unbound](tevrpc::TevRpcBindContextPtr bc) {
    std::lock_guard lock(unbound->mutex);
    unbound->contexts.push_back(std::move(bc));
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
            [&] { return alice->unbound->count() >= 1 && a.get_ctx()->bind_contexts().empty(); }));
        {
          std::lock_guard lock(alice->unbound->mutex);
          for (const auto& bc : alice->unbound->contexts) EXPECT_EQ(bc->remote_id, bob_id);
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

// "Echo" procedure 0, counting the calls served off `expected` (the
// executor that its peer runs on).
class EchoOnExecutor : public tevrpc::TevRpcDispatch {
 public:
  explicit EchoOnExecutor(peer_test::net::strand<any_io_executor> expected) : expected_(std::move(expected)) {}
  tevrpc::TevRpcServed dispatch(std::uint32_t, std::uint16_t, std::string args) override {
    ++served;
    if (!expected_.running_in_this_thread()) ++served_elsewhere;
    return tevrpc::TevRpcServed::encoded(std::move(args));
  }
  std::atomic<int> served{0};
  std::atomic<int> served_elsewhere{0};

 private:
  peer_test::net::strand<any_io_executor> expected_;
};

// Whatever executor a peer reads its connection on, a call completes on its
// handler's executor (a strand of the peer's io_context, another io_context,
// an awaiting coroutine's strand) and, for a handler without one, on the
// peer's io_context; an awaited request resumes its coroutine on the
// coroutine's strand. A peer run on a strand serves its calls on that strand.
TEST_P(PeerThroughRouter, CallCompletesOnTheHandlersOwnExecutor) {
  support::TestRouter router(GetParam());
  ASSERT_TRUE(router.ready()) << "the test router did not start";
  peer_test::net::io_context other(1);
  auto other_work = peer_test::net::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  peer_test::run_test(
      [&](any_io_executor ex) -> awaitable<void> {
        namespace net = peer_test::net;
        const auto bob_strand = net::make_strand(ex);
        auto echo = std::make_shared<EchoOnExecutor>(bob_strand);
        auto created = TevRpcPeer::create(router.url(), 5s, false);
        const TevRpcPeerHandle bob = created.second;
        created.first.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"echo", 0}}), echo);
        CO_ASSERT_OK(co_await std::move(created.first).run(any_io_executor(bob_strand)));
        auto alice = co_await join(ex, router.url(), "alice");
        CO_ASSERT_TRUE(alice != nullptr);
        auto& a = alice->handle;
        auto bind = co_await a.bind_async(bob.get_ctx()->tev_id(), kEchoIface, 5s);
        CO_ASSERT_OK(bind);

        const auto caller_strand = net::make_strand(ex);
        const auto* peers_context = ex.target<net::io_context::executor_type>();
        CO_ASSERT_TRUE(peers_context != nullptr);
        struct Case {
          std::string name;
          std::optional<any_io_executor> bound;  // none: a plain callback
          std::function<bool()> on_its_executor;
        };
        const Case cases[] = {
            {"a strand of the peer's io_context", any_io_executor(caller_strand),
             [&] { return caller_strand.running_in_this_thread(); }},
            {"another io_context", any_io_executor(other.get_executor()),
             [&] { return other.get_executor().running_in_this_thread(); }},
            {"none (the peer's io_context)", std::nullopt, [&] { return peers_context->running_in_this_thread(); }},
        };
        constexpr int kCalls = 32;
        for (const auto& c : cases) {
          auto done = std::make_shared<std::atomic<int>>(0);
          auto elsewhere = std::make_shared<std::atomic<int>>(0);
          auto failed = std::make_shared<std::atomic<int>>(0);
          for (int i = 0; i < kCalls; ++i) {
            auto handler = [&c, done, elsewhere, failed](tevrpc::TevRpcCallOutcome r) {
              if (!c.on_its_executor()) ++*elsewhere;
              if (!r) ++*failed;
              ++*done;
            };
            if (c.bound) {
              a.call_async(*bind, kEchoProc, "\x91\x01", 5s, net::bind_executor(*c.bound, std::move(handler)));
            } else {
              a.call_async(*bind, kEchoProc, "\x91\x01", 5s, std::move(handler));
            }
          }
          // (No SCOPED_TRACE: its scope would end on another thread.)
          const bool all_done = co_await peer_test::wait_until([&] { return done->load() == kCalls; });
          CO_ASSERT_TRUE(all_done);
          EXPECT_EQ(elsewhere->load(), 0) << c.name;
          EXPECT_EQ(failed->load(), 0) << c.name;
        }

        // Awaited on a strand: each call and request resumes its coroutine there.
        auto awaited = [&]() -> awaitable<int> {
          int elsewhere = 0;
          for (int i = 0; i < 8; ++i) {
            auto r = co_await a.call_async(*bind, kEchoProc, "\x91\x02");
            EXPECT_TRUE(r.has_value());
            if (!caller_strand.running_in_this_thread()) ++elsewhere;
            auto found = co_await a.resolve_reverse_async(bob.get_ctx()->tev_id(), 5s);
            EXPECT_FALSE(found.has_value());  // bob has no identity
            if (!caller_strand.running_in_this_thread()) ++elsewhere;
          }
          co_return elsewhere;
        };
        EXPECT_EQ(co_await net::co_spawn(caller_strand, awaited(), net::use_awaitable), 0);

        EXPECT_EQ(echo->served.load(), 3 * kCalls + 8);
        EXPECT_EQ(echo->served_elsewhere.load(), 0);
        CO_ASSERT_OK(co_await a.exit());
        CO_ASSERT_OK(co_await bob.exit());
      },
      30s, 2);
  other_work.reset();
  other_thread.join();
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerThroughRouter, ::testing::Values("tcp", "ws"),
                         [](const auto& info) { return info.param; });

}  // namespace
