// The peer against a scripted router: the handshake and register steps'
// failures, time-outs, matching of responses, serving of requests and the
// end of the connection.

#include "tevrpc/peer.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/source.hpp"
#include "peer_test_util.hpp"
#include "support/fake_router.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using peer_test::net::any_io_executor;
using peer_test::net::awaitable;
using support::FakeRouter;
using tevrpc::TevRpcError;
using tevrpc::TevRpcErrorCode;
using tevrpc::TevRpcHdr;
using tevrpc::TevRpcMessage;
using tevrpc::TevRpcPeer;
using tevrpc::TevRpcPeerHandle;

constexpr std::uint32_t kRemote = 0x00010002;
constexpr std::uint32_t kThird = 0x00010003;
constexpr auto kShort = 300ms;

TevRpcHdr hdr_of(std::uint16_t flags, std::uint32_t src, std::uint32_t dst) {
  TevRpcHdr h;
  h.flags = flags;
  h.src_id = src;
  h.dst_id = dst;
  return h;
}

TevRpcMessage sized(TevRpcMessage m) {
  m.set_header_lengths();
  return m;
}

// Interfaces of the peer under test: "Echo" (local id 0, served; wire id 1
// with procedures echo=1, fail=2, boom=3) and "Remote" (local id 1, called
// only; wire id 2, procedure ping=1).
struct PeerUnderTest {
  PeerUnderTest(TevRpcPeer p, TevRpcPeerHandle h) : peer(std::move(p)), handle(std::move(h)) {}
  TevRpcPeer peer;
  TevRpcPeerHandle handle;
  std::shared_ptr<peer_test::EchoDispatch> echo = std::make_shared<peer_test::EchoDispatch>();
  std::vector<tevrpc::TevRpcBindContextPtr> unbound;
};

std::unique_ptr<PeerUnderTest> make_peer(const FakeRouter& router, bool direct = false) {
  auto [peer, handle] = TevRpcPeer::create(router.url(), 2s, direct);
  auto put = std::make_unique<PeerUnderTest>(std::move(peer), std::move(handle));
  EXPECT_EQ(put->peer.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"echo", 0}, {"fail", 1}, {"boom", 2}}),
                                     put->echo),
            0);
  EXPECT_EQ(put->peer.register_iface(tevrpc::TevRpcIfaceDesc("Remote", {{"ping", 0}})), 1);
  put->peer.set_unbind_callback([p = put.get()](tevrpc::TevRpcBindContextPtr bc) { p->unbound.push_back(bc); });
  return put;
}

// Runs the peer against the router's normal admission.
awaitable<bool> admit(any_io_executor ex, FakeRouter& router, PeerUnderTest& put) {
  auto script = [&]() -> awaitable<bool> { co_return co_await router.accept() && co_await router.admit(); };
  auto [admitted, run] = co_await (script() && std::move(put.peer).run(ex));
  if (!run) ADD_FAILURE() << run.error().display();
  co_return admitted && run.has_value();
}

// Runs `body` on the test harness against a peer from make_peer that the
// router has admitted; `prepare` sets the peer up before its run.
template <class Prepare, class Body>
void run_admitted(Prepare prepare, Body body) {
  peer_test::run_test([&](any_io_executor ex) -> awaitable<void> {
    FakeRouter router(ex);
    auto put = make_peer(router);
    prepare(*put);
    CO_ASSERT_TRUE(co_await admit(ex, router, *put));
    co_await body(ex, router, *put);
  });
}
template <class Body>
void run_admitted(Body body) {
  run_admitted([](PeerUnderTest&) {}, std::move(body));
}

// A wrong answer to the Handshake or to the Register fails the run task and
// leaves the peer unpublished.
struct AdmissionCase {
  std::string_view name;
  // What the router answers to the Handshake (nullopt: close the connection);
  // null: a proper answer, then `edit_register` spoils the Register answer.
  std::function<std::optional<TevRpcMessage>(const TevRpcMessage& hs)> answer;
  std::function<void(tevrpc::TevRpcRegisterMsg&)> edit_register;
  std::string want;  // prefix of the error's debug form
};

TevRpcMessage with_flags(const TevRpcMessage& m, std::uint16_t flags) {
  auto copy = m;
  copy.hdr().flags = flags;
  return copy;
}

TEST(PeerAdmission, RefusesWrongAnswers) {
  const AdmissionCase cases[] = {
      {"terminate first", [](const TevRpcMessage&) { return sized(TevRpcMessage::Terminate{hdr_of(0, 0, 0)}); },
       nullptr, "Proto(\"Expected Handshake Response, got Terminate("},
      {"handshake request echoed", [](const TevRpcMessage& hs) { return hs; }, nullptr,
       "Proto(\"Expected Handshake Response, Handshake request\")"},
      {"handshake failure Proto", [](const TevRpcMessage& hs) { return with_flags(hs, 0xC00B); }, nullptr,
       "TevRpcFailure(Proto)"},
      {"handshake failure with code 0", [](const TevRpcMessage& hs) { return with_flags(hs, 0xC000); }, nullptr,
       "TevRpcFailure(UnknownError)"},
      {"closed before the handshake answer", [](const TevRpcMessage&) { return std::optional<TevRpcMessage>(); },
       nullptr, "Proto(\"Connection was reset before handshake response\")"},
      {"register: unknown interface", nullptr, [](auto& m) { m.ifaces[0].name = "Nope"; },
       "Proto(\"IFace name not found - (Nope)\")"},
      {"register: unknown procedure", nullptr, [](auto& m) { m.ifaces[1].procs[0].name = "pong"; },
       "Proto(\"Proc name not found - (pong)\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_test::run_test([&](any_io_executor ex) -> awaitable<void> {
      FakeRouter router(ex);
      auto put = make_peer(router);
      auto script = [&]() -> awaitable<void> {
        CO_ASSERT_TRUE(co_await router.accept());
        auto hs = co_await router.receive();
        CO_ASSERT_TRUE(hs && hs->get_if<TevRpcMessage::Handshake>());
        if (c.answer) {
          auto answer = c.answer(*hs);
          if (answer) {
            co_await router.send(*answer);
          } else {
            router.close_connection();
          }
          co_return;
        }
        const auto accepted = with_flags(*hs, tevrpc::kFlagResponse);
        co_await router.send(accepted);
        auto reg = co_await router.receive();
        CO_ASSERT_TRUE(reg && reg->get_if<TevRpcMessage::Register>());
        auto* r = reg->get_if<TevRpcMessage::Register>();
        c.edit_register(r->msg);
        r->hdr.flags = tevrpc::kFlagResponse;
        co_await router.send(sized(*reg));
      };
      auto run = co_await (script() && std::move(put->peer).run(ex));
      CO_ASSERT_TRUE(!run);
      EXPECT_EQ(run.error().debug().substr(0, c.want.size()), c.want) << run.error().debug();
      EXPECT_EQ(put->handle.get_ctx(), nullptr);
      auto r = co_await put->handle.resolve_async("x", 1s);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().display(),
                "Internal error: Calling TevRpcPeerHandle::resolve_async before TevRpcPeer::run will have no effect");
    });
  }
}

