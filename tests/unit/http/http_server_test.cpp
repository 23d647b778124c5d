#include "http/http_server.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/read_file.hpp"

#include "http/request_helpers.hpp"
#include "support/database_fixture.hpp"
#include "support/loopback.hpp"
#include "support/rest_client.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A runtime of two threads for the duration of a test; declared before the
// server, so that the server stops (its handlers end) before the runtime.
class Runtime {
 public:
  net::io_context& ioc() { return runtime_.context(); }
  void on_stop(std::function<void()> hook) { runtime_.on_stop(std::move(hook)); }

  // Runs a dispatch to its end on the runtime (bounded).
  std::optional<tev::HttpResponse> dispatch(const tev::HttpDispatch& d, tev::HttpRequest request) {
    return runtime_.run(d(std::move(request)), 10s);
  }

 private:
  support::TestRuntime runtime_{{.threads = 2}};
};

// The app that echoes what reached the handler.
HttpAppPtr echo_app(std::atomic<int>* slow_done = nullptr) {
  std::vector<Controller> controllers;
  std::vector<Route> routes;
  routes.push_back(Route{"POST", fixed_pattern("/echo"), {}, [](Request& req, const PathParams&) -> Reply {
                           Response res;
                           res.status = 201;
                           res.body = req.method + " " + req.target +
                                      " peer=" + (req.peer ? std::to_string(req.peer->tev_id) : "none") +
                                      " source=" + req.source.to_string() + "\n";
                           for (const auto& [n, v] : req.headers.fields()) res.body += n + ": " + v + "\n";
                           res.body += req.body;
                           res.headers.add("Set-Cookie", "a=1");
                           res.headers.add("Set-Cookie", "b=2");
                           return res;
                         }});
  routes.push_back(Route{"GET", fixed_pattern("/slow"), {}, [slow_done](Request&, const PathParams&) -> Reply {
                           Response res;
                           std::this_thread::sleep_for(2000ms);
                           res.body = "late";
                           if (slow_done) ++*slow_done;
                           return res;
                         }});
  controllers.emplace_back("/", std::move(routes));
  return std::make_shared<const HttpApp>(std::vector<MiddlewareEntry>{}, std::move(controllers));
}

