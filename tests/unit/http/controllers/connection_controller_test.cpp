#include "http/controllers/connection.hpp"

#include <gtest/gtest.h>

#include "admin_controller_fixture.hpp"
#include "http/admin_guard.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::http::controllers {
namespace {

std::string connection(const char* oid_digits, const char* id, const char* state) {
  return std::string(R"({"_id": {"$oid": "0000000000000000000000)") + oid_digits + R"("}, "connection_id": ")" + id +
         R"(", "kiv_version": 1, "machine_name": "m", "user_agent": "ua", "connected": )" +
         (std::string(state) == "ONLINE" ? "true" : "false") + R"(, "state": ")" + state +
         R"(", "last_seen": {"$date": 1700000000000}})";
}

class ConnectionRoutes : public AdminControllerTest {
 protected:
  void SetUp() override {
    AdminControllerTest::SetUp();
    insert("connection", connection("a1", "c-1", "ONLINE"));
    insert("connection", connection("a2", "c-2", "OFFLINE"));
    insert("connection", connection("a3", "C-3", "ONLINE"));
  }
  static std::vector<std::string> ids(const std::string& json_array) {
    std::vector<std::string> out;
    for (const auto& v : nlohmann::json::parse(json_array)) out.push_back(v.at("connection_id").get<std::string>());
    return out;
  }
};

TEST_F(ConnectionRoutes, ListFiltersByStateAndPages) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    int status;
    V ids;
  };
  const Case cases[] = {
      {"", 200, {"c-1", "c-2", "C-3"}},
      {"state=Online", 200, {"c-1", "C-3"}},
      {"state=OFFLINE", 200, {"c-2"}},
      {"state=connected", 200, {"c-1", "c-2", "C-3"}},
      {"state=all", 200, {"c-1", "c-2", "C-3"}},
      {"step=1&page=2", 200, {"C-3"}},
      {"state=online&step=1&page=1", 200, {"C-3"}},
      {"step=10&page=1", 200, {}},
      {"step=2&page=-1", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = call(&ConnectionController::list, "GET", std::string("/connection/?") + c.query);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(ids(res.body), c.ids);
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
  support::LogCapture logs;
  standin().fail_next(1, {"find"});
  auto res = call(&ConnectionController::list, "GET", "/connection/");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  auto lines = logs.lines_with("Can't get sessions from DB: MongoError(");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("kiv_server::http::controllers::connection error ", 0), 0u);
}

TEST_F(ConnectionRoutes, GetMatchesTheIdExactly) {
  auto res = call(&ConnectionController::get, "GET", "/connection/c-2", "", {{"connection_id", "c-2"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(
      res.body,
      R"({"_id":{"$oid":"0000000000000000000000a2"},"connection_id":"c-2","kiv_version":1,"machine_name":"m",)"
      R"("user_agent":"ua","connected":false,"state":"OFFLINE","last_seen":{"$date":{"$numberLong":1700000000000}}})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  support::LogCapture logs;
  for (const PathParams& params : {PathParams{{"connection_id", "c-3"}}, PathParams{{"connection_id", " c-2"}},
                                   PathParams{{"connection_id", ""}}, PathParams{}}) {
    res = call(&ConnectionController::get, "GET", "/connection/x", "", params);
    EXPECT_EQ(res.status, 400);  // not 404
    EXPECT_EQ(res.body, "");
  }
  standin().fail_next(1, {"find"});
  EXPECT_EQ(call(&ConnectionController::get, "GET", "/", "", {{"connection_id", "c-2"}}).status, 400);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConnectionRoutes, RoutesRunTheGuardAndRefuseRequestsBridgedFromPeers) {
  auto config = context_->config;
  config.api_key = "the-api-key";
  auto context = support::make_server_context(repos_, config);
  HttpApp app({}, {ConnectionController::register_routes(context, AdminGuard(context).as_guard())});
  struct Case {
    const char* target;
    const char* credential;
    bool peer;
    int status;
  };
  const Case cases[] = {{"/connection", "Bearer the-api-key", false, 200},
                        {"/connection/c-1", "Bearer the-api-key", false, 200},
                        {"/connection/", "Bearer the-api-key", true, 401},
                        {"/connection/", "Bearer another-key", false, 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req;
    req.method = "GET";
    req.target = c.target;
    req.headers.add("Authorization", c.credential);
    if (c.peer) req.peer = PeerMark{9};
    EXPECT_EQ(app.handle(req).status, c.status);
  }
}

}  // namespace
}  // namespace kiv_server::http::controllers