TEST(PeerRun, AdmissionRecordsIdsFromTheHeaderAndNamesInTheRegister) {
  peer_test::run_test([&](any_io_executor ex) -> awaitable<void> {
    FakeRouter router(ex);
    auto put = make_peer(router, /*direct=*/true);
    auto script = [&]() -> awaitable<void> {
      CO_ASSERT_TRUE(co_await router.accept());
      auto hs = co_await router.receive();
      CO_ASSERT_TRUE(hs && hs->get_if<TevRpcMessage::Handshake>());
      EXPECT_EQ(hs->hdr().flags, 0x0100);  // direct connection asked
      EXPECT_EQ(hs->hdr().size, 28u);
      hs->hdr() = hdr_of(tevrpc::kFlagResponse, 0x00070000, 0x00070005);
      hs->hdr().msg_type = 1;
      hs->hdr().size = hs->hdr().offset = 28;
      co_await router.send(*hs);
      auto reg = co_await router.receive();
      CO_ASSERT_TRUE(reg && reg->get_if<TevRpcMessage::Register>());
      EXPECT_EQ(reg->hdr().src_id, 0x00070005u);
      EXPECT_EQ(reg->hdr().dst_id, 0x00070000u);
      auto& defs = reg->get_if<TevRpcMessage::Register>()->msg.ifaces;
      CO_ASSERT_TRUE(defs.size() == 2);
      EXPECT_EQ(defs[0].name, "Echo");
      EXPECT_EQ(defs[0].flags, 0x1000);
      EXPECT_EQ(defs[0].procs.size(), 3u);
      EXPECT_EQ(defs[0].procs[2].name, "boom");
      // The router leaves "Remote" out and numbers Echo's procedures.
      defs.pop_back();
      defs[0].id = 9;
      for (std::uint16_t i = 0; i < 3; ++i) defs[0].procs[i].id = static_cast<std::uint16_t>(20 + i);
      reg->hdr().flags = tevrpc::kFlagResponse;
      co_await router.send(sized(*reg));
    };
    auto run = co_await (script() && std::move(put->peer).run(ex));
    CO_ASSERT_OK(run);
    auto ctx = put->handle.get_ctx();
    CO_ASSERT_TRUE(ctx != nullptr);
    EXPECT_EQ(ctx->tev_id(), 0x00070005u);
    EXPECT_EQ(ctx->router_id(), 0x00070000u);
    EXPECT_EQ(ctx->state(), tevrpc::TevRpcPeerState::ACTIVE);
    auto ifaces = ctx->ifaces();
    EXPECT_EQ(ifaces[0]->wire_id, 9);
    EXPECT_EQ(ifaces[0]->procs[1].wire_id, 21);
    EXPECT_EQ(ifaces[1]->wire_id, 0);  // left out: keeps 0
  });
}

TEST(PeerRun, HandshakeAndRegisterWaitsAreBounded) {
  for (bool answer_handshake : {false, true}) {
    SCOPED_TRACE(answer_handshake ? "register unanswered" : "handshake unanswered");
    peer_test::run_test([&](any_io_executor ex) -> awaitable<void> {
      FakeRouter router(ex);
      auto [peer, handle] = TevRpcPeer::create(router.url(), kShort, false);
      auto script = [&]() -> awaitable<void> {
        CO_ASSERT_TRUE(co_await router.accept());
        auto hs = co_await router.receive();
        CO_ASSERT_TRUE(hs.has_value());
        if (answer_handshake) {
          hs->hdr().flags = tevrpc::kFlagResponse;
          co_await router.send(*hs);
          CO_ASSERT_TRUE((co_await router.receive()).has_value());
        }
        // Silence: the peer gives up and closes the connection.
        EXPECT_FALSE((co_await router.receive()).has_value());
      };
      auto run = co_await (script() && std::move(peer).run(ex));
      CO_ASSERT_TRUE(!run);
      EXPECT_EQ(run.error().display(), "Internal error: timed out");
      EXPECT_EQ(handle.get_ctx(), nullptr);
    });
  }
}

// A listener that takes the TCP connection but never answers the WebSocket
// upgrade: the connection deadline ends the attempt.
TEST(PeerRun, ConnectionAttemptIsBounded) {
  peer_test::run_test([&](any_io_executor ex) -> awaitable<void> {
    FakeRouter router(ex);
    auto url = router.url();
    url.replace(0, 3, "ws");
    auto [peer, handle] = TevRpcPeer::create(url, kShort, false);
    auto script = [&]() -> awaitable<void> {
      CO_ASSERT_TRUE(co_await router.accept());
      co_await router.receive();  // the upgrade request is never answered
    };
    auto run = co_await (std::move(peer).run(ex) && script());
    CO_ASSERT_TRUE(!run);
    EXPECT_EQ(run.error().display(), "Protocol error: Connection attempt timed out after 300ms");
    EXPECT_EQ(handle.get_ctx(), nullptr);
  });
}

TEST(PeerRun, BadAddressesFailTheRunTask) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"", "Internal error: empty Uri string"},
      {"127.0.0.1:1", "Invalid url: No scheme provided"},
      {"tls://127.0.0.1:1", "Invalid url: Bad scheme provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    peer_test::run_test([&](any_io_executor ex) -> awaitable<void> {
      auto [peer, handle] = TevRpcPeer::create(c.url, kShort, false);
      auto run = co_await std::move(peer).run(ex);
      CO_ASSERT_TRUE(!run);
      EXPECT_EQ(run.error().display(), c.want);
    });
  }
}

// A response that does not come in time fails the request, removes its
// pending entry, and so cannot take the answer meant for a later request.
TEST(PeerRequests, TimedOutRequestLeavesNothingBehind) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto& h = put.handle;

    auto script = [&]() -> awaitable<void> {
      auto first = co_await router.receive();  // left unanswered
      CO_ASSERT_TRUE(first && first->get_if<TevRpcMessage::Identity>());
      EXPECT_EQ(first->hdr().size, 21u + 3);
      auto second = co_await router.receive();
      CO_ASSERT_TRUE(second && second->get_if<TevRpcMessage::Identity>());
      auto answer = *second;
      answer.hdr() = hdr_of(tevrpc::kFlagResponse, FakeRouter::kRouterId, FakeRouter::kPeerId);
      answer.hdr().msg_type = 13;
      co_await router.send(sized(answer));
    };
    auto requests = [&]() -> awaitable<void> {
      auto r1 = co_await h.identify_async("kiv", tevrpc::TevRpcIdentityType::Upn, kShort);
      CO_ASSERT_TRUE(!r1);
      EXPECT_EQ(r1.error().display(), "Internal error: timed out");
      EXPECT_EQ(h.get_ctx()->pending_requests(), 0u);
      auto r2 = co_await h.identify_async("kiv", tevrpc::TevRpcIdentityType::Upn, 5s);
      CO_ASSERT_OK(r2);
    };
    co_await (script() && requests());
  });
}

