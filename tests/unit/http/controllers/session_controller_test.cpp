#include "http/controllers/session.hpp"

#include <gtest/gtest.h>

#include "http/admin_guard.hpp"
#include "support/database_fixture.hpp"
#include "support/ice_stubs.hpp"
#include "support/log_capture.hpp"
#include "support/server_context_builder.hpp"

namespace kiv_server::http::controllers {
namespace {

using support::dump;
using support::insert_raw;
using support::shared_standin;

constexpr const char* kSessionTarget = "session";

// Three sessions: a running one of 2019-11-05 14:30, a terminated one of
// 2019-11-05 15:00 and a running one of 2019-11-06 (ids ending 1, 2 and b).
class SessionRoutes : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    RepositoriesTest::SetUp();
    config::Config config;
    config.api_key = "k3y";
    context_ = std::make_unique<ServerContext>(support::make_server_context(repos_, config));
    insert_raw(*pool_, kSessionTarget, session_doc("a1", "00000000-0000-4000-8000-000000000001", "2019-11-05T14:30:00Z",
                                            std::nullopt));
    insert_raw(*pool_, kSessionTarget, session_doc("a2", "00000000-0000-4000-8000-000000000002", "2019-11-05T15:00:00Z",
                                            "2019-11-05T15:10:00Z"));
    insert_raw(*pool_, kSessionTarget, session_doc("a3", "00000000-0000-4000-8000-00000000000b", "2019-11-06T09:00:00Z",
                                            std::nullopt));
  }

  static std::string session_doc(const std::string& oid_tail, const std::string& id, const std::string& start,
                                 std::optional<std::string> end) {
    std::string d = R"({"_id": {"$oid": "0000000000000000000000)" + oid_tail + R"("}, "session_id": ")" + id +
                    R"(", "client_kiv_id": "c", "server_kiv_id": "s", "start_timestamp": {"$date": ")" + start +
                    R"("}, )";
    if (end) {
      d += R"("end_timestamp": {"$date": ")" + *end + R"("}, "ended_gracefully": true, )";
    } else {
      d += R"("last_update": {"$date": ")" + start + R"("}, )";
    }
    return d + R"("transport_connected": false, "kiv_version": 2})";
  }

  // The session ids (last digit) a listing answered, in order.
  static std::string ids_of(const std::string& body) {
    auto array = nlohmann::json::parse(body);
    std::string out;
    for (const auto& s : array) out += s["session_id"].get<std::string>().back();
    return out;
  }

  Response call(Request req) {
    HttpApp app({}, {SessionController::register_routes(*context_, AdminGuard(*context_, true).as_guard())});
    return app.handle(req);
  }

  std::unique_ptr<ServerContext> context_;
};

