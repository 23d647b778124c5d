// The session routes end to end: a router in the process, the server's own
// peer joined to it through the in-process link and answering HTTP requests
// from peers with the REST routes, and two real peers that open, complete and
// end a session by sending HTTP requests over the RPC network.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "auth/token_service.hpp"
#include "http/controllers/session.hpp"
#include "http/http_server.hpp"
#include "redis_cache/redis_cache.hpp"
#include "router/server_link.hpp"
#include "services/service_cell.hpp"
#include "services/session_tasks.hpp"
#include "support/async_harness.hpp"
#include "support/database_fixture.hpp"
#include "support/ice_stubs.hpp"
#include "support/loopback.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_keys.hpp"
#include "support/test_runtime.hpp"
#include "tev/tev_server.hpp"
#include "tevrpc/peer.hpp"
#include "tevrpc/router.hpp"

namespace kiv_server::http::controllers {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

Answer parse_answer(const std::string& bytes) {
  Answer a;
  if (bytes.size() >= 12 && bytes.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(bytes.substr(9, 3));
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = bytes.substr(end + 4);
  // The bridge ends its answer with a blank line after the body.
  if (a.body.ends_with("\r\n\r\n")) a.body.resize(a.body.size() - 4);
  return a;
}

// A peer of the test: joined to the router and identified as `name`; it
// answers every HTTP request it gets with 200 and keeps the requests.
struct TestPeer {
  tevrpc::TevRpcPeerHandle handle;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> received = std::make_shared<std::vector<std::string>>();
  std::uint32_t tev_id = 0;

  std::vector<std::string> requests() const {
    std::lock_guard lock(*mutex);
    return *received;
  }
};

class SessionEndToEnd : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    RepositoriesTest::SetUp();

    tevrpc::RouterOptions options;
    options.cache_pool = runtime_.pool();
    options.reserved_names = {"kiv"};
    auto [router, stop] = tevrpc::TevRpcRouter::create(1, redis_cache::RedisCache::new_memory(), url_, std::nullopt,
                                                       options);
    const auto connector = router.in_process_connector();
    stop_.emplace(std::move(stop));
    ASSERT_TRUE(tevrpc::TevRpcRouter::spawn(std::move(router), runtime_.executor()));

    config::Config config;
    config.api_key = "k3y";
    config.audit_trails = true;
    context_ = std::make_unique<ServerContext>(support::make_server_context(repos_, config, runtime_.pool()));
    auto ryl = webrtc::RylClient::create("http://127.0.0.1:" + std::to_string(relay_.port()), std::nullopt);
    ASSERT_TRUE(ryl);
    context_->ryl_client = std::move(*ryl);
    auto http = HttpServer::create(*context_);
    ASSERT_TRUE(http) << http.error();
    app_ = http->app();
    // The REST handlers of the peers' requests end after the server's peer left.
    auto rest = std::make_shared<HttpServer>(std::move(*http));
    runtime_.on_stop([rest] { rest->stop(); });
    auto server = tev::TevServer::create(*context_, rest->peer_dispatch(),
                                         router::ServerLink([connector] { return connector.connect(); }));
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    runtime_.on_stop([server = server_->clone()]() mutable { server.stop(); });
    auto started = server_->start(runtime_.executor());
    ASSERT_TRUE(started) << started.error();

    auto key = auth::parse_private_key_pem(support::rsa_key(0).pkcs8_pem);
    ASSERT_TRUE(key);
    services::service_cell().write([&](services::Services& s) {
      s.tev_service.tev_server = server_->clone();
      s.token_service.private_key = *key;
    });

    alice_ = join("alice");
    bob_ = join("bob");
    auto c = model::Connection::create("conn-bob", "bob-machine", "agent", std::nullopt, "bob", bob_->tev_id,
                                       std::nullopt, std::nullopt, 2);
    ASSERT_TRUE(repos_.connection->replace(db::filter_eq("kiv_id", std::string("bob")), c, true));
  }