// Requests with different time-outs: a short one made while a long one
// waits ends on time (earlier than the deadline the peer was waiting for),
// so does a second one after it, and the long one still takes its answer.
TEST(PeerRequests, EachRequestTimesOutByItsOwnDeadline) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto& h = put.handle;
    std::optional<base::Result<void, TevRpcError>> long_result;
    auto long_request = [&]() -> awaitable<void> {
      long_result = co_await h.identify_async("long", tevrpc::TevRpcIdentityType::Upn, 10s);
    };
    boost::asio::co_spawn(ex, long_request(), boost::asio::detached);
    auto long_msg = co_await router.receive();
    CO_ASSERT_TRUE(long_msg && long_msg->get_if<TevRpcMessage::Identity>());

    for (const char* name : {"short", "again"}) {
      SCOPED_TRACE(name);
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await h.identify_async(name, tevrpc::TevRpcIdentityType::Upn, 200ms);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().display(), "Internal error: timed out");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // its own limit, not the long request's 10 s
      CO_ASSERT_TRUE((co_await router.receive()).has_value());
      EXPECT_EQ(h.get_ctx()->pending_requests(), 1u);
    }

    auto answer = *long_msg;
    answer.hdr() = hdr_of(tevrpc::kFlagResponse, FakeRouter::kRouterId, FakeRouter::kPeerId);
    answer.hdr().msg_type = 13;
    const auto sized_answer = sized(answer);
    co_await router.send(sized_answer);
    CO_ASSERT_TRUE(co_await peer_test::wait_until([&] { return long_result.has_value(); }));
    CO_ASSERT_OK(*long_result);
    EXPECT_EQ(h.get_ctx()->pending_requests(), 0u);
  });
}

// Resolve answers by the router: success, NotFound, and a reverse answer.
TEST(PeerRequests, ResolveResultsAndFailures) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto& h = put.handle;
    auto script = [&]() -> awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        auto req = co_await router.receive();
        CO_ASSERT_TRUE(req && req->get_if<TevRpcMessage::Resolve>());
        auto* r = req->get_if<TevRpcMessage::Resolve>();
        if (i == 0) {
          EXPECT_EQ(r->hdr.size, 25u + 3);  // "bob"
          r->msg.node_id = kRemote;
          r->hdr.flags = tevrpc::kFlagResponse;
        } else if (i == 1) {
          r->hdr.flags = 0xC01E;
        } else {
          EXPECT_EQ(r->hdr.flags, 0x0100);
          EXPECT_EQ(r->hdr.size, 20u);
          r->msg.identity = tevrpc::TevRpcIdentityMsg{tevrpc::TevRpcIdentityType::Upn, 0, "bob"};
          r->hdr.flags = 0x4100;
        }
        r->hdr.src_id = FakeRouter::kRouterId;
        r->hdr.dst_id = FakeRouter::kPeerId;
        co_await router.send(sized(*req));
      }
    };
    auto requests = [&]() -> awaitable<void> {
      auto found = co_await h.resolve_async("bob", 2s);
      CO_ASSERT_OK(found);
      EXPECT_EQ(*found, kRemote);
      auto missing = co_await h.resolve_async("nobody", 2s);
      CO_ASSERT_TRUE(!missing);
      EXPECT_EQ(missing.error().debug(), "TevRpcFailure(NotFound)");
      auto name = co_await h.resolve_reverse_async(kRemote, 2s);
      CO_ASSERT_OK(name);
      EXPECT_EQ(*name, "bob");
    };
    co_await (script() && requests());
  });
}

// Binds "Remote" on kRemote through the router's script and returns the context.
awaitable<tevrpc::TevRpcBindContextPtr> bind_remote(FakeRouter& router, TevRpcPeerHandle& h) {
  auto script = [&]() -> awaitable<void> {
    auto req = co_await router.receive();
    CO_ASSERT_TRUE(req && req->get_if<TevRpcMessage::Bind>());
    EXPECT_EQ(req->hdr().size, 24u + 4);  // one interface, one procedure, no names
    req->hdr() = hdr_of(tevrpc::kFlagResponse, kRemote, FakeRouter::kPeerId);
    co_await router.send(sized(*req));
  };
  auto bound = co_await (script() && h.bind_async(kRemote, 1, 2s));
  if (!bound) {
    ADD_FAILURE() << bound.error().display();
    co_return nullptr;
  }
  co_return *bound;
}

TEST(PeerRequests, ResultFromAnotherPeerWithTheRightCallIdIsIgnored) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto bc = co_await bind_remote(router, put.handle);
    CO_ASSERT_TRUE(bc != nullptr);
    auto script = [&]() -> awaitable<void> {
      auto call = co_await router.receive();
      CO_ASSERT_TRUE(call && call->get_if<TevRpcMessage::Call>());
      const auto& c = call->get_if<TevRpcMessage::Call>()->msg;
      EXPECT_EQ(call->hdr().dst_id, kRemote);
      EXPECT_EQ(c.iface_id, 2);
      EXPECT_EQ(c.proc_id, 1);
      auto forged = sized(TevRpcMessage::Result{hdr_of(tevrpc::kFlagResponse, kThird, FakeRouter::kPeerId),
                                                {c.call_id, c.iface_id, c.proc_id}, "\xA6" "forged"});
      co_await router.send(forged);
      auto real = sized(TevRpcMessage::Result{hdr_of(tevrpc::kFlagResponse, kRemote, FakeRouter::kPeerId),
                                              {c.call_id, c.iface_id, c.proc_id}, "\xA4" "real"});
      co_await router.send(real);
    };
    auto result = co_await (script() && put.handle.call_async(bc, 0, "\x90", 2s));
    CO_ASSERT_OK(result);
    EXPECT_EQ(*result, "\xA4" "real");
  });
}

// Calls made in one turn leave together, in the order they were made, and
// each completes with its own answer, whatever order the answers come in.
TEST(PeerRequests, CallsMadeInOneTurnArriveInOrderAndEachGetsItsOwnAnswer) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto bc = co_await bind_remote(router, put.handle);
    CO_ASSERT_TRUE(bc != nullptr);
    constexpr int kCalls = 8;
    auto args_of = [](int i) { return std::string("\x91") + static_cast<char>(i); };  // [i]
    std::vector<std::optional<base::Result<std::string, TevRpcError>>> results(kCalls);
    int done = 0;
    auto one = [&](int i) -> awaitable<void> {
      auto r = co_await put.handle.call_async(bc, 0, args_of(i), 5s);
      results[i] = std::move(r);
      ++done;
    };
    // Started one after the other without a wait between them.
    for (int i = 0; i < kCalls; ++i) boost::asio::co_spawn(ex, one(i), boost::asio::detached);

    std::vector<tevrpc::TevRpcMessage> answers;
    for (int i = 0; i < kCalls; ++i) {
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Call>());
      const auto* call = m->get_if<TevRpcMessage::Call>();
      EXPECT_EQ(call->raw, args_of(i));
      answers.push_back(sized(TevRpcMessage::Result{hdr_of(tevrpc::kFlagResponse, kRemote, FakeRouter::kPeerId),
                                                    {call->msg.call_id, call->msg.iface_id, call->msg.proc_id},
                                                    call->raw}));
    }
    std::reverse(answers.begin(), answers.end());
    CO_ASSERT_TRUE(co_await router.send_together(answers));
    CO_ASSERT_TRUE(co_await peer_test::wait_until([&] { return done == kCalls; }));
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      CO_ASSERT_TRUE(results[i].has_value());
      CO_ASSERT_OK(*results[i]);
      EXPECT_EQ(**results[i], args_of(i));
    }
    EXPECT_EQ(put.handle.get_ctx()->pending_requests(), 0u);
  });
}