TEST(PeerDispatch, MarksTheRequestAsThePeersAndAnswersWithTheRoutesResponse) {
  Runtime runtime;
  HttpServerOptions options;
  options.peer_source = [](std::uint32_t tev_id) {
    return base::Source::parse(tev_id == 65537 ? "192.0.2.7" : "192.0.2.8");
  };
  HttpServer server(echo_app(), options);
  tev::HttpRequest request{"POST", "/echo?x=1", {{"Tev-Src-Id", "7"}, {"X-A", "1"}, {"tev-src-id", "8"}}, "{}", 65537};
  auto response = runtime.dispatch(server.peer_dispatch(), request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  // The peer's own Tev-Src-Id values are replaced by the sender's id; no
  // credentials are added; the request counts against the sender's source.
  EXPECT_EQ(response->body, "POST /echo?x=1 peer=65537 source=192.0.2.7\nX-A: 1\nTev-Src-Id: 65537\n{}");
  EXPECT_EQ(response->headers, (tev::HttpHeaderFields{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
}

TEST(PeerDispatch, ARequestPastItsLimitEndsWithoutAnswerAndHoldsNoRuntimeThread) {
  Runtime runtime;
  std::atomic<int> slow_done{0};
  HttpServerOptions options;
  options.peer_request_limit = 100ms;
  HttpServer server(echo_app(&slow_done), options);
  // More slow requests than the runtime has threads, all at once.
  std::vector<std::future<std::optional<tev::HttpResponse>>> pending;
  for (int i = 0; i < 6; ++i) {
    pending.push_back(net::co_spawn(runtime.ioc(), server.peer_dispatch()(tev::HttpRequest{"GET", "/slow", {}, "", 9}),
                                    net::use_future));
  }
  for (auto& p : pending) EXPECT_FALSE(p.get());
  // Each ended at its limit (100 ms), before any handler (2 s) finished: none
  // waited for its handler, nor for a runtime thread that a handler held.
  EXPECT_EQ(slow_done, 0);
  // A quick one still answers.
  auto quick = runtime.dispatch(server.peer_dispatch(), tev::HttpRequest{"POST", "/echo", {}, "", 9});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 201);
  // The slow handlers finish in the background; their answers are dropped.
  for (int i = 0; i < 200 && slow_done < 6; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow_done, 6);
}

// The assembled REST server over the database stand-in, with a web root of
// its own.
class AssembledServer : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    RepositoriesTest::SetUp();
    root_ = std::filesystem::temp_directory_path() / ("kiv-web-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "index.html", std::ios::binary) << page_;
    std::ofstream(root_ / "app.js") << "run()";
    std::ofstream(root_ / ".env") << "SECRET=1";
    config::Config config;
    config.api_key = "k3y";
    config.kiv_router.external_url = "ws://router.test:4491";
    options_.web_root = root_;
    options_.port = 0;
    options_.host = "127.0.0.1";
    auto server = HttpServer::create(support::make_server_context(repos_, config), options_);
    ASSERT_TRUE(server);
    server_.emplace(std::move(*server));
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  Response get(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
               bool peer = false) {
    Request req{std::move(method), std::move(target)};
    for (auto& [n, v] : headers) req.headers.add(n, v);
    if (peer) req.peer = PeerMark{12};
    return server_->app()->handle(req);
  }

  std::string page_ = "<html>app</html>";
  std::filesystem::path root_;
  HttpServerOptions options_;
  std::optional<HttpServer> server_;
};

// A single-file web build: a page larger than the bound of the start-up
// files, with a character of two bytes across that bound.
class AssembledServerWithLargePage : public AssembledServer {
 protected:
  void SetUp() override {
    page_ = "<html>" + std::string(base::kMaxStartupFileBytes - 7, 'a') + "\u00e9" + std::string(1024 * 1024, 'b') +
            "</html>";
    AssembledServer::SetUp();
  }
};

TEST_F(AssembledServerWithLargePage, EveryPageRouteServesThePageWhole) {
  for (const char* target :
       {"/web/", "/web/login", "/web/dashboard", "/web/user", "/web/connection", "/web/session", "/web/session/7"}) {
    SCOPED_TRACE(target);
    auto res = get("GET", target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body_text().size(), page_.size());
    EXPECT_TRUE(res.body_text() == page_);
  }
}

TEST_F(AssembledServer, RoutesMiddlewaresAndGuardsAsMounted) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool peer;
    int status;
    const char* body;          // nullptr: not checked
    const char* content_type;  // nullptr: none
  };
  const Case cases[] = {
      {"GET", "/health", {}, false, 200, "I'm here and I'm alive, that's enough", nullptr},
      {"GET", "/health/", {}, false, 200, "I'm here and I'm alive, that's enough", nullptr},
      {"POST", "/health/", {}, false, 405, "", "(any)"},
      {"GET", "/metrics/", {}, false, 200, nullptr, "text/plain; version=0.0.4"},
      {"GET", "/publish/key", {}, false, 500, "", nullptr},  // no key loaded in this test
      {"GET",
       "/.well-known/configuration",
       {},
       false,
       200,
       R"({"kiv_router_uri":"ws://router.test:4491","morsk_uri":null,"realm":null,"orvo_client_id":null})",
       "application/json"},
      {"GET", "/web/login", {}, false, 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"GET", "/web/session/7", {}, false, 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"GET", "/web/app.js", {}, false, 200, "run()", "text/javascript"},
      {"GET", "/web/", {}, false, 200, "<html>app</html>", "text/html"},
      {"GET", "/web/.env", {}, false, 404, "", nullptr},
      {"GET", "/web/%2e%2e/%2e%2e/etc/passwd", {}, false, 403, "", nullptr},
      {"GET", "/nothing", {}, false, 401, "", nullptr},
      {"GET", "/nothing", {{"Authorization", "Bearer k3y"}}, false, 404, "", nullptr},
      {"GET", "/nothing", {{"Authorization", "Bearer wrong"}}, false, 401, "", nullptr},
      {"POST", "/account/login", {}, false, 401, "", nullptr},
      {"POST", "/account/login", {{"Authorization", "Bearer k3y"}}, false, 400, "", nullptr},
      // Requests bridged from a peer pass authentication without credentials
      // but no administrator route.
      {"GET", "/nothing", {}, true, 404, "", nullptr},
      {"POST", "/account/login", {}, true, 401, "", nullptr},
      {"GET", "/nothing", {{"Authorization", "Bearer wrong"}}, true, 401, "", nullptr},
      // The PKI chain and the client routes are public; machines need a user.
      {"GET", "/pki/chain", {}, false, 400, "", nullptr},  // no PKI server in this test
      {"POST", "/pki/certificate", {}, false, 401, "", nullptr},
      {"POST", "/pki/certificate", {}, true, 400, "", nullptr},
      {"POST", "/orvo/capabilities", {}, false, 400, "", nullptr},
      {"POST", "/orvo/register", {}, false, 400, "", nullptr},  // a direct request has no tev id
      {"GET", "/machine/", {}, false, 401, "", nullptr},
      {"GET", "/machine/", {{"Authorization", "Bearer k3y"}}, false, 400, "", nullptr},
      {"GET", "/machine/", {}, true, 400, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.peer ? " (peer)" : ""));
    auto res = get(c.method, c.target, c.headers, c.peer);
    EXPECT_EQ(res.status, c.status);
    if (c.body) {
      EXPECT_EQ(res.body_text(), c.body);
    }
    auto type = res.headers.get("Content-Type");
    if (!c.content_type) {
      EXPECT_FALSE(type) << *type;
    } else if (std::string_view(c.content_type) != "(any)") {
      ASSERT_TRUE(type);
      EXPECT_THAT(std::string(*type), HasSubstr(c.content_type));
    }
  }
}

