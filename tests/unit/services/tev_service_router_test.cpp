// TevService and the SessionTerminate procedure over a real router: the
// server's own peer joins an in-process router as "kiv", test peers join over
// TCP with the peer library, sessions live in the MongoDB stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/token_service.hpp"
#include "http/http_server.hpp"
#include "redis_cache/redis_cache.hpp"
#include "services/service_cell.hpp"
#include "services/tev_service.hpp"
#include "support/async_harness.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/peer_echo.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_keys.hpp"
#include "support/test_runtime.hpp"
#include "tev/kiv_client.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tevrpc/router.hpp"

namespace kiv_server::services {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Kind = TevServiceError::Kind;

// A peer's KivClient interface: records the SessionTerminate calls it gets.
class KivClientRecorder : public tevrpc::TevRpcDispatch {
 public:
  // Notes the procedure number and the raw arguments, then gives the same reply to every call. The
  // lock covers only the list, which the test thread reads through calls().
  tevrpc::TevRpcServed dispatch(std::uint32_t, std::uint16_t proc, std::string args) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({proc, args});
    }
    // The s suffix keeps the zero bytes: as a plain C string the reply would end at the first of
    // them.
    return std::make_unique<support::BytesResult>("\x91\xd2\0\0\0\0"s);
  }
  std::vector<std::pair<std::uint16_t, std::string>> calls() {
    // The copy is made under the lock, so a test can compare it while the peer goes on serving.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, std::string>> calls_;  // guarded by mutex_
};

// What a test knows of a joined peer. The recorder and the HTTP list are held by shared pointers
// because the peer's handlers keep using the same objects after this struct has been moved into
// peers_.
struct Peer {
  tevrpc::TevRpcPeerHandle handle;
  std::shared_ptr<KivClientRecorder> kiv_client = std::make_shared<KivClientRecorder>();
  std::shared_ptr<std::vector<std::string>> http = std::make_shared<std::vector<std::string>>();
  // The number that registering the KivServer interface gave on this peer; call_session_terminate
  // needs it to bind to the server.
  std::uint16_t kiv_server_iface = 0;
  // The tev id, known only once the peer is connected.
  std::uint32_t id = 0;
};

// Encodes the arguments (number, 0). The same bytes serve as the request to the server and as the
// expected value of what a peer's recorder has seen.
std::string terminate_args(std::uint32_t number) {
  std::string out;
  tev::kiv_client::encode_session_terminate_args({number, 0}, out);
  return out;
}