// A call made from another io_context (another thread) is resumed on that
// io_context's thread, not on the thread of the peer that read the answer.
TEST(PeerRequests, CallFromAnotherIoContextIsResumedThere) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto bc = co_await bind_remote(router, put.handle);
    CO_ASSERT_TRUE(bc != nullptr);

    boost::asio::io_context other;
    std::atomic<bool> done{false};
    std::optional<base::Result<std::string, TevRpcError>> result;  // written by `other`'s thread before done
    std::thread::id resumed_on;
    auto call = [&]() -> awaitable<void> {
      auto r = co_await put.handle.call_async(bc, 0, "\x91\x07", 5s);
      resumed_on = std::this_thread::get_id();
      result = std::move(r);
      done = true;
    };
    boost::asio::co_spawn(other, call(), boost::asio::detached);
    std::thread runner([&] { other.run(); });
    const auto runner_id = runner.get_id();

    auto m = co_await router.receive();
    const bool received = m && m->get_if<TevRpcMessage::Call>();
    if (received) {
      // The call waits for its answer by now: its entry went into the
      // pending table before its message left.
      EXPECT_EQ(put.handle.get_ctx()->pending_requests(), 1u);
      const auto* c = m->get_if<TevRpcMessage::Call>();
      auto answer = sized(TevRpcMessage::Result{hdr_of(tevrpc::kFlagResponse, kRemote, FakeRouter::kPeerId),
                                                {c->msg.call_id, c->msg.iface_id, c->msg.proc_id},
                                                c->raw});
      co_await router.send(answer);
    }
    const bool finished = co_await peer_test::wait_until([&] { return done.load(); });
    if (!finished) other.stop();
    runner.join();
    CO_ASSERT_TRUE(received);
    CO_ASSERT_TRUE(finished);
    CO_ASSERT_TRUE(result.has_value());
    CO_ASSERT_OK(*result);
    EXPECT_EQ(**result, "\x91\x07");
    EXPECT_EQ(resumed_on, runner_id);
    EXPECT_EQ(put.handle.get_ctx()->pending_requests(), 0u);
  });
}

TEST(PeerRequests, NotBoundAnswerDropsTheLocalBinding) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto& h = put.handle;
    auto bc = co_await bind_remote(router, h);
    CO_ASSERT_TRUE(bc != nullptr);
    // A second bind for the same peer and interface reuses the context.
    auto again = co_await h.bind_async(kRemote, 1, 2s);
    CO_ASSERT_OK(again);
    EXPECT_EQ(*again, bc);

    auto script = [&]() -> awaitable<void> {
      auto call = co_await router.receive();
      CO_ASSERT_TRUE(call && call->get_if<TevRpcMessage::Call>());
      const auto& c = call->get_if<TevRpcMessage::Call>()->msg;
      {
        const auto out = sized(TevRpcMessage::Result{hdr_of(0xC020, kRemote, FakeRouter::kPeerId),
                                                       {c.call_id, c.iface_id, c.proc_id}, ""});
        co_await router.send(out);
      }
    };
    auto result = co_await (script() && h.call_async(bc, 0, "\x90", 2s));
    CO_ASSERT_TRUE(!result);
    EXPECT_EQ(result.error().debug(), "TevRpcFailure(NotBound)");
    EXPECT_TRUE(h.get_ctx()->bind_contexts().empty());
    // The next bind asks the remote peer again.
    auto rebound = co_await bind_remote(router, h);
    EXPECT_NE(rebound, nullptr);
    EXPECT_NE(rebound, bc);
  });
}

// Calls completed through plain callbacks (no coroutine per call): each gets
// its own outcome (an answer, an answered failure, its time-out, the end of
// the connection), exactly once, and never inside call_async itself.
TEST(PeerRequests, CallbackCallsEachGetTheirOutcomeOnce) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto& h = put.handle;
    auto bc = co_await bind_remote(router, h);
    CO_ASSERT_TRUE(bc != nullptr);
    std::map<std::string, std::vector<std::string>> outcomes;  // by label, in completion order
    bool inside = false;
    auto start = [&](std::string label, std::uint16_t proc, std::string args, tevrpc::Duration timeout) {
      inside = true;
      h.call_async(bc, proc, std::move(args), timeout, [&, label](tevrpc::TevRpcCallOutcome r) {
        EXPECT_FALSE(inside) << label;
        outcomes[label].push_back(r ? "ok " + *r : r.error().display());
      });
      inside = false;
    };
    start("unknown procedure", 7, "\x90", 5s);  // fails at once, completed later all the same
    EXPECT_TRUE(outcomes.empty());
    start("answered", 0, "\x91\x01", 5s);
    start("failed", 0, "\x91\x02", 5s);
    start("timed out", 0, "\x91\x03", kShort);
    start("reset", 0, "\x91\x04", 10s);
    // (The first one never left: the router gets the other four, in order.)
    std::vector<TevRpcMessage> calls;
    for (int i = 0; i < 4; ++i) {
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Call>());
      calls.push_back(*m);
    }
    auto answer = [&](const TevRpcMessage& m, std::uint16_t flags, std::string raw) {
      const auto& c = m.get_if<TevRpcMessage::Call>()->msg;
      return sized(TevRpcMessage::Result{
          hdr_of(flags, kRemote, FakeRouter::kPeerId), {c.call_id, c.iface_id, c.proc_id}, std::move(raw)});
    };
    const auto ok = answer(calls[0], tevrpc::kFlagResponse, "\xA2ok");
    co_await router.send(ok);
    const auto not_found =
        answer(calls[1], tevrpc::kFlagResponse | tevrpc::error_code_to_flags(TevRpcErrorCode::NotFound), "");
    co_await router.send(not_found);
    CO_ASSERT_TRUE(co_await peer_test::wait_until([&] { return outcomes.count("timed out") != 0; }));
    router.close_connection();
    CO_ASSERT_TRUE(co_await peer_test::wait_until([&] { return outcomes.count("reset") != 0; }));
    // An answer to the timed-out call that came late would find nothing.
    const std::map<std::string, std::vector<std::string>> want{
        {"unknown procedure", {"Internal error: Remote proc_id can't be found for local proc_id=7"}},
        {"answered", {"ok \xA2ok"}},
        {"failed", {tevrpc::TevRpcError::tevrpc_failure(TevRpcErrorCode::NotFound).display()}},
        {"timed out", {"Internal error: timed out"}},
        {"reset", {"Connection reset"}}};
    EXPECT_EQ(outcomes, want);
    EXPECT_EQ(h.get_ctx()->pending_requests(), 0u);
  });
}