  // The peers leave, the server's peer leaves, the REST handlers end, then
  // the runtime ends; the database is reset after that.
  void TearDown() override {
    services::service_cell().write([](services::Services& s) {
      s.tev_service.tev_server.reset();
      s.token_service.private_key.reset();
    });
    runtime_.stop();
    RepositoriesTest::TearDown();
  }

  TestPeer join(const std::string& name) {
    auto [peer, handle] = tevrpc::TevRpcPeer::create(url_, 5s, false);
    TestPeer p{handle};
    peer.set_http_handler([mutex = p.mutex, received = p.received](std::uint32_t, std::string request)
                              -> net::awaitable<base::Result<std::string, tevrpc::TevRpcError>> {
      {
        std::lock_guard lock(*mutex);
        received->push_back(request);
      }
      co_return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    auto ran = support::block_on(ioc_, std::move(peer).run(runtime_.executor()));
    EXPECT_TRUE(ran) << ran.error().display();
    auto identified = support::block_on(ioc_, handle.identify_async(name, tevrpc::TevRpcIdentityType::Upn, 5s));
    EXPECT_TRUE(identified) << identified.error().display();
    p.tev_id = handle.get_ctx()->tev_id();
    runtime_.on_stop([&runtime = runtime_, handle] {
      auto exit = handle.exit();
      (void)runtime.run(std::move(exit), 5s);
    });
    return p;
  }

  // Sends an HTTP request to the server's peer, as a peer does.
  Answer send(const TestPeer& from, const std::string& method, const std::string& target,
              const std::string& body = "", const std::string& headers = "") {
    auto kiv = support::block_on(ioc_, from.handle.resolve_async("kiv", 5s));
    EXPECT_TRUE(kiv);
    if (!kiv) return {};
    std::string request = method + " " + target + " HTTP/1.1\r\n" + headers;
    if (!body.empty()) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    auto answer = support::block_on(ioc_, from.handle.call_http_async(*kiv, request, 10s));
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? parse_answer(answer->payload) : Answer{};
  }

  // An administrator's request, straight to the REST routes.
  Response admin(const std::string& method, const std::string& target) {
    Request req{method, target};
    req.headers.add("Authorization", "Bearer k3y");
    return app_->handle(req);
  }

  support::RylStub relay_;
  // The router's port, held from before it listens until it is gone.
  support::PortReservation reserved_;
  const std::string url_ = "ws://127.0.0.1:" + std::to_string(reserved_.port());
  // Declared before what runs on it: goes after it.
  support::TestRuntime runtime_;
  net::io_context& ioc_ = runtime_.context();
  std::optional<tevrpc::RouterStopSender> stop_;
  std::unique_ptr<ServerContext> context_;
  HttpAppPtr app_;
  std::optional<tev::TevServer> server_;
  std::optional<TestPeer> alice_;
  std::optional<TestPeer> bob_;
};

TEST_F(SessionEndToEnd, CreateCompleteTerminateAndList) {
  const std::string body = R"({"kiv_source_id": "alice", "kiv_target_id": "bob"})";
  // The claimed source must be the caller.
  EXPECT_EQ(send(*bob_, "POST", "/session/", body, "Kiv-Version: 2\r\n").status, 400);
  EXPECT_EQ(send(*alice_, "POST", "/session/", body, "Kiv-Version: 1\r\n").status, 400);

  auto created = send(*alice_, "POST", "/session/", body, "Kiv-Version: 2\r\n");
  ASSERT_EQ(created.status, 200) << created.body;
  auto json = nlohmann::json::parse(created.body);
  const std::string id = json["session_id"];
  EXPECT_FALSE(json["session_token"].get<std::string>().empty());
  auto active = server_->find_session_by_id(*model::Uuid::parse(id));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->client_tev_id, alice_->tev_id);
  EXPECT_EQ(active->server_tev_id, bob_->tev_id);
  EXPECT_EQ(active->kiv_version, 2);

  auto relays = send(*alice_, "POST", "/session/" + id + "/relays");
  EXPECT_EQ(relays.status, 200);
  EXPECT_EQ(relays.body, R"({"id":")" + id + R"(","relays":[{"url":"http://127.0.0.1:)" +
                            std::to_string(relay_.port()) + R"("}]})");

  EXPECT_EQ(send(*bob_, "POST", "/session/" + id + "/complete").status, 200);
  auto record = repos_.session->find_one(db::filter_eq("session_id", *model::Uuid::parse(id)));
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE((*record)->transport_connected);

  // Only the administrators list; a peer is refused.
  EXPECT_EQ(send(*alice_, "GET", "/session/").status, 401);
  auto listed = admin("GET", "/session/?state=inprogress&from=2000-01-01T00:00:00Z");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(id), std::string::npos);

  EXPECT_EQ(send(*alice_, "POST", "/session/" + id + "/terminate").status, 200);
  EXPECT_FALSE(server_->find_session_by_id(*model::Uuid::parse(id)));
  EXPECT_EQ(send(*alice_, "POST", "/session/" + id + "/terminate").status, 404);
  EXPECT_TRUE(bob_->requests().empty());  // a peer's own end tells nobody

  auto ended = admin("GET", "/session/?state=terminated");
  EXPECT_NE(ended.body.find(id), std::string::npos);
}

