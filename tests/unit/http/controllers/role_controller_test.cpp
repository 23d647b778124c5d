#include "http/controllers/role.hpp"

#include <gtest/gtest.h>

#include "admin_controller_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::http::controllers {
namespace {

constexpr const char* kViewerRole = "0000000000000000000000e5";
constexpr const char* kAdminId = "000000000000000000000000";

class RoleRoutes : public AdminControllerTest {
 protected:
  void SetUp() override {
    AdminControllerTest::SetUp();
    insert("role", std::string(R"({"_id": {"$oid": ")") + kViewerRole + R"("}, "name": "viewer"})");
  }
};

PathParams role_param(const std::string& id) { return {{"role_id", id}}; }

TEST_F(RoleRoutes, ListAndGet) {
  struct Case {
    const char* query;
    int status;
    const char* body;
  };
  const std::string both = std::string(R"([{"_id":{"$oid":")") + kAdminId + R"("},"name":"admin"},{"_id":{"$oid":")" +
                           kViewerRole + R"("},"name":"viewer"}])";
  const std::string viewer = std::string(R"([{"_id":{"$oid":")") + kViewerRole + R"("},"name":"viewer"}])";
  const Case cases[] = {
      {"", 200, both.c_str()},      {"name=viewer", 200, viewer.c_str()},
      {"name=Viewer", 200, "[]"},   {"step=1&page=1", 200, viewer.c_str()},
      {"step=1&page=2", 200, "[]"}, {"step=-5&page=2", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = call(&RoleController::list, "GET", std::string("/role/?") + c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  auto res = call(&RoleController::get, "GET", "/role/x", "", role_param("0000000000000000000000E5"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string(R"({"_id":{"$oid":")") + kViewerRole + R"("},"name":"viewer"})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  for (const char* id : {"0000000000000000000000ff", "nope", ""}) {
    SCOPED_TRACE(id);
    res = call(&RoleController::get, "GET", "/role/x", "", role_param(id));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "");
  }
}

TEST_F(RoleRoutes, ListFailuresAnswer500) {
  for (const auto& [query, log] : {std::pair{"", "Can't get roles from DB: MongoError("},
                                   std::pair{"name=viewer", "Can't get role from DB: MongoError("}}) {
    SCOPED_TRACE(query);
    support::LogCapture logs;
    standin().fail_next(1, {"find"});
    auto res = call(&RoleController::list, "GET", std::string("/role/?") + query);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    auto lines = logs.lines_with(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("kiv_server::http::controllers::role error ", 0), 0u);
  }
}

TEST_F(RoleRoutes, CreateAnswersTheNewIdAndRefusesTakenNames) {
  auto res = call(&RoleController::create, "POST", "/role/", R"({"name": "auditor"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.get("Content-Type"));
  ASSERT_EQ(res.body.size(), 24u);
  EXPECT_EQ(model::ObjectId::from_hex(res.body)->to_hex(), res.body);  // lower case
  auto listed = call(&RoleController::list, "GET", "/role/?name=auditor");
  EXPECT_EQ(listed.body, R"([{"_id":{"$oid":")" + res.body + R"("},"name":"auditor"}])");

  struct Case {
    const char* body;
    const char* log;
  };
  const Case cases[] = {{R"({"name": "admin"})", "admin role is already in DB"},
                        {R"({"name": 3})", ""},
                        {"", ""},
                        {"[\"name\"]", ""},
                        {"{\"name\": \"\xc3\"}", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    support::LogCapture logs;
    res = call(&RoleController::create, "POST", "/role/", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "");
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      EXPECT_EQ(logs.lines(),
                std::vector<std::string>{std::string("kiv_server::http::controllers::role error ") + c.log});
    }
  }
  EXPECT_EQ(stored("role").size(), 3u);
}

class RoleDelete : public RoleRoutes {
 protected:
  void SetUp() override {
    RoleRoutes::SetUp();
    const std::string role = std::string(R"({"$oid": ")") + kViewerRole + R"("})";
    insert("group", R"({"_id": {"$oid": "0000000000000000000000a1"}, "name": "g1", "role_id": )" + role + "}");
    insert("group", R"({"_id": {"$oid": "0000000000000000000000a2"}, "name": "g2", "role_id": null})");
    insert("user", R"({"_id": {"$oid": "0000000000000000000000a3"}, "username": "u", "locale": "en_US", "role_id": )" +
                       role + R"(, "provider": {"type": "None"}})");
  }
  std::size_t holders() {
    auto filter = [] { return db::filter_eq("role_id", *model::ObjectId::from_hex(kViewerRole)); };
    return repos_.group->find(filter())->size() + repos_.user->find(filter())->size();
  }
};

TEST_F(RoleDelete, RemovesTheRoleFromGroupsAndUsers) {
  support::LogCapture logs;
  EXPECT_EQ(holders(), 2u);
  auto res = call(&RoleController::remove, "DELETE", "/role/x", "", role_param(kViewerRole));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(holders(), 0u);
  EXPECT_EQ(stored("role").size(), 1u);
  EXPECT_EQ(call(&RoleController::remove, "DELETE", "/role/x", "", role_param(kViewerRole)).status, 404);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RoleDelete, RefusalsAndFailures) {
  struct Case {
    const char* name;
    const char* id;
    const char* fail;  // the command that fails next, or ""
    int status;
    std::size_t holders_after;
    const char* log;
  };
  const Case cases[] = {
      {"admin role", kAdminId, "", 400, 2, ""},
      {"malformed id", "xyz", "", 400, 2, ""},
      {"no such role", "0000000000000000000000ff", "", 404, 2, ""},
      {"delete fails", kViewerRole, "delete", 500, 2, ""},
      // The role is gone but the group keeps it: not a success. Users still lose it.
      {"groups keep it", kViewerRole, "update", 500, 1, "Association between groups and role can't be delete: MongoError("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    if (std::string(c.fail).size()) standin().fail_next(1, {c.fail});
    auto res = call(&RoleController::remove, "DELETE", "/role/x", "", role_param(c.id));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(holders(), c.holders_after);
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      EXPECT_EQ(logs.lines_with(c.log).size(), 1u);
    }
  }
  EXPECT_EQ(stored("role").size(), 1u);  // "admin" stays
}

TEST_F(RoleDelete, UsersKeepingTheRoleAnswer500) {
  support::LogCapture logs;
  standin().fail_next(2, {"update"});
  EXPECT_EQ(call(&RoleController::remove, "DELETE", "/role/x", "", role_param(kViewerRole)).status, 500);
  EXPECT_EQ(logs.lines_with("Association between groups and role can't be delete: ").size(), 1u);
  EXPECT_EQ(logs.lines_with("Association between users and role can't be delete: ").size(), 1u);
  EXPECT_EQ(holders(), 2u);
}

}  // namespace
}  // namespace kiv_server::http::controllers