TEST(PeerRequests, UnknownProcedureFailsBeforeSending) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto bc = co_await bind_remote(router, put.handle);
    CO_ASSERT_TRUE(bc != nullptr);
    auto r = co_await put.handle.call_async(bc, 7, "\x90");
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().display(), "Internal error: Remote proc_id can't be found for local proc_id=7");
    auto unreg = co_await put.handle.bind_async(kRemote, 5, 1s);
    CO_ASSERT_TRUE(!unreg);
    EXPECT_EQ(unreg.error().display(), "Protocol error: unregistered interface");
  });
}

// The end of the connection releases waiting requests at once and makes
// later operations fail at once; the state is left as it was.
TEST(PeerRequests, ConnectionEndFailsWaitingAndLaterRequests) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto& h = put.handle;
    auto script = [&]() -> awaitable<void> {
      CO_ASSERT_TRUE((co_await router.receive()).has_value());
      router.close_connection();
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await (script() && h.resolve_async("bob", 10s));
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().display(), "Connection reset");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto later = co_await h.identify_async("kiv", tevrpc::TevRpcIdentityType::Upn, 10s);
    CO_ASSERT_TRUE(!later);
    EXPECT_EQ(later.error().display(), "Connection reset");
    auto ctx = h.get_ctx();
    CO_ASSERT_TRUE(ctx != nullptr);
    EXPECT_EQ(ctx->state(), tevrpc::TevRpcPeerState::ACTIVE);
    EXPECT_FALSE(ctx->connected());
    // exit on an ended connection still succeeds.
    CO_ASSERT_OK(co_await h.exit());
  });
}

// Reads one Bind or Unbind answer for one interface and checks it.
awaitable<void> expect_iface_reply(FakeRouter& router, std::uint16_t flags, std::uint16_t iface,
                                   std::uint16_t def_flags) {
  auto m = co_await router.receive();
  CO_ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->hdr().flags, flags);
  EXPECT_EQ(m->hdr().dst_id, kRemote);
  const auto* bind = m->get_if<TevRpcMessage::Bind>();
  const auto* unbind = m->get_if<TevRpcMessage::Unbind>();
  CO_ASSERT_TRUE(bind || unbind);
  const auto& defs = bind ? bind->msg.ifaces : unbind->msg.ifaces;
  CO_ASSERT_TRUE(defs.size() == 1);
  EXPECT_EQ(defs[0].id, iface);
  EXPECT_EQ(defs[0].flags, def_flags);
}

// (Messages are built outside co_await expressions throughout: GCC 12
// destroys aggregate temporaries inside them twice.)

// Requests from the router side: Bind, Unbind, Call, Http, Terminate and
// messages that a peer never expects.
TEST(PeerServing, BindAndUnbindRequests) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto ctx = put.handle.get_ctx();
    tevrpc::TevRpcIfaceDef unknown;
    unknown.id = 77;
    tevrpc::TevRpcIfaceDef echo;
    echo.id = 1;
    echo.procs.resize(1);
    auto bind_req = [&](std::vector<tevrpc::TevRpcIfaceDef> defs) {
      return sized(TevRpcMessage::Bind{hdr_of(0, kRemote, FakeRouter::kPeerId), {std::move(defs)}});
    };
    // (Lists are built outside co_await expressions: GCC 12 mishandles
    // initializer lists there.)
    const auto two = bind_req(std::vector{unknown, echo});
    const auto one = bind_req(std::vector{echo});
    co_await router.send(two);
    co_await expect_iface_reply(router, 0xC017, 77, 0x8017);
    co_await expect_iface_reply(router, 0x4000, 1, 0);
    EXPECT_EQ(ctx->bind_contexts().size(), 1u);
    // The same Bind again is answered the same and keeps one context.
    co_await router.send(one);
    co_await expect_iface_reply(router, 0x4000, 1, 0);
    EXPECT_EQ(ctx->bind_contexts().size(), 1u);

    const auto unbind = sized(TevRpcMessage::Unbind{hdr_of(0, kRemote, FakeRouter::kPeerId), {std::vector{echo}}});
    co_await router.send(unbind);
    co_await expect_iface_reply(router, 0x4000, 1, 0);
    EXPECT_TRUE(ctx->bind_contexts().empty());
    CO_ASSERT_TRUE(put.unbound.size() == 1);
    EXPECT_TRUE(put.unbound[0]->is_server);
    EXPECT_EQ(put.unbound[0]->remote_id, kRemote);
    co_await router.send(unbind);
    co_await expect_iface_reply(router, 0xC020, 1, 0x8020);
    EXPECT_EQ(put.unbound.size(), 1u);
  });
}

// A Bind or an Unbind that lists more interfaces than the bound is refused
// with one failure answer (Size) that carries its first definition, and
// changes nothing; one within the bound is served interface by interface.
TEST(PeerServing, ABindOrUnbindListingMoreThanTheBoundIsRefusedWithOneAnswer) {
  struct Case {
    std::string_view name;
    bool bind;
    std::size_t listed;
    std::size_t want_answers;
    std::uint16_t want_flags;  // of the first answer
    std::uint16_t want_def_flags;
    std::size_t want_contexts;
  };
  const Case cases[] = {
      {"Bind past the bound", true, 17, 1, 0xC00E, 0x800E, 0},
      {"Bind at the bound", true, 16, 16, 0x4000, 0, 1},
      {"Unbind past the bound", false, 17, 1, 0xC00E, 0x800E, 1},
  };
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    auto ctx = put.handle.get_ctx();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The served interface first, then interfaces the peer does not have.
      std::vector<tevrpc::TevRpcIfaceDef> defs(c.listed);
      defs[0].id = 1;
      for (std::size_t i = 1; i < c.listed; ++i) defs[i].id = 77;
      const auto hdr = hdr_of(0, kRemote, FakeRouter::kPeerId);
      const auto out = c.bind ? sized(TevRpcMessage::Bind{hdr, {std::move(defs)}})
                              : sized(TevRpcMessage::Unbind{hdr, {std::move(defs)}});
      co_await router.send(out);
      co_await expect_iface_reply(router, c.want_flags, 1, c.want_def_flags);
      for (std::size_t i = 1; i < c.want_answers; ++i) co_await expect_iface_reply(router, 0xC017, 77, 0x8017);
      // Nothing else comes before the answer to a Terminate sent next.
      const auto terminate = sized(TevRpcMessage::Terminate{hdr});
      co_await router.send(terminate);
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m.has_value());
      EXPECT_NE(m->get_if<TevRpcMessage::Terminate>(), nullptr) << m->debug();
      EXPECT_EQ(ctx->bind_contexts().size(), c.want_contexts);
    }
    EXPECT_TRUE(put.unbound.empty());
  });
}