TEST_F(SessionRoutes, ListFiltersByFromToAndState) {
  struct Case {
    const char* name;
    const char* query;
    int status;
    const char* ids;
  };
  const Case cases[] = {
      {"everything", "", 200, "12b"},
      {"in progress, any case", "?state=InProgress", 200, "1b"},
      {"terminated", "?state=TERMINATED", 200, "2"},
      {"all", "?state=all", 200, "12b"},
      {"unknown state word", "?state=running", 200, "12b"},
      {"from, inclusive", "?from=2019-11-05T15:00:00Z", 200, "2b"},
      {"to, inclusive", "?to=2019-11-05T15:00:00Z", 200, "12"},
      {"from with an encoded offset", "?from=2019-11-05T15:30:00.250%2B01:00", 200, "2b"},
      {"bare plus is a space: ignored", "?from=2019-11-05T15:30:00+01:00", 200, "12b"},
      {"from, unparsable to ignored", "?from=2019-11-05T15:00:00Z&to=yesterday", 200, "2b"},
      {"window and state", "?from=2019-11-05T00:00:00Z&to=2019-11-05T23:59:59Z&state=inprogress", 200, "1"},
      {"paging", "?step=2&page=1", 200, "b"},
      {"page 0", "?step=2&page=0", 200, "12b"},
      {"negative skip", "?step=2&page=-1", 400, nullptr},
      {"overflowing skip", "?step=1000&page=3000000", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{"GET", std::string("/session/") + c.query};
    Response res = answer(SessionController::list(*context_, req));
    EXPECT_EQ(res.status, c.status);
    if (c.ids) {
      EXPECT_EQ(ids_of(res.body), c.ids);
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST_F(SessionRoutes, ListAnswersTheRecordsJsonForm) {
  Request req{"GET", "/session/?state=terminated"};
  Response res = answer(SessionController::list(*context_, req));
  EXPECT_EQ(res.body,
            R"([{"_id":{"$oid":"0000000000000000000000a2"},"session_id":"00000000-0000-4000-8000-000000000002",)"
            R"("client_kiv_id":"c","server_kiv_id":"s","start_timestamp":{"$date":{"$numberLong":1572966000000}},)"
            R"("end_timestamp":{"$date":{"$numberLong":1572966600000}},"ended_gracefully":true,)"
            R"("transport_connected":false,"kiv_version":2}])");
}

TEST_F(SessionRoutes, ListDatabaseFailureIs500AndLogged) {
  support::LogCapture logs;
  shared_standin().fail_next(1, {"find"});
  Request req{"GET", "/session/"};
  Response res = answer(SessionController::list(*context_, req));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(logs.lines_with("Can't get sessions").size(), 1u);
  EXPECT_EQ(logs.lines_with("Can't get sessions")[0],
            "kiv_server::http::controllers::session error Can't get sessions from DB: "
            "MongoError(\"mongo-standin: injected failure\")");
}

TEST_F(SessionRoutes, CompleteMarksTheOpenRecordOnly) {
  struct Case {
    const char* name;
    std::string id;
    int status;
  };
  const Case cases[] = {
      {"plain 32 digits", "00000000000040008000000000000001", 200},
      {"upper case: the stored lower-case record", "00000000-0000-4000-8000-00000000000B", 200},
      {"ended session: 200, no change", "00000000-0000-4000-8000-000000000002", 200},
      {"no match: 200", "ffffffff-0000-4000-8000-000000000009", 200},
      {"urn form refused", "urn:uuid:00000000-0000-4000-8000-000000000001", 400},
      {"too short", "00000000-0000-4000-8000-00000000001", 400},
      {"not hex", "g0000000-0000-4000-8000-000000000001", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{"POST", "/session/" + c.id + "/complete"};
    Response res = answer(SessionController::complete(*context_, req, {{"session_id", c.id}}));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
  }
  auto docs = dump(*pool_, kSessionTarget);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_NE(docs[0].find(R"("transport_connected" : true)"), std::string::npos);
  EXPECT_NE(docs[1].find(R"("transport_connected" : false)"), std::string::npos);
  EXPECT_NE(docs[2].find(R"("transport_connected" : true)"), std::string::npos);

  Request req{"POST", "/session/x/complete"};
  Response res = answer(SessionController::complete(*context_, req, {}));
  EXPECT_EQ(res.status, 400);
}

TEST_F(SessionRoutes, CompleteDatabaseFailureStays400) {
  support::LogCapture logs;
  shared_standin().fail_next(1, {"update"});
  const std::string id = "00000000-0000-4000-8000-000000000001";
  Request req{"POST", "/session/" + id + "/complete"};
  Response res = answer(SessionController::complete(*context_, req, {{"session_id", id}}));
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(logs.lines_with("session").empty());
}

TEST_F(SessionRoutes, RelaysNeedTheRecordAsGiven) {
  support::LogCapture logs;
  struct Case {
    const char* name;
    std::string id;
    int status;
  };
  const Case cases[] = {
      {"unknown", "00000000-0000-4000-8000-0000000000ff", 404},
      {"upper case does not match the stored text", "00000000-0000-4000-8000-00000000000B", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{"POST", "/session/" + c.id + "/relays"};
    Response res = answer(SessionController::create_relay_association(*context_, req, {{"session_id", c.id}}));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
  }
  shared_standin().fail_next(1, {"find"});
  const std::string id = "00000000-0000-4000-8000-000000000001";
  Request req{"POST", "/session/" + id + "/relays"};
  Response res = answer(SessionController::create_relay_association(*context_, req, {{"session_id", id}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(logs.lines_with("DB error: ").size(), 1u);
}

TEST_F(SessionRoutes, RelaysAnswerTheRelayOrNoneWhenItFails) {
  support::LogCapture logs;
  support::RylStub relay;
  auto ryl = webrtc::RylClient::create("http://127.0.0.1:" + std::to_string(relay.port()) + "/", std::nullopt);
  ASSERT_TRUE(ryl);
  context_->ryl_client = std::move(*ryl);
  const std::string id = "00000000-0000-4000-8000-000000000001";
  auto ask = [&] {
    Request req{"POST", "/session/" + id + "/relays"};
    Response res = answer(SessionController::create_relay_association(*context_, req, {{"session_id", id}}));
    return res;
  };
  auto res = ask();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"id":")" + id + R"(","relays":[{"url":"http://127.0.0.1:)" + std::to_string(relay.port()) +
                          R"("}]})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(relay.requests_to("POST", "/ryl/association/" + id).size(), 1u);

  relay.program("POST", "/ryl/association/" + id, {.status = 503, .body = ""});
  res = ask();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"id":")" + id + R"(","relays":[]})");
  auto lines = logs.lines_with("Ryl-Association can't be created: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("kiv_server::http::controllers::session error ", 0), 0u);
}

TEST_F(SessionRoutes, CreateRefusesBeforeTheBody) {
  struct Case {
    const char* name;
    std::optional<std::string> version;
    bool from_peer;
    std::string body;
  };
  const std::string good = R"({"kiv_source_id": "a", "kiv_target_id": "b"})";
  const Case cases[] = {
      {"no Kiv-Version", std::nullopt, true, good},
      {"version 1", "1", true, good},
      {"version 0", "0", true, good},
      {"version -2", "-2", true, good},
      {"not a number", "two", true, good},
      {"beyond 32 bits", "4294967296", true, good},
      {"not from a peer (no caller tev id)", "2", false, good},
      {"not JSON", "2", true, "kiv_source_id=a"},
      {"empty body", "2", true, ""},
      {"not an object", "2", true, "[1]"},
      {"target is a number", "+2", true, R"({"kiv_source_id": "a", "kiv_target_id": 7})"},
      {"source missing", "2", true, R"({"kiv_target_id": "b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{"POST", "/session/"};
    if (c.version) req.headers.add("Kiv-Version", *c.version);
    req.headers.add("Tev-Src-Id", "5");  // a header is never the caller's id
    if (c.from_peer) req.peer = PeerMark{5};
    req.body = c.body;
    Response res = answer(SessionController::create(*context_, req));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(dump(*pool_, kSessionTarget).size(), 3u);
}

TEST_F(SessionRoutes, RpcSideNotStartedIsAServerError) {
  support::LogCapture logs;
  Request req{"POST", "/session/"};
  req.headers.add("Kiv-Version", "2");
  req.peer = PeerMark{5};
  req.body = R"({"kiv_source_id": "a", "kiv_target_id": "b"})";
  Response res = answer(SessionController::create(*context_, req));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(logs.lines_with("resolve_sync failed: "),
            std::vector<std::string>{"kiv_server::http::controllers::session error resolve_sync failed: NotInitialized"});

  const std::string id = "00000000-0000-4000-8000-000000000001";
  Request end{"POST", "/session/" + id + "/terminate"};
  Response ended = answer(SessionController::terminate(*context_, end, {{"session_id", id}}));
  EXPECT_EQ(ended.status, 404);  // only sessions the RPC side holds count
}

TEST_F(SessionRoutes, GuardsPeersOffTheListing) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool peer;
    std::optional<std::string> authorization;
    int status;
  };
  const Case cases[] = {
      {"listing by a peer", "GET", "/session/", true, std::nullopt, 401},
      {"listing with the API key", "GET", "/session", false, "Bearer k3y", 200},
      {"listing without credentials", "GET", "/session/", false, std::nullopt, 401},
      {"complete by a client without credentials", "POST", "/session/00000000000040008000000000000001/complete",
       false, std::nullopt, 401},
      {"complete with the API key", "POST", "/session/00000000000040008000000000000001/complete", false,
       "Bearer k3y", 200},
      {"unknown route", "POST", "/session/x/y", false, "Bearer k3y", 404},
      {"wrong method", "DELETE", "/session/", false, "Bearer k3y", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{c.method, c.target};
    if (c.peer) req.peer = PeerMark{9};
    if (c.authorization) req.headers.add("Authorization", *c.authorization);
    EXPECT_EQ(call(std::move(req)).status, c.status);
  }
}

}  // namespace
}  // namespace kiv_server::http::controllers