// Every route that reads a JSON body refuses one nested past the limit as it
// refuses a body that is not JSON, and takes the same body one level less deep.
TEST_F(AssembledServer, BodiesNestedPastTheLimitAreNotJson) {
  // One body shape serves every route: each reads the members it knows.
  auto post = [&](const char* target, std::size_t levels) {
    Request req{"POST", target};
    req.headers.add("Authorization", "Bearer k3y");
    req.body = R"({"kiv_version":1,"name":"n)" + std::to_string(levels) + R"(","x":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    return server_->app()->handle(req).status;
  };
  for (const char* target : {"/orvo/capabilities", "/role/", "/group/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(post(target, kMaxBodyNesting), 400);  // with the object around it, one level too deep
    EXPECT_EQ(post(target, kMaxBodyNesting - 1), 200);
  }
}

TEST_F(AssembledServer, CorsOnApiPathsButNotOnFiles) {
  auto preflight = get("OPTIONS", "/user/", {{"Origin", "https://app.test"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin"), "https://app.test");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers"), "authorization, Authorization, Content-Type");

  auto refused = get("GET", "/user/");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.headers.get("Access-Control-Allow-Origin"), "*");

  auto file = get("OPTIONS", "/web/app.js", {{"Origin", "https://app.test"}});
  EXPECT_FALSE(file.headers.get("Access-Control-Allow-Origin"));
  auto page = get("GET", "/web/login", {{"Origin", "https://app.test"}});
  EXPECT_EQ(page.headers.get("Access-Control-Allow-Origin"), "https://app.test");
}

// Where each mounted request is answered: a route marked to wait on nothing
// that did wait would hold a runtime thread; one marked to wait that did not
// would queue behind the database.
TEST_F(AssembledServer, EachRequestRunsWhereItsWorkBelongs) {
  struct Case {
    const char* method;
    const char* target;
    const char* authorization;  // nullptr: none
    Work want;
    bool gate = false;  // waits for something before its work takes a thread
  };
  const Case cases[] = {
      {"GET", "/.well-known/configuration", nullptr, Work::Inline},
      {"GET", "/publish/key", nullptr, Work::Inline},
      {"GET", "/metrics", nullptr, Work::Inline},
      {"GET", "/web/login", nullptr, Work::Inline},
      {"OPTIONS", "/user/", nullptr, Work::Inline},
      {"GET", "/user/", nullptr, Work::Inline},  // refused without a lookup
      {"GET", "/nothing", "Bearer k3y", Work::Inline},
      {"GET", "/web/app.js", nullptr, Work::Files},
      {"GET", "/health", nullptr, Work::Database},
      {"GET", "/role/", "Bearer k3y", Work::Database},
      // The identity service's key is not cached: the request first waits
      // for its discovery, then for the database.
      {"GET", "/role/", "Bearer an.access.token", Work::Database, true},
      {"GET", "/nothing", "Bearer an.access.token", Work::Database, true},
      {"GET", "/user/", "Signature keyId=m,signature=c2ln", Work::Database},
      {"GET", "/user/", "Bearer k3y", Work::Database},
      {"POST", "/user/", "Bearer k3y", Work::Blocking},  // the identity service
      {"GET", "/machine/", "Bearer k3y", Work::Database},
      {"GET", "/pki/chain", nullptr, Work::Blocking},
      {"POST", "/orvo/capabilities", nullptr, Work::Inline},
      {"POST", "/orvo/register", nullptr, Work::Database},
      {"POST", "/orvo/register", "Bearer an.access.token", Work::Database, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req{c.method, c.target};
    if (c.authorization) req.headers.add("Authorization", c.authorization);
    const Plan plan = server_->app()->plan(req);
    EXPECT_EQ(plan.work(), c.want);
    EXPECT_EQ(static_cast<bool>(plan.gate()), c.gate);
  }
}

TEST_F(AssembledServer, ListensStopsAndReportsABusyPort) {
  Runtime runtime;
  runtime.on_stop([this] { server_->stop(); });  // also when an assertion ends the test early
  ASSERT_TRUE(server_->start(runtime.ioc().get_executor()));
  ASSERT_TRUE(server_->running());
  const auto port = server_->port();
  auto answer = support::rest_get(port, "/health");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(answer, HasSubstr("I'm here and I'm alive, that's enough"));

  // A second server on the same port fails with the listener's text.
  auto options = options_;
  options.port = port;
  HttpServer second(server_->app(), options);
  auto refused = second.start(runtime.ioc().get_executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Unable to bind the http listener on 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << refused.error();
  EXPECT_FALSE(second.running());

  server_->stop();
  EXPECT_FALSE(server_->running());
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
  server_->stop();  // a second stop does nothing
}

TEST_F(AssembledServer, AdministratorRecordRoutesAreMountedForAdministratorsOnly) {
  const std::vector<std::pair<std::string, std::string>> key = {{"Authorization", "Bearer k3y"}};
  struct Case {
    const char* method;
    const char* target;
    bool authenticated;
    bool peer;
    int status;
    const char* body;  // nullptr: not checked
  };
  const Case cases[] = {
      {"GET", "/user", true, false, 200, "[]"},
      {"GET", "/user/", true, false, 200, "[]"},
      {"GET", "/role/", true, false, 200, R"([{"_id":{"$oid":"000000000000000000000000"},"name":"admin"}])"},
      {"GET", "/group/", true, false, 200, "[]"},
      {"GET", "/connection/", true, false, 200, "[]"},
      {"DELETE", "/role/", true, false, 404, ""},
      {"PATCH", "/role/", true, false, 405, ""},
      {"GET", "/user/", false, false, 401, ""},
      {"GET", "/user/", false, true, 401, ""},
      {"POST", "/user/sync", false, true, 401, ""},
      {"GET", "/role/", false, true, 401, ""},
      {"GET", "/group/", false, true, 401, ""},
      {"GET", "/connection/", false, true, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.peer ? " (peer)" : ""));
    auto res = get(c.method, c.target, c.authenticated ? key : decltype(key){}, c.peer);
    EXPECT_EQ(res.status, c.status);
    if (c.body) {
      EXPECT_EQ(res.body_text(), c.body);
    }
  }
}

}  // namespace
}  // namespace kiv_server::http