// Callers take turns: the call of a caller that comes after another
// caller's burst is served second, not after the whole burst, and each
// caller's calls are answered in their order.
TEST(PeerServing, EachCallerWaitsForItsTurnNotBehindAnotherCallersBacklog) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    constexpr std::uint32_t kBurst = 20;
    std::vector<TevRpcMessage> msgs;
    for (std::uint32_t i = 0; i < kBurst; ++i) {
      msgs.push_back(sized(TevRpcMessage::Call{hdr_of(0, kRemote, FakeRouter::kPeerId), {i, 1, 1}, "\x90"}));
    }
    msgs.push_back(sized(TevRpcMessage::Call{hdr_of(0, kThird, FakeRouter::kPeerId), {1000, 1, 1}, "\x90"}));
    CO_ASSERT_TRUE(co_await router.send_together(msgs));
    std::uint32_t next_burst_call = 0;
    std::optional<std::size_t> other_at;
    for (std::size_t n = 0; n <= kBurst; ++n) {
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
      if (m->hdr().dst_id == kThird) {
        other_at = n;
      } else {
        EXPECT_EQ(m->get_if<TevRpcMessage::Result>()->msg.call_id, next_burst_call++);
      }
    }
    CO_ASSERT_TRUE(other_at.has_value());
    EXPECT_EQ(*other_at, 1u) << "the other caller's call was answered after " << *other_at << " of the burst";
  });
}

// Sources take turns before callers do: twenty callers of one source, each
// with a call, then a caller of another source, whose call is answered
// second; and a Bind counts a turn for each interface it lists, so that the
// other source's calls go in between the Binds of a caller that floods them.
TEST(PeerServing, CallersTakeTurnsBySourceAndABindTakesATurnPerInterface) {
  constexpr std::uint32_t kOther = 0x00010100;
  const auto prepare = [](PeerUnderTest& put) {
    put.peer.set_caller_sources(
        [](std::uint32_t caller) { return base::Source::parse(caller == kOther ? "192.0.2.2" : "192.0.2.1"); });
  };
  run_admitted(prepare, [&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    {
      std::vector<TevRpcMessage> msgs;
      for (std::uint32_t i = 0; i < 20; ++i) {
        msgs.push_back(
            sized(TevRpcMessage::Call{hdr_of(0, kRemote + 0x10 + i, FakeRouter::kPeerId), {i, 1, 1}, "\x90"}));
      }
      msgs.push_back(sized(TevRpcMessage::Call{hdr_of(0, kOther, FakeRouter::kPeerId), {1000, 1, 1}, "\x90"}));
      CO_ASSERT_TRUE(co_await router.send_together(msgs));
      std::optional<std::size_t> other_at;
      for (std::size_t n = 0; n < msgs.size(); ++n) {
        auto m = co_await router.receive();
        CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
        if (m->hdr().dst_id == kOther) other_at = n;
      }
      CO_ASSERT_TRUE(other_at.has_value());
      EXPECT_EQ(*other_at, 1u) << "the other source's call was answered after " << *other_at << " others";
    }
    {
      // Two Binds of 4 interfaces (of which the peer has none), then 6 calls of the other source.
      std::vector<TevRpcMessage> msgs;
      for (int b = 0; b < 2; ++b) {
        msgs.push_back(sized(TevRpcMessage::Bind{hdr_of(0, kRemote, FakeRouter::kPeerId),
                                                 {std::vector<tevrpc::TevRpcIfaceDef>(4, {77, 0, {}, {}})}}));
      }
      for (std::uint32_t i = 0; i < 6; ++i) {
        msgs.push_back(sized(TevRpcMessage::Call{hdr_of(0, kOther, FakeRouter::kPeerId), {i, 1, 1}, "\x90"}));
      }
      CO_ASSERT_TRUE(co_await router.send_together(msgs));
      std::string order;  // b: an answer to a Bind's interface, c: a call's
      for (std::size_t n = 0; n < 14; ++n) {
        auto m = co_await router.receive();
        CO_ASSERT_TRUE(m.has_value());
        order += m->get_if<TevRpcMessage::Bind>() != nullptr ? 'b' : 'c';
      }
      // Each source's turn: one call, or what a turn's worth adds up to for a Bind.
      EXPECT_EQ(order.find("bbbbbbbb"), std::string::npos) << order;
      EXPECT_LT(order.find('c'), order.find("bbbb", order.find("bbbb") + 4)) << order;
    }
  });
}

TEST(PeerServing, CallsAreAnsweredByTheDispatchObject) {
  struct Case {
    std::string_view name;
    std::uint16_t iface, proc;
    std::uint16_t want_flags;
    std::string want_payload;
    int want_local_proc;  // -1: dispatch not called
  };
  const Case cases[] = {
      {"echo", 1, 1, 0x4000, "\x92\x01\x02", 0},
      {"dispatch fails with a code", 1, 2, 0xC01E, "", 1},
      {"dispatch fails otherwise", 1, 3, 0xC001, "", 2},
      {"unknown interface", 9, 1, 0xC017, "", -1},
      {"unknown procedure", 1, 9, 0xC018, "", -1},
      {"interface without dispatch", 2, 1, 0xC001, "", -1},
  };
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    std::uint32_t call_id = 500;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      put.echo->last_proc = 0xFFFF;
      {
        const auto out = sized(TevRpcMessage::Call{hdr_of(0, kRemote, FakeRouter::kPeerId),
                                                     {++call_id, c.iface, c.proc}, "\x92\x01\x02"});
        co_await router.send(out);
      }
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
      const auto* r = m->get_if<TevRpcMessage::Result>();
      EXPECT_EQ(r->hdr.flags, c.want_flags);
      EXPECT_EQ(r->hdr.dst_id, kRemote);
      EXPECT_EQ(r->hdr.size, 24u + c.want_payload.size());
      EXPECT_EQ(r->msg.call_id, call_id);
      EXPECT_EQ(r->msg.iface_id, c.iface);
      EXPECT_EQ(r->msg.proc_id, c.proc);
      EXPECT_EQ(r->raw, c.want_payload);
      if (c.want_local_proc >= 0) {
        EXPECT_EQ(put.echo->last_proc.load(), c.want_local_proc);
        EXPECT_EQ(put.echo->last_caller.load(), kRemote);
      } else {
        EXPECT_EQ(put.echo->last_proc.load(), 0xFFFF);
      }
    }
  });
}

// A dispatch whose calls end only when released.
class HeldDispatch : public tevrpc::TevRpcDispatch {
 public:
  explicit HeldDispatch(any_io_executor ex) : release_(std::make_shared<boost::asio::steady_timer>(ex)) {
    release_->expires_at(boost::asio::steady_timer::time_point::max());
  }
  tevrpc::TevRpcServed dispatch(std::uint32_t, std::uint16_t, std::string args) override {
    return held(release_, std::move(args), &started);
  }
  void release() { release_->cancel(); }
  std::atomic<int> started{0};  // calls whose task has started