// Sets up a router, the server's own peer and a TevService on top of it; test peers come in later
// through join. Calls go both ways: the tests act through service_ or through a peer's handle,
// then look at the recorders, the answers and the stored session records.
class TevServiceThroughRouter : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    RepositoriesTest::SetUp();
    tevrpc::RouterOptions options;
    options.cache_pool = runtime_.pool();
    options.reserved_names = {"kiv"};
    auto [router, stop] = tevrpc::TevRpcRouter::create(1, redis_cache::RedisCache::new_memory(),
                                                       "tcp://127.0.0.1:" + std::to_string(port_), std::nullopt,
                                                       options);
    // The connector is taken here because the router itself is moved into spawn two statements
    // later.
    router::ServerLink link([connector = router.in_process_connector()] { return connector.connect(); });
    stop_.emplace(std::move(stop));
    auto spawned = tevrpc::TevRpcRouter::spawn(std::move(router), runtime_.executor());
    ASSERT_TRUE(spawned) << spawned.error().display();
    stopped_.emplace(std::move(spawned).value());

    config::Config config;
    // Ended sessions have to stay in the database: record_closed looks for the end_timestamp of
    // their records.
    config.audit_trails = true;
    config.api_key = "test-api-key";
    auto context = support::make_server_context(repos_, config, runtime_.pool());
    // make_dispatch is virtual and is called from SetUp, not from a constructor, so a derived
    // fixture's version is the one that runs.
    auto server = tev::TevServer::create(context, make_dispatch(context), std::move(link));
    ASSERT_TRUE(server) << server.error();
    // Registered before start, so the server is stopped even when one of the assertions below
    // leaves SetUp early. It also comes before the hooks that join adds; the leaving order given
    // at TearDown rests on the last hook running first.
    runtime_.on_stop([server = server->clone()]() mutable { server.stop(); });
    auto started = server->start(runtime_.executor());
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*server));
    service_.tev_server = server_->clone();
  }

  // The REST side as the server's peer sees it: here a dispatch that answers
  // with the target and the sender it was given.
  virtual tev::HttpDispatch make_dispatch(const ServerContext&) {
    return [](tev::HttpRequest r) -> net::awaitable<std::optional<tev::HttpResponse>> {
      // A source id of 0 gives an empty X-Src, so a request without a known sender can be told
      // from one with a sender.
      co_return tev::HttpResponse{200, {{"X-Src", r.source_tev_id ? std::to_string(r.source_tev_id) : ""}}, r.target};
    };
  }

  // The peers leave, the server's peer leaves, then the runtime ends; the
  // database is reset after that.
  void TearDown() override {
    runtime_.stop();
    RepositoriesTest::TearDown();
  }

  // A stop hook: the peer of `handle` leaves and is gone from the router (bounded).
  static std::function<void()> leave(support::TestRuntime& runtime, tevrpc::TevRpcPeerHandle handle) {
    return [&runtime, handle] {
      // The handle is passed as a parameter, which is copied into the coroutine's frame and does
      // not depend on the closure object.
      auto bye = [](tevrpc::TevRpcPeerHandle h) -> net::awaitable<void> {
        auto exit = h.exit();
        (void)co_await std::move(exit);
        auto ctx = h.get_ctx();
        // Asking to exit is not enough: the hook also waits until the connection is down, so that
        // the next hook finds this peer gone. The wait of 5 s stays within the 10 s given to the
        // whole run.
        if (ctx) (void)co_await support::wait_until([&] { return !ctx->connected(); }, 5s);
      };
      runtime.run(bye(handle), 10s);
    };
  }

  // A peer on the peer library that serves KivClient and answers HTTP with
  // 404, identified as `name`.
  Peer& join(const std::string& name) {
    auto [peer, handle] = tevrpc::TevRpcPeer::create("tcp://127.0.0.1:" + std::to_string(port_), 5s, false);
    Peer out{handle};
    // KivClient is registered with an object that serves it, while KivServer below has none: this
    // peer only calls that interface and needs its number for binding.
    peer.register_iface(tev::kiv_client::iface_desc(), out.kiv_client);
    out.kiv_server_iface = peer.register_iface(tev::kiv_server_iface::iface_desc());
    // The lambda holds the shared list itself, so the requests it adds are seen through Peer::http
    // after out has been moved.
    peer.set_http_handler([http = out.http](std::uint32_t, std::string request)
                              -> net::awaitable<base::Result<std::string, tevrpc::TevRpcError>> {
      http->push_back(request);
      co_return "HTTP/1.1 404 Not Found\r\n\r\n"s;
    });
    // Starts the peer, then gives it its name; identifying needs the running connection, so a
    // failed run ends the task with false. The peer and the handle are parameters because they
    // must live in the coroutine's frame.
    auto task = [](tevrpc::TevRpcPeer p, tevrpc::TevRpcPeerHandle h, net::any_io_executor ex,
                   std::string n) -> net::awaitable<bool> {
      auto run = std::move(p).run(ex);
      if (!co_await std::move(run)) co_return false;
      auto named = h.identify_async(n, tevrpc::TevRpcIdentityType::Upn, 5s);
      co_return (co_await std::move(named)).has_value();
    };
    // The test thread blocks on the future, so the coroutine must be driven by the threads of
    // runtime_. The same holds for the calls further down.
    auto joined = net::co_spawn(ioc_, task(std::move(peer), handle, ioc_.get_executor(), name), net::use_future);
    EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(joined.get());
    // Read only now, since the id belongs to the connection made above.
    out.id = handle.get_ctx()->tev_id();
    runtime_.on_stop(leave(runtime_, handle));
    peers_.push_back(std::move(out));
    return peers_.back();
  }

  // Peer `p` calls KivServer SessionTerminate(number, 0) on "kiv"; the result code.
  std::optional<std::int32_t> call_session_terminate(const Peer& p, std::uint32_t number) {
    // Goes through the steps a real caller needs: resolve the name, bind the interface, call,
    // decode. A failure in any of them gives nullopt, which cannot be mistaken for a result code
    // such as 0 or 1.
    auto task = [](tevrpc::TevRpcPeerHandle h, std::uint16_t iface, std::string args)
        -> net::awaitable<std::optional<std::int32_t>> {
      auto resolving = h.resolve_async("kiv", 5s);
      auto kiv = co_await std::move(resolving);
      if (!kiv) co_return std::nullopt;
      auto binding = h.bind_async(*kiv, iface, 5s);
      auto bound = co_await std::move(binding);
      if (!bound) co_return std::nullopt;
      auto calling = h.call_async(*bound, tev::kiv_server_iface::kSessionTerminate, std::move(args));
      auto result = co_await std::move(calling);
      if (!result) co_return std::nullopt;
      // The answer of the KivServer procedure is read with the KivClient decoder, so the two
      // results must keep the same layout.
      auto decoded = tev::kiv_client::decode_session_terminate_result(*result);
      if (!decoded) co_return std::nullopt;
      co_return decoded->code;
    };
    auto done = net::co_spawn(ioc_, task(p.handle, p.kiv_server_iface, terminate_args(number)), net::use_future);
    // The call itself is given no time limit, so this wait is what bounds it. 20 s leaves room for
    // the two steps of 5 s before it.
    if (done.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  // Peer `p` sends raw HTTP bytes to "kiv"; the answer bytes.
  std::optional<std::string> call_http(const Peer& p, std::string request) {
    // Gives the payload as it came, whatever its HTTP status. nullopt means that no answer
    // arrived: the name was not resolved, the call failed or the time ran out. The limits of 5 s
    // and 10 s fit into the 20 s below.
    auto task = [](tevrpc::TevRpcPeerHandle h, std::string req) -> net::awaitable<std::optional<std::string>> {
      auto resolving = h.resolve_async("kiv", 5s);
      auto kiv = co_await std::move(resolving);
      if (!kiv) co_return std::nullopt;
      auto sending = h.call_http_async(*kiv, std::move(req), 10s);
      auto answer = co_await std::move(sending);
      if (!answer) co_return std::nullopt;
      co_return answer->payload;
    };
    auto done = net::co_spawn(ioc_, task(p.handle, std::move(request)), net::use_future);
    if (done.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  // Creates the session directly at the server, without a request from either peer. The first peer
  // becomes the client side and the second the server side, which is what TerminateTarget refers
  // to.
  tev::TevSession open(const Peer& client, const Peer& server, std::int32_t version) {
    auto s = server_->create_session(client.id, "client", server.id, "server", version);
    EXPECT_TRUE(s);
    return *s;
  }

  // Searches the dumped text of the session records for the id, then for the field name
  // end_timestamp in the same record. A record that is missing gives false, so a deleted session
  // does not count as closed.
  bool record_closed(const tev::TevSession& s) {
    for (const auto& d : support::dump(*pool_, "session")) {
      if (d.find(s.session_id.to_string()) != std::string::npos) return d.find("end_timestamp") != std::string::npos;
    }
    return false;
  }

  // The router's port, held from before it listens until it is gone.
  support::PortReservation reserved_;
  // Read from reserved_, which therefore has to be declared before it.
  const std::uint16_t port_ = reserved_.port();
  // Declared before what runs on it: goes after it.
  support::TestRuntime runtime_;
  // A reference into runtime_, so it must stay below it.
  net::io_context& ioc_ = runtime_.context();
  std::optional<tevrpc::RouterStopSender> stop_;
  std::optional<tevrpc::RouterStopFuture> stopped_;
  std::optional<tev::TevServer> server_;
  TevService service_;
  std::deque<Peer> peers_;  // references to its elements stay valid
};

// Both peers are told once, and the stored record is closed as well. After that the id is unknown:
// a second attempt is an error and sends nothing, which the unchanged count of 1 shows.
TEST_F(TevServiceThroughRouter, KivClientTerminationEndsFirstThenTellsBothPeers) {
  auto& a = join("peer-a");
  auto& b = join("peer-b");
  auto s = open(a, b, 1);
  EXPECT_EQ(service_.find_session(s.session_number), s);
  EXPECT_EQ(service_.find_session_by_id(s.session_id), s);

  ASSERT_TRUE(service_.terminate_session_sync(s.session_id, TerminateTarget::Both));
  EXPECT_TRUE(record_closed(s));
  EXPECT_FALSE(service_.find_session_by_id(s.session_id));
  // The expected call: procedure number 1 with the session's number and 0 as arguments.
  const std::pair<std::uint16_t, std::string> told{1, terminate_args(s.session_number)};
  EXPECT_EQ(a.kiv_client->calls(), (std::vector{told}));
  EXPECT_EQ(b.kiv_client->calls(), (std::vector{told}));

  auto again = service_.terminate_session_sync(s.session_id, TerminateTarget::Both);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::SessionNotFound);
  EXPECT_EQ(a.kiv_client->calls().size(), 1u);
}

TEST_F(TevServiceThroughRouter, AnEndedSessionIsReportedEvenWhenNoPeerCanBeTold) {
  auto& a = join("peer-a");
  // No peer here has the id 0x7FFF0001, so telling the server side must fail.
  auto s = server_->create_session(a.id, "client", 0x7FFF0001, "gone", 1);
  ASSERT_TRUE(s);
  support::LogCapture logs;
  // Success means that the session has ended; the peer that could not be told appears only in the
  // log.
  ASSERT_TRUE(service_.terminate_session_sync(s->session_id, TerminateTarget::Server));
  EXPECT_TRUE(record_closed(*s));
  EXPECT_EQ(logs.lines_with("error while sending request to " + std::to_string(0x7FFF0001) + " : ").size(), 1u);

  // The same over HTTP termination, where the failure is logged with a different text.
  auto h = server_->create_session(a.id, "client", 0x7FFF0001, "gone", 2);
  ASSERT_TRUE(h);
  ASSERT_TRUE(service_.terminate_session_by_http_sync(h->session_id, TerminateTarget::Server));
  EXPECT_TRUE(record_closed(*h));
  EXPECT_EQ(logs.lines_with("did not answer the terminate request").size(), 1u);
}

TEST_F(TevServiceThroughRouter, HttpTerminationSendsTheTerminateRequest) {
  auto& a = join("peer-a");
  auto& b = join("peer-b");
  auto s = open(a, b, 2);
  ASSERT_TRUE(service_.terminate_session_by_http_sync(s.session_id, TerminateTarget::Server));
  EXPECT_TRUE(record_closed(s));
  // The target is Server, so only b gets the request and a's list stays empty.
  EXPECT_EQ(*b.http, (std::vector{tev::terminate_request_text(s.session_id)}));
  EXPECT_TRUE(a.http->empty());

  auto quiet = open(a, b, 2);
  // NoPeer closes the record without sending anything: b still has only the request of the first
  // session.
  ASSERT_TRUE(service_.terminate_session_by_http_sync(quiet.session_id, TerminateTarget::NoPeer));
  EXPECT_TRUE(record_closed(quiet));
  EXPECT_EQ(b.http->size(), 1u);
}

// Unlike the sync form, which reports success once the session has ended, this one hands back how
// telling the peers went.
TEST_F(TevServiceThroughRouter, AsyncTerminationGivesTheTerminationCode) {
  auto& a = join("peer-a");
  auto s = server_->create_session(a.id, "client", 0x7FFF0001, "gone", 1);
  ASSERT_TRUE(s);
  auto task = service_.terminate_session(s->session_id, TerminateTarget::Both);
  auto code = support::block_on(ioc_, std::move(task), 20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, tev::kPeerBindFailed);  // the server side's failure wins over the client's success
  // The failure on the server side does not keep the client from being told.
  EXPECT_EQ(a.kiv_client->calls().size(), 1u);
}

TEST_F(TevServiceThroughRouter, ResolvesKivIds) {
  auto& a = join("peer-a");
  auto found = service_.resolve_sync("peer-a", 5s);
  ASSERT_TRUE(found) << found.error().debug();
  // The name given in join leads to the same id as the peer's own connection reports.
  EXPECT_EQ(*found, a.id);
  // No peer has identified itself with this name. The failure comes from the RPC layer and is
  // wrapped as TevRpcError.
  auto missing = service_.resolve_sync("nobody", 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::TevRpcError);
  EXPECT_TRUE(missing.error().debug().starts_with("TevRpcError(TevRpcFailure(")) << missing.error().debug();
}

// Ends sessions from the peers' side, by number. The result is 1 for a peer outside the session
// and 0 otherwise, even when there is nothing to end.
TEST_F(TevServiceThroughRouter, SessionTerminateProcedureServesOnlyTheSessionsPeers) {
  auto& a = join("peer-a");
  auto& b = join("peer-b");
  auto& c = join("peer-c");
  auto s = open(a, b, 1);
  support::LogCapture logs;

  // A peer outside the session is refused and the session stays open.
  EXPECT_EQ(call_session_terminate(c, s.session_number), 1);
  EXPECT_TRUE(service_.find_session_by_id(s.session_id));
  EXPECT_EQ(logs.lines_with("kiv_server::tev::interfaces warning Peer " + std::to_string(c.id) + " may not terminate")
                .size(),
            1u);
  // The initiator ends it: the other peer is told, the initiator is not.
  EXPECT_EQ(call_session_terminate(a, s.session_number), 0);
  EXPECT_FALSE(service_.find_session_by_id(s.session_id));
  EXPECT_TRUE(record_closed(s));
  EXPECT_EQ(b.kiv_client->calls(), (std::vector<std::pair<std::uint16_t, std::string>>{
                                       {1, terminate_args(s.session_number)}}));
  EXPECT_TRUE(a.kiv_client->calls().empty());
  // The asked peer ends another: the initiator is told.
  auto t = open(a, b, 1);
  EXPECT_EQ(call_session_terminate(b, t.session_number), 0);
  // This is the first call a receives: it ended s itself and was not told of it.
  EXPECT_EQ(a.kiv_client->calls().size(), 1u);
  // A number nobody holds.
  EXPECT_EQ(call_session_terminate(a, t.session_number), 0);
  EXPECT_EQ(logs.lines_with("kiv_server::tev::interfaces warning No session found to terminate").size(), 1u);
}

TEST_F(TevServiceThroughRouter, PeersHttpRequestsReachTheDispatchMarkedWithTheSender) {
  auto& a = join("peer-a");
  // The request brings a Tev-Src-Id of its own. The answer must show the real id of a and not 7:
  // the sender is taken from the connection, not from what the peer writes.
  auto answer = call_http(a, "GET /orvo/capabilities?x=1 HTTP/1.1\r\nTev-Src-Id: 7\r\n\r\n");
  ASSERT_TRUE(answer);
  // Header names come out in lower case, and an empty line follows the body.
  EXPECT_EQ(*answer, "HTTP/1.1 200 OK\r\nx-src: " + std::to_string(a.id) + "\r\n\r\n/orvo/capabilities?x=1\r\n\r\n");
  auto bad = call_http(a, "GET /x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(bad);
  // The dispatch would have answered 200 with the target, so a 400 shows that the HTTP/1.0 request
  // never got to it.
  EXPECT_EQ(*bad, "HTTP/1.1 400 Bad Request\r\n\r\n");
}

// End to end: peers on the peer library send HTTP requests to "kiv" over the
// RPC network and the server's REST handling answers them.
class PeerRequestsThroughRest : public TevServiceThroughRouter {
 protected:
  // Called from the base's SetUp, before the server's peer exists. That is why the stop hook below
  // is registered ahead of the server's own and runs after it.
  tev::HttpDispatch make_dispatch(const ServerContext& context) override {
    auto server = http::HttpServer::create(context);
    EXPECT_TRUE(server) << server.error();
    http_ = std::make_shared<http::HttpServer>(std::move(*server));
    // Its handlers end after the server's peer has left.
    runtime_.on_stop([http = http_] { http->stop(); });
    return http_->peer_dispatch();
  }
  // The base goes first, as it creates server_. Then the process-wide cell is filled with what the
  // REST handlers need: the server and a key pair for tokens.
  void SetUp() override {
    TevServiceThroughRouter::SetUp();
    const auto& key = support::rsa_key(0);
    service_cell().write([&](Services& s) {
      // A failed assertion leaves only the base's SetUp and not this one, so server_ may be empty
      // here.
      if (server_) s.tev_service.tev_server = server_->clone();
      s.token_service.private_key = *auth::parse_private_key_pem(key.pkcs8_pem);
      s.token_service.public_key = *auth::parse_public_key_pem(key.public_pem);
    });
  }
  // The cell outlives the fixture. It is emptied so that no later test in the process finds this
  // server or these keys.
  void TearDown() override {
    service_cell().write([](Services& s) {
      s.tev_service.tev_server.reset();
      s.token_service.private_key = nullptr;
      s.token_service.public_key = nullptr;
    });
    TevServiceThroughRouter::TearDown();
  }

  // Reads the status from its fixed place: "HTTP/1.1 " takes characters 0 to 8, the three digits 9
  // to 11, so 12 characters are the least that will do. "HTTP/1.1 401 Unauthorized" gives 401. A
  // missing, short or different answer gives 0, which matches no expected status.
  static int status_of(const std::optional<std::string>& answer) {
    if (!answer || answer->size() < 12 || answer->rfind("HTTP/1.1 ", 0) != 0) return 0;
    // Throws when the three characters do not begin with a number, which fails the test.
    return std::stoi(answer->substr(9, 3));
  }

  std::shared_ptr<http::HttpServer> http_;
};

TEST_F(PeerRequestsThroughRest, PeersReachOnlyTheRoutesMadeForThem) {
  auto& a = join("peer-a");
  // Administrator routes: the API key is never added for a peer.
  EXPECT_EQ(status_of(call_http(a, "GET /user/ HTTP/1.1\r\n\r\n")), 401);
  EXPECT_EQ(status_of(call_http(a, "GET /session/ HTTP/1.1\r\n\r\n")), 401);
  // The routes a client program calls first.
  auto capabilities = call_http(a, "POST /orvo/capabilities HTTP/1.1\r\nContent-Type: application/json\r\n\r\n"
                                   "{\"kiv_version\":1}\r\n\r\n");
  // The body is sent without a Content-Length and closed by an empty line, and the route still
  // reads it.
  EXPECT_EQ(status_of(capabilities), 200) << capabilities.value_or("");
  auto registered = call_http(a,
                              "POST /orvo/register HTTP/1.1\r\nUser-Agent: test\r\nZem-Machine-Name: m1\r\n"
                              "Zem-Machine-Unique-Id: mu-1\r\nZem-Client-Unique-Id: cu-1\r\nKiv-Version: 2\r\n\r\n");
  EXPECT_EQ(status_of(registered), 200) << registered.value_or("");
  ASSERT_TRUE(registered);
  // The leading line break makes sure that kiv-id starts a header line and is not just part of
  // another value.
  EXPECT_NE(registered->find("\r\nkiv-id: "), std::string::npos) << *registered;
  // A public route answers.
  auto health = call_http(a, "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(health), 200);
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->ends_with("\r\n\r\n"));
  // What cannot be parsed never reaches the routes.
  EXPECT_EQ(call_http(a, "GET\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\n\r\n");
}

}  // namespace
}  // namespace kiv_server::services