TEST_F(SessionEndToEnd, AnAdministratorEndTellsTheTargetAndOnlyParticipantsMayEnd) {
  auto created = send(*alice_, "POST", "/session/", R"({"kiv_source_id": "alice", "kiv_target_id": "bob"})",
                      "Kiv-Version: 2\r\n");
  ASSERT_EQ(created.status, 200);
  const std::string id = nlohmann::json::parse(created.body)["session_id"];

  auto carol = join("carol");
  EXPECT_EQ(send(carol, "POST", "/session/" + id + "/terminate").status, 403);
  EXPECT_EQ(send(carol, "POST", "/session/" + id + "/complete").status, 403);
  auto relays = send(carol, "POST", "/session/" + id + "/relays");
  EXPECT_EQ(relays.status, 403);
  EXPECT_EQ(relays.body, "");
  EXPECT_TRUE(relay_.requests_to("POST", "/ryl/association/" + id).empty());  // the relay is not asked
  EXPECT_TRUE(server_->find_session_by_id(*model::Uuid::parse(id)));

  EXPECT_EQ(admin("POST", "/session/" + id + "/terminate").status, 200);
  auto told = bob_->requests();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("Kiv-Session-Id"), std::string::npos);
  EXPECT_NE(told[0].find(id), std::string::npos);
  EXPECT_TRUE(alice_->requests().empty());
}

TEST_F(SessionEndToEnd, ThePollingTaskAsksTheTargetPeer) {
  auto created = send(*alice_, "POST", "/session/", R"({"kiv_source_id": "alice", "kiv_target_id": "bob"})",
                      "Kiv-Version: 2\r\n");
  ASSERT_EQ(created.status, 200);
  const auto id = *model::Uuid::parse(nlohmann::json::parse(created.body)["session_id"].get<std::string>());
  const auto ports = services::session_task_ports(*server_);
  const services::SessionTaskSettings settings;
  support::block_on(ioc_, services::poll_sessions_in_progress(ports, settings));
  auto asked = bob_->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], services::polling_request(id));
  EXPECT_TRUE(server_->find_session_by_id(id));  // bob answered 200: kept

  services::cleanup_running_sessions(ports, model::now_datetime() + std::chrono::hours(1), std::chrono::seconds(1200));
  EXPECT_FALSE(server_->find_session_by_id(id));  // closed by the clean-up, and forgotten
  auto record = repos_.session->find_one(db::filter_eq("session_id", id));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->ended_gracefully, false);
}

}  // namespace
}  // namespace kiv_server::http::controllers