 private:
  static awaitable<base::Result<tevrpc::TevRpcCallResultPtr, TevRpcError>> held(
      std::shared_ptr<boost::asio::steady_timer> t, std::string args, std::atomic<int>* started) {
    ++*started;
    co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::make_unique<support::BytesResult>(std::move(args));
  }
  std::shared_ptr<boost::asio::steady_timer> release_;
};

// A flood of calls to a slow procedure: the peer serves a bounded number at
// once and answers the rest Unavailable at once, so it holds no more.
TEST(PeerServing, CallsServedAtOnceAreBounded) {
  peer_test::run_test([&](any_io_executor ex) -> awaitable<void> {
    FakeRouter router(ex);
    auto [peer, handle] = TevRpcPeer::create(router.url(), 2s, false);
    auto held = std::make_shared<HeldDispatch>(ex);
    peer.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"echo", 0}}), held);
    peer.set_max_served(4);
    PeerUnderTest put(std::move(peer), std::move(handle));
    CO_ASSERT_TRUE(co_await admit(ex, router, put));
    constexpr std::uint32_t kCalls = 20;
    for (std::uint32_t i = 0; i < kCalls; ++i) {
      const auto out = sized(TevRpcMessage::Call{hdr_of(0, kRemote, FakeRouter::kPeerId), {i, 1, 1}, "\x90"});
      co_await router.send(out);
    }
    for (std::uint32_t i = 4; i < kCalls; ++i) {
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
      EXPECT_EQ(m->hdr().flags, 0xC021);
      EXPECT_EQ(m->get_if<TevRpcMessage::Result>()->msg.call_id, i);
    }
    EXPECT_EQ(held->started.load(), 4);
    held->release();
    for (int i = 0; i < 4; ++i) {
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
      EXPECT_EQ(m->hdr().flags, 0x4000);
    }
  });
}

// A dispatch that holds the calls of its procedure 0 until released and
// answers procedure 1 at once (as a handshake is answered).
class HeldOrQuickDispatch : public HeldDispatch {
 public:
  using HeldDispatch::HeldDispatch;
  tevrpc::TevRpcServed dispatch(std::uint32_t caller, std::uint16_t proc, std::string args) override {
    if (proc == 1) return tevrpc::TevRpcServed::encoded(std::move(args));
    return HeldDispatch::dispatch(caller, proc, std::move(args));
  }
};

// What is served at once is shared out by the callers' sources, then by
// caller: past a bound, a caller of a source under its share takes the place
// of a call of the source holding the most (that call runs on, no longer
// counted), and within a source at its share, of its caller holding the
// most; any other is answered Unavailable at once, while a call answered at
// once is served whatever the caller holds.
TEST(PeerServing, WhatIsServedAtOnceIsSharedOutBySourceThenCaller) {
  // Each call is sent once the one before it was answered or started.
  struct Send {
    std::uint32_t caller;
    std::uint16_t proc;  // wire id: 1 held, 2 answered at once
    std::size_t arg_bytes;
    std::uint16_t want_flags;  // 0 when held (no answer until released)
  };
  struct Case {
    std::string_view name;
    tevrpc::TevRpcServedLimits limits;
    std::vector<Send> sends;
  };
  // A and C are callers of one source, B of another.
  constexpr std::uint32_t kA = 0x00010100;
  constexpr std::uint32_t kB = 0x00010200;
  constexpr std::uint32_t kC = 0x00010300;
  const Case cases[] = {
      {"calls: another source takes a place",
       {.calls = 2},
       {{kA, 1, 8, 0}, {kA, 1, 8, 0}, {kB, 1, 8, 0}, {kA, 1, 8, 0xC021}, {kB, 1, 8, 0xC021}, {kA, 2, 8, 0x4000}}},
      {"calls: another caller of the source takes a place",
       {.calls = 2},
       {{kA, 1, 8, 0}, {kA, 1, 8, 0}, {kC, 1, 8, 0}, {kA, 1, 8, 0xC021}, {kC, 2, 8, 0x4000}}},
      // (A's call of 900 bytes runs on uncounted: A is under its share again.)
      {"bytes: another source takes its part",
       {.calls = 100, .bytes = 1000},
       {{kA, 1, 900, 0}, {kB, 1, 200, 0}, {kB, 1, 50, 0xC021}, {kA, 1, 10, 0}, {kA, 2, 500, 0x4000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_test::run_test([&](any_io_executor ex) -> awaitable<void> {
      FakeRouter router(ex);
      auto [peer, handle] = TevRpcPeer::create(router.url(), 2s, false);
      auto held = std::make_shared<HeldOrQuickDispatch>(ex);
      peer.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"held", 0}, {"quick", 1}}), held);
      peer.set_served_limits(c.limits);
      peer.set_caller_sources([](std::uint32_t caller) { return base::Source::keyed(caller == kC ? kA : caller); });
      PeerUnderTest put(std::move(peer), std::move(handle));
      CO_ASSERT_TRUE(co_await admit(ex, router, put));
      int held_calls = 0;
      for (std::uint32_t i = 0; i < c.sends.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& send = c.sends[i];
        const std::string args(send.arg_bytes, 'x');
        // A named message: GCC 12 destroys a temporary inside a co_await twice.
        const auto out =
            sized(TevRpcMessage::Call{hdr_of(0, send.caller, FakeRouter::kPeerId), {i, 1, send.proc}, args});
        co_await router.send(out);
        if (send.want_flags == 0) {
          // Its task started before the next call is sent: places are taken in the order sent.
          ++held_calls;
          boost::asio::steady_timer poll(ex);
          for (int n = 0; held->started.load() < held_calls && n < 500; ++n) {
            poll.expires_after(10ms);
            co_await poll.async_wait(boost::asio::use_awaitable);
          }
          EXPECT_EQ(held->started.load(), held_calls);
          continue;
        }
        auto m = co_await router.receive();
        CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
        EXPECT_EQ(m->hdr().flags, send.want_flags);
        EXPECT_EQ(m->hdr().dst_id, send.caller);
        EXPECT_EQ(m->get_if<TevRpcMessage::Result>()->msg.call_id, i);
      }
      EXPECT_EQ(held->started.load(), held_calls);
      held->release();
      for (int i = 0; i < held_calls; ++i) {
        auto m = co_await router.receive();
        CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
        EXPECT_EQ(m->hdr().flags, 0x4000);
      }
    });
  }
}

// A burst of calls read together, more than may be served at once, each
// answered at once by the dispatch: every call is served (a call's place is
// free again as soon as its answer is queued) and the answers leave in the
// order of the calls.
TEST(PeerServing, ABurstOfQuickCallsIsAnsweredInFullAndInOrder) {
  const auto at_most_four = [](PeerUnderTest& put) { put.peer.set_max_served(4); };
  run_admitted(at_most_four, [&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    constexpr std::uint32_t kCalls = 12;
    std::vector<TevRpcMessage> burst;
    for (std::uint32_t i = 0; i < kCalls; ++i) {
      const std::string args = std::string("\x91") + static_cast<char>(i);
      burst.push_back(sized(TevRpcMessage::Call{hdr_of(0, kRemote, FakeRouter::kPeerId), {100 + i, 1, 1}, args}));
    }
    CO_ASSERT_TRUE(co_await router.send_together(burst));
    for (std::uint32_t i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
      const auto* r = m->get_if<TevRpcMessage::Result>();
      EXPECT_EQ(r->hdr.flags, 0x4000);
      EXPECT_EQ(r->msg.call_id, 100 + i);
      EXPECT_EQ(r->raw, std::string("\x91") + static_cast<char>(i));
    }
  });
}

