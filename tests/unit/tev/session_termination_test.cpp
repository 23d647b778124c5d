/*
 * Checks how a session's two peers are told that it ended, once through KivClient calls and once
 * through HTTP requests, with real peers joined to a test router. Each router test runs one
 * coroutine: it joins a calling peer through join_as_server and the called peers through join,
 * passes their ids in SessionParties to the function under test, and has every peer leave. What
 * the called peers received sits behind shared pointers in PeerSeen, so the assertions can read it
 * after run_test returns, when the handles are already gone.
 */
#include "tev/session_termination.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/async_harness.hpp"
#include "support/log_capture.hpp"
#include "support/peer_echo.hpp"
#include "support/test_router.hpp"

namespace kiv_server::tev {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

tevrpc::TevRpcIfaceDesc kiv_client_desc() { return {"KivClient", {{"SessionInitiate", 0}, {"SessionTerminate", 1}}}; }

// A peer's KivClient interface: records SessionTerminate arguments; answers
// [0], or fails when `fail` is set.
class KivClientStandIn : public tevrpc::TevRpcDispatch {
 public:
  explicit KivClientStandIn(bool fail) : fail_(fail) {}
  tevrpc::TevRpcServed dispatch(std::uint32_t, std::uint16_t proc, std::string args) override {
    {
      // The call is recorded before fail_ is looked at, so a call that is answered with an error
      // still counts. The "call failed" case relies on this with its one expected client call.
      std::lock_guard lock(mutex);
      calls.push_back({proc, args});
    }
    if (fail_) return base::Unexpected(tevrpc::TevRpcError::tevrpc_failure(tevrpc::TevRpcErrorCode::NotFound));
    // The s suffix matters: the answer holds zero bytes, and a std::string built from a plain
    // literal would end at the first one.
    return std::make_unique<support::BytesResult>("\x91\xd2\0\0\0\0"s);
  }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<std::pair<std::uint16_t, std::string>> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, std::string>> calls;  // guarded by mutex

 private:
  bool fail_;
};

// How a test peer behaves.
struct PeerKind {
  // When false, join skips the registration but still creates the recorder, so a test can read
  // zero calls from it.
  bool kiv_client = true;      // serves KivClient (else a bind to it fails)
  bool call_fails = false;     // its SessionTerminate fails
  // The handler sleeps 8s before answering, longer than the 7s within which the silent-peer test
  // expects the sender to have given up.
  bool http_silent = false;    // never answers HTTP requests in time
};

// What a test reads of a peer once its io_context is gone.
struct PeerSeen {
  std::shared_ptr<KivClientStandIn> kiv_client;
  std::shared_ptr<std::vector<std::string>> http_requests = std::make_shared<std::vector<std::string>>();
  // Stays 0 until join has seen run succeed.
  std::uint32_t tev_id = 0;
};

// The handle stays inside the test's coroutine: it owns the peer's socket and
// timers, which must go before the io_context they run on.
struct TerminationPeer {
  tevrpc::TevRpcPeerHandle handle;
  PeerSeen seen;
};

// Gives nullopt when the peer cannot connect. The url is held by reference across suspension
// points, so it must live until the awaited call is done.
boost::asio::awaitable<std::optional<TerminationPeer>> join(const std::string& url, PeerKind kind,
                                                     boost::asio::any_io_executor ex) {
  auto [peer, handle] = tevrpc::TevRpcPeer::create(url, 5s, false);
  TerminationPeer out{handle, {std::make_shared<KivClientStandIn>(kind.call_fails)}};
  // Interfaces and the HTTP handler are set before run, because run is called on the moved peer;
  // from then on the connection is reached through handle.
  if (kind.kiv_client) peer.register_iface(kiv_client_desc(), out.seen.kiv_client);
  // The handler gets its own shared pointer to the list, since out is local to this coroutine and
  // is moved to the caller while the peer goes on receiving requests.
  auto requests = out.seen.http_requests;
  peer.set_http_handler([requests, silent = kind.http_silent](std::uint32_t, std::string request)
                            -> boost::asio::awaitable<base::Result<std::string, tevrpc::TevRpcError>> {
    // Recorded ahead of the sleep, so the request of a silent peer is kept as well.
    requests->push_back(request);
    if (silent) co_await support::sleep_for(8s);
    co_return "HTTP/1.1 404 Not Found\r\n\r\n"s;
  });
  auto running = std::move(peer).run(ex);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::nullopt;
  out.seen.tev_id = handle.get_ctx()->tev_id();
  co_return out;
}

// The server's side: a peer that registers KivClient only to call it.
boost::asio::awaitable<std::optional<PeerLink>> join_as_server(const std::string& url,
                                                               boost::asio::any_io_executor ex) {
  auto [peer, handle] = tevrpc::TevRpcPeer::create(url, 5s, false);
  // Without a dispatcher the registration offers nothing to others; its result is what PeerLink
  // needs for making calls.
  PeerLink link{handle, peer.register_iface(kiv_client_desc())};
  auto running = std::move(peer).run(ex);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::nullopt;
  co_return link;
}

// Leaves the router and waits until the connection has ended, so that nothing
// of the peer is left for the runtime's teardown.
boost::asio::awaitable<void> leave(const tevrpc::TevRpcPeerHandle& handle) {
  (void)co_await handle.exit();
  auto ctx = handle.get_ctx();
  // A connection still up after 5s is not reported as a failure; the wait is simply abandoned.
  if (ctx) (void)co_await support::wait_until([&] { return !ctx->connected(); }, 5s);
}

// The parse result is dereferenced unchecked during static initialisation, so the literal has to
// remain a valid UUID.
const model::Uuid kSessionId = *model::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");

TEST(SessionTermination, TerminateRequestBytes) {
  EXPECT_EQ(terminate_request_text(kSessionId),
            "POST /orvo/zem/peer/terminate HTTP/1.1\r\n"
            "Kiv-Session-Id : 00112233-4455-6677-8899-aabbccddeeff\r\n"
            "Kiv-Version : 2\r\n"
            "\r\n");
}

class TerminationThroughRouter : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test tries to join a router that is
  // not up.
  void SetUp() override { ASSERT_TRUE(router_.ready()) << "the test router did not start"; }
  support::TestRouter router_{"tcp"};
};