// What the requests of one read make the peer send leaves in the order the
// requests were served: the answer to a Bind between two Calls goes between
// their answers, although the Calls' answers leave in one queueing.
TEST(PeerServing, TheAnswersOfOneReadLeaveInTheOrderTheRequestsWereServed) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    tevrpc::TevRpcIfaceDef echo;
    echo.id = 1;
    echo.procs.resize(1);
    std::vector<TevRpcMessage> burst;
    const auto call = [](std::uint32_t id) {
      return sized(TevRpcMessage::Call{hdr_of(0, kRemote, FakeRouter::kPeerId), {id, 1, 1}, "\x90"});
    };
    burst.push_back(call(100));
    burst.push_back(call(101));
    burst.push_back(sized(TevRpcMessage::Bind{hdr_of(0, kRemote, FakeRouter::kPeerId), {std::vector{echo}}}));
    burst.push_back(call(102));
    CO_ASSERT_TRUE(co_await router.send_together(burst));
    for (const std::uint32_t id : {100u, 101u}) {
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Result>());
      EXPECT_EQ(m->get_if<TevRpcMessage::Result>()->msg.call_id, id);
    }
    co_await expect_iface_reply(router, 0x4000, 1, 0);
    auto last = co_await router.receive();
    CO_ASSERT_TRUE(last && last->get_if<TevRpcMessage::Result>());
    EXPECT_EQ(last->get_if<TevRpcMessage::Result>()->msg.call_id, 102u);
    EXPECT_EQ(put.handle.get_ctx()->bind_contexts().size(), 1u);
  });
}

TEST(PeerServing, HttpRequests) {
  struct Case {
    std::string_view name;
    std::optional<bool> handler_ok;  // nullopt: no handler installed
    std::uint16_t want_flags;
    std::string want_body;
  };
  const Case cases[] = {
      {"no handler", std::nullopt, 0x4200, "HTTP/1.1 501 Not Implemented\r\n\r\n"},
      {"handler answers", true, 0x4200, "HTTP/1.1 200 OK\r\n\r\nGET /x"},
      {"handler fails", false, 0xC200, "HTTP/1.1 500 Internal Server Error\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto install_handler = [&](PeerUnderTest& put) {
      if (!c.handler_ok) return;
      const bool ok = *c.handler_ok;
      put.peer.set_http_handler(
          [ok](std::uint32_t, std::string req) -> awaitable<base::Result<std::string, TevRpcError>> {
            if (!ok) co_return base::Unexpected(TevRpcError::internal("handler failed"));
            co_return "HTTP/1.1 200 OK\r\n\r\n" + req;
          });
    };
    run_admitted(install_handler, [&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
      const auto request = sized(TevRpcMessage::Http{hdr_of(0x0200, kRemote, FakeRouter::kPeerId), {42}, "GET /x"});
      co_await router.send(request);
      auto m = co_await router.receive();
      CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Http>());
      const auto* h = m->get_if<TevRpcMessage::Http>();
      EXPECT_EQ(h->hdr.flags, c.want_flags);
      EXPECT_EQ(h->hdr.dst_id, kRemote);
      EXPECT_EQ(h->msg.call_id, 42u);
      EXPECT_EQ(h->raw, c.want_body);
    });
  }
}

TEST(PeerServing, UnexpectedMessagesAreDroppedAndTerminateIsAnswered) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    // None of these is answered; the loop goes on.
    {
      const auto out = sized(TevRpcMessage::Handshake{hdr_of(0x4000, FakeRouter::kRouterId, FakeRouter::kPeerId), {}});
      co_await router.send(out);
    }
    {
      const auto out = sized(TevRpcMessage::Call{hdr_of(0x4000, kRemote, FakeRouter::kPeerId), {1, 1, 1}, ""});
      co_await router.send(out);
    }
    {
      const auto out = sized(TevRpcMessage::Result{hdr_of(0, kRemote, FakeRouter::kPeerId), {1, 1, 1}, ""});
      co_await router.send(out);
    }
    {
      const auto out = sized(TevRpcMessage::Identity{hdr_of(0x4000, FakeRouter::kRouterId, FakeRouter::kPeerId),
                                                       {tevrpc::TevRpcIdentityType::Upn, 0, "nobody"}});
      co_await router.send(out);
    }
    {
      const auto out = sized(TevRpcMessage::Terminate{hdr_of(0, kRemote, FakeRouter::kPeerId)});
      co_await router.send(out);
    }
    auto m = co_await router.receive();
    CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Terminate>());
    EXPECT_EQ(m->hdr().size, 16u);
    EXPECT_EQ(m->hdr().flags, 0x4000);
    EXPECT_EQ(m->hdr().dst_id, kRemote);
    EXPECT_EQ(put.handle.get_ctx()->state(), tevrpc::TevRpcPeerState::ACTIVE);
  });
}

TEST(PeerExit, SendsTerminateOnceAndTheAnswerSetsTheState) {
  run_admitted([&](any_io_executor ex, FakeRouter& router, PeerUnderTest& put) -> awaitable<void> {
    CO_ASSERT_OK(co_await put.handle.exit());
    auto m = co_await router.receive();
    CO_ASSERT_TRUE(m && m->get_if<TevRpcMessage::Terminate>());
    EXPECT_EQ(m->hdr().flags, 0);
    EXPECT_EQ(m->hdr().src_id, FakeRouter::kPeerId);
    EXPECT_EQ(m->hdr().dst_id, FakeRouter::kRouterId);
    auto second = co_await put.handle.exit();
    EXPECT_FALSE(second.has_value());
    {
      const auto out = sized(TevRpcMessage::Terminate{hdr_of(0x4000, FakeRouter::kRouterId, FakeRouter::kPeerId)});
      co_await router.send(out);
    }
    router.close_connection();
    // The loop ends with the connection; wait for it, bounded.
    auto ctx = put.handle.get_ctx();
    EXPECT_TRUE(co_await peer_test::wait_until([&] { return !ctx->connected(); }));
    EXPECT_EQ(ctx->state(), tevrpc::TevRpcPeerState::TERMINATE);
  });
}

TEST(PeerExit, BeforeRunSendsNothingAndSucceeds) {
  peer_test::run_test([&](any_io_executor) -> awaitable<void> {
    auto [peer, handle] = TevRpcPeer::create("tcp://127.0.0.1:1", kShort, false);
    auto copy = handle;
    CO_ASSERT_OK(co_await copy.exit());
    EXPECT_EQ(handle.get_ctx(), nullptr);
  });
}

}  // namespace