// Codes of the KivClient path per target and peer behaviour.
TEST_F(TerminationThroughRouter, KivClientCodes) {
  struct Case {
    std::string_view name;
    PeerKind client;
    PeerKind server;
    TerminateTarget target;
    std::int32_t want;
    // Calls the recorder must have seen: 0 where the bind fails, since nothing is registered to
    // receive one, and 1 where the call arrives but fails.
    std::size_t client_calls;
    std::size_t server_calls;
  };
  // The last two rows fix which result wins for Both. A failed bind at the server hides the
  // client's failed call, yet the client is still called once; with the server told, the client's
  // failure is what comes back.
  const Case cases[] = {
      {"no peer", {}, {}, TerminateTarget::NoPeer, kPeerTold, 0, 0},
      {"server told", {}, {}, TerminateTarget::Server, kPeerTold, 0, 1},
      {"client told", {}, {}, TerminateTarget::Client, kPeerTold, 1, 0},
      {"both told", {}, {}, TerminateTarget::Both, kPeerTold, 1, 1},
      {"bind refused", {}, {.kiv_client = false}, TerminateTarget::Server, kPeerBindFailed, 0, 0},
      {"call failed", {.call_fails = true}, {}, TerminateTarget::Client, kTerminateCallFailed, 1, 0},
      {"both: server 10 over client 1", {.call_fails = true}, {.kiv_client = false}, TerminateTarget::Both,
       kPeerBindFailed, 1, 0},
      {"both: server 0, client 1", {.call_fails = true}, {}, TerminateTarget::Both, kTerminateCallFailed, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    std::optional<std::int32_t> code;
    std::optional<PeerSeen> client, server;
    support::run_test(
        [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
          auto link = co_await join_as_server(router_.url(), ex);
          auto client_peer = co_await join(router_.url(), c.client, ex);
          auto server_peer = co_await join(router_.url(), c.server, ex);
          if (!link || !client_peer || !server_peer) {
            // ASSERT macros use a plain return, which a coroutine does not allow, so the failure
            // is added by hand. The optionals then stay empty and the ASSERT_TRUE after run_test
            // ends the test.
            ADD_FAILURE() << "the peers could not join";
            co_return;
          }
          client = client_peer->seen;
          server = server_peer->seen;
          SessionParties session{kSessionId, 0x00112233, client->tev_id, server->tev_id};
          code = co_await tell_peers_by_rpc(*link, session, c.target);
          // All cases share the fixture's one router, so the peers of this case leave before the
          // next case joins its own.
          co_await leave(link->handle);
          co_await leave(client_peer->handle);
          co_await leave(server_peer->handle);
        },
        30s);
    ASSERT_TRUE(code && client && server);
    EXPECT_EQ(*code, c.want);
    // The argument carries the session number 0x00112233 high byte first, as 00 11 22 33; four
    // different bytes would reveal a wrong order. The first member, 1, is SessionTerminate's
    // number in kiv_client_desc.
    const std::pair<std::uint16_t, std::string> expected{1, "\x92\xce\x00\x11\x22\x33\xd2\0\0\0\0"s};
    auto client_calls = client->kiv_client->recorded();
    auto server_calls = server->kiv_client->recorded();
    ASSERT_EQ(client_calls.size(), c.client_calls);
    ASSERT_EQ(server_calls.size(), c.server_calls);
    for (const auto& call : client_calls) EXPECT_EQ(call, expected);
    for (const auto& call : server_calls) EXPECT_EQ(call, expected);
    // In both rows with this result the server is the peer without KivClient, so the log line must
    // name the server's id.
    if (c.want == kPeerBindFailed) {
      EXPECT_EQ(logs.lines_with("error while sending request to " + std::to_string(server->tev_id) + " : ").size(),
                1u);
    }
    if (c.want == kTerminateCallFailed) {
      EXPECT_EQ(logs.lines_with("error while sending sessionterminate call request to " +
                                std::to_string(client->tev_id) + " : ")
                    .size(),
                1u);
    }
  }
}

TEST_F(TerminationThroughRouter, HttpTerminateRequest) {
  support::LogCapture logs;
  std::optional<bool> server_only, both, none;
  std::optional<PeerSeen> client, server;
  support::run_test(
      [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
        auto link = co_await join_as_server(router_.url(), ex);
        auto client_peer = co_await join(router_.url(), {}, ex);
        auto server_peer = co_await join(router_.url(), {}, ex);
        if (!link || !client_peer || !server_peer) {
          ADD_FAILURE() << "the peers could not join";
          co_return;
        }
        client = client_peer->seen;
        server = server_peer->seen;
        SessionParties session{kSessionId, 0x00112233, client->tev_id, server->tev_id};
        server_only = co_await tell_peers_by_http(*link, session, TerminateTarget::Server);
        // With no peer to tell, nothing is sent and the result is still success.
        none = co_await tell_peers_by_http(*link, session, TerminateTarget::NoPeer);
        both = co_await tell_peers_by_http(*link, session, TerminateTarget::Both);
        co_await leave(link->handle);
        co_await leave(client_peer->handle);
        co_await leave(server_peer->handle);
      },
      30s);
  ASSERT_TRUE(server_only && both && none && client && server);
  // A 404 answer is an answer: success.
  EXPECT_TRUE(*server_only);
  EXPECT_TRUE(*none);
  EXPECT_TRUE(*both);
  const auto text = terminate_request_text(kSessionId);
  EXPECT_EQ(*server->http_requests, (std::vector<std::string>{text, text}));
  EXPECT_EQ(*client->http_requests, (std::vector<std::string>{text}));
  // Three sends are logged: one for Server, none for NoPeer, two for Both. The substr drops the
  // closing "\r\n\r\n", so the compared text ends at "Kiv-Version : 2".
  EXPECT_EQ(logs.lines_with("Sending http request to peer: " + text.substr(0, text.size() - 4)).size(), 3u);
}

TEST_F(TerminationThroughRouter, HttpTerminateToSilentOrGonePeerFails) {
  support::LogCapture logs;
  std::optional<bool> silent, gone;
  support::run_test(
      [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
        auto link = co_await join_as_server(router_.url(), ex);
        auto client = co_await join(router_.url(), {.http_silent = true}, ex);
        if (!link || !client) {
          ADD_FAILURE() << "the peers could not join";
          co_return;
        }
        // The server's id is a fixed number and not taken from a joined peer; the test relies on
        // the router having no peer under it.
        SessionParties session{kSessionId, 0x00112233, client->seen.tev_id, 0x7FFF0001};
        const auto started = std::chrono::steady_clock::now();
        silent = co_await tell_peers_by_http(*link, session, TerminateTarget::Client);
        // The silent peer would answer after 8s, so returning within 7s shows that the sender
        // stopped waiting by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
        gone = co_await tell_peers_by_http(*link, session, TerminateTarget::Server);
        co_await leave(link->handle);
        co_await leave(client->handle);
      },
      40s);
  ASSERT_TRUE(silent && gone);
  EXPECT_FALSE(*silent);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(logs.lines_with("did not answer the terminate request").size(), 2u);
}

}  // namespace
}  // namespace kiv_server::tev
