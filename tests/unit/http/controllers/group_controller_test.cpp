#include "http/controllers/group.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_controller_fixture.hpp"
#include "base/quoted.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::http::controllers {
namespace {

constexpr const char* kStaff = "0000000000000000000000a1";   // group "staff", role "viewer"
constexpr const char* kGuests = "0000000000000000000000a2";  // group "guests", no role
constexpr const char* kViewer = "0000000000000000000000e5";
constexpr const char* kAnna = "0000000000000000000000b1";
constexpr const char* kBert = "0000000000000000000000b2";  // deleted
constexpr const char* kGone = "0000000000000000000000b9";  // a member without a user record
constexpr const char* kLog = "kiv_server::http::controllers::group error ";

std::string oid(const char* id) { return std::string(R"({"$oid": ")") + id + R"("})"; }
PathParams group_param(const std::string& id) { return {{"group_id", id}}; }

class GroupRoutes : public AdminControllerTest {
 protected:
  void SetUp() override {
    AdminControllerTest::SetUp();
    insert("role", R"({"_id": )" + oid(kViewer) + R"(, "name": "viewer"})");
    insert("group", R"({"_id": )" + oid(kStaff) + R"(, "name": "staff", "role_id": )" + oid(kViewer) + "}");
    insert("group", R"({"_id": )" + oid(kGuests) + R"(, "name": "guests", "role_id": null})");
    insert("user",
           R"({"_id": )" + oid(kAnna) + R"(, "username": "anna", "locale": "en_US", "provider": {"type": "None"}})");
    insert(
        "user",
        R"({"_id": )" + oid(kBert) +
            R"(, "username": "bert", "locale": "en_US", "deleted_at": {"$date": 1600000000000}, "provider": {"type": "None"}})");
    insert("user_group", R"({"_id": {"$oid": "0000000000000000000000c1"}, "group_id": )" + oid(kStaff) +
                             R"(, "user_id": )" + oid(kAnna) + "}");
    insert("user_group", R"({"_id": {"$oid": "0000000000000000000000c2"}, "group_id": )" + oid(kStaff) +
                             R"(, "user_id": )" + oid(kGone) + "}");
    insert("user_group", R"({"_id": {"$oid": "0000000000000000000000c3"}, "group_id": )" + oid(kStaff) +
                             R"(, "user_id": )" + oid(kBert) + "}");
  }
  std::optional<model::Group> group(const char* id) {
    auto found = repos_.group->find_one(db::filter_eq("_id", *model::ObjectId::from_hex(id)));
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  std::size_t memberships(const char* group_id) {
    return repos_.user_group->find(db::filter_eq("group_id", *model::ObjectId::from_hex(group_id)))->size();
  }
  static std::vector<std::string> field(const std::string& json_array, const char* key) {
    std::vector<std::string> out;
    for (const auto& v : nlohmann::json::parse(json_array)) out.push_back(v.at(key).get<std::string>());
    return out;
  }
};

TEST_F(GroupRoutes, ListAndGet) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    int status;
    V names;
  };
  const Case cases[] = {
      {"", 200, {"staff", "guests"}}, {"name=guests", 200, {"guests"}},   {"name=", 200, {}},
      {"name=Staff", 200, {}},        {"step=1&page=1", 200, {"guests"}}, {"step=1&page=-1", 400, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = call(&GroupController::list, "GET", std::string("/group/?") + c.query);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(field(res.body, "name"), c.names);
    }
  }
  auto res = call(&GroupController::list, "GET", "/group/?name=guests");
  EXPECT_EQ(res.body, std::string(R"([{"_id":{"$oid":")") + kGuests + R"("},"name":"guests","role_id":null}])");
  res = call(&GroupController::get, "GET", "/group/x", "", group_param("0000000000000000000000A1"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string(R"({"_id":{"$oid":")") + kStaff + R"("},"name":"staff","role_id":{"$oid":")" +
                          kViewer + R"("}})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  support::LogCapture logs;
  for (const char* id : {"000000000000000000000a1", "0000000000000000000000ff"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call(&GroupController::get, "GET", "/group/x", "", group_param(id)).status, 400);
  }
  standin().fail_next(1, {"find"});
  EXPECT_EQ(call(&GroupController::get, "GET", "/group/x", "", group_param(kStaff)).status, 400);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(GroupRoutes, ListFailuresAnswer500) {
  for (const auto& [query, log] : {std::pair{"", "Can't get groups from DB: MongoError("},
                                   std::pair{"name=staff", "Can't get group from DB: MongoError("}}) {
    SCOPED_TRACE(query);
    support::LogCapture logs;
    standin().fail_next(1, {"find"});
    auto res = call(&GroupController::list, "GET", std::string("/group/?") + query);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(logs.lines_with(log).size(), 1u);
  }
}

TEST_F(GroupRoutes, Create) {
  struct Case {
    const char* body;
    int status;
    const char* role;  // the new group's role, when created
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {R"({"name": "ops", "role_name": "admin"})", 200, "000000000000000000000000", {}},
      {R"({"name": "dev", "role_id": "0000000000000000000000E5"})", 200, kViewer, {}},
      {R"({"name": "qa", "role_id": 7, "role_name": 7})", 200, nullptr, {}},
      {R"({"name": ""})", 200, nullptr, {}},
      {R"({"name": "staff"})", 400, nullptr, {"staff group is already in DB"}},
      {R"({"name": "x1", "role_id": "nope", "role_name": "admin"})", 400, nullptr, {"Role does not exist in DB"}},
      {R"({"name": "x2", "role_name": "nobody"})", 400, nullptr, {"Role does not exist in DB"}},
      {R"({"name": 5})", 400, nullptr, {}},
      {"", 400, nullptr, {}},
      {"{\"name\": \"\xff\"}", 400, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    support::LogCapture logs;
    auto res = call(&GroupController::create, "POST", "/group/", c.body);
    EXPECT_EQ(res.status, c.status);
    std::vector<std::string> want;
    for (const auto& l : c.logs) want.push_back(kLog + l);
    EXPECT_EQ(logs.lines(), want);
    if (c.status != 200) {
      EXPECT_EQ(res.body, "");
      continue;
    }
    EXPECT_FALSE(res.headers.get("Content-Type"));
    ASSERT_EQ(res.body.size(), 24u);
    EXPECT_EQ(model::ObjectId::from_hex(res.body)->to_hex(), res.body);
    auto created = group(res.body.c_str());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->role_id, c.role ? model::ObjectId::from_hex(c.role) : std::nullopt);
  }
  EXPECT_EQ(stored("group").size(), 6u);
}

// A name from the body reaches the log escaped and cut: it can neither forge
// a line nor make one without bound.
TEST_F(GroupRoutes, NamesInLogLinesAreEscapedAndCut) {
  const std::string forged = "ops\n2026-12-14 ERROR kiv_server::server - FORGED";
  const std::string huge(1 << 20, 'n');
  const std::pair<std::string, std::string> kCases[] = {
      {forged, R"("ops\n2026-12-14 ERROR kiv_server::server - FORGED" group is already in DB)"},
      {huge, "\"" + huge.substr(0, base::kPrintableBytes) + "\" ... (1048576 bytes) group is already in DB"},
  };
  for (const auto& [name, line] : kCases) {
    SCOPED_TRACE(line.substr(0, 40));
    const std::string body = nlohmann::json{{"name", name}}.dump();
    ASSERT_EQ(call(&GroupController::create, "POST", "/group/", body).status, 200);
    support::LogCapture logs;
    EXPECT_EQ(call(&GroupController::create, "POST", "/group/", body).status, 400);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kLog + line});
  }
}

TEST_F(GroupRoutes, SetRole) {
  const auto admin = model::Role::default_admin().id;
  const auto viewer = *model::ObjectId::from_hex(kViewer);
  struct Case {
    const char* id;
    const char* body;
    int status;
    std::optional<model::ObjectId> role_after;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {kStaff, "", 400, viewer, {}},
      {kStaff, "role", 400, viewer, {}},
      {kStaff, R"({"role_name": "admin"})", 200, admin, {}},
      {kStaff,
       R"({"role_name": "nobody"})",
       400,
       viewer,
       {"Role does not exist in DB", "Role could not be found in DB"}},
      {kStaff,
       R"({"role_id": "bad", "role_name": "admin"})",
       400,
       viewer,
       {"Role does not exist in DB", "Role could not be found in DB"}},
      {kStaff, "{}", 200, std::nullopt, {}},
      {kStaff, R"({"role_id": null})", 200, std::nullopt, {}},
      {"0000000000000000000000ff", R"({"role_name": "admin"})", 400, viewer, {}},
      {"bad", R"({"role_name": "admin"})", 400, viewer, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.body);
    support::LogCapture logs;
    auto res = call(&GroupController::set_role, "PUT", "/group/x/role", c.body, group_param(c.id));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(group(kStaff)->role_id, c.role_after);
    std::vector<std::string> want;
    for (const auto& l : c.logs) want.push_back(kLog + l);
    EXPECT_EQ(logs.lines(), want);
    ASSERT_TRUE(repos_.group->update_one(db::filter_eq("_id", *model::ObjectId::from_hex(kStaff)),
                                         db::set_update("role_id", viewer)));
  }
  standin().fail_next(1, {"update"});
  EXPECT_EQ(call(&GroupController::set_role, "PUT", "/", "{}", group_param(kStaff)).status, 400);
  EXPECT_EQ(group(kStaff)->role_id, viewer);
}

TEST_F(GroupRoutes, DeleteRemovesTheMemberships) {
  EXPECT_EQ(memberships(kStaff), 3u);
  EXPECT_EQ(call(&GroupController::remove, "DELETE", "/group/x", "", group_param(kStaff)).status, 200);
  EXPECT_FALSE(group(kStaff));
  EXPECT_EQ(memberships(kStaff), 0u);
  EXPECT_EQ(stored("user").size(), 2u);
  EXPECT_EQ(call(&GroupController::remove, "DELETE", "/group/x", "", group_param(kStaff)).status, 404);
  EXPECT_EQ(call(&GroupController::remove, "DELETE", "/group/x", "", group_param("zz")).status, 400);
}

TEST_F(GroupRoutes, DeleteFailures) {
  support::LogCapture logs;
  standin().fail_next(1, {"delete"});
  EXPECT_EQ(call(&GroupController::remove, "DELETE", "/group/x", "", group_param(kStaff)).status, 500);
  EXPECT_TRUE(group(kStaff));
  EXPECT_TRUE(logs.lines().empty());
  // The group goes, its memberships stay: answered 500, not 200.
  standin().fail_next(1, {"delete"}, 1);
  auto res = call(&GroupController::remove, "DELETE", "/group/x", "", group_param(kStaff));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(group(kStaff));
  EXPECT_EQ(memberships(kStaff), 3u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{std::string(kLog) +
                                                   "Could not delete association between group and users: MongoError("
                                                   "\"mongo-standin: injected failure\")"});
}

TEST_F(GroupRoutes, AddUser) {
  support::LogCapture logs;
  auto res = call(&GroupController::add_user, "PUT", "/group/x/user", std::string(R"({"user_id": ")") + kBert + "\"}",
                  group_param(kGuests));
  EXPECT_EQ(res.status, 200);  // a deleted user can be added
  EXPECT_FALSE(res.headers.get("Content-Type"));
  auto added = repos_.user_group->find(db::filter_eq("group_id", *model::ObjectId::from_hex(kGuests)));
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ(res.body, (*added)[0].id.to_hex());
  EXPECT_EQ((*added)[0].user_id, *model::ObjectId::from_hex(kBert));
  EXPECT_TRUE(logs.lines().empty());

  struct Case {
    const char* group;
    std::string body;
    const char* log;
  };
  const Case cases[] = {
      {kGuests, std::string(R"({"user_id": ")") + kBert + "\"}", ""},  // already a member
      {kGuests, R"({"user_id": "nope"})", ""},
      {kGuests, R"({"user_id": 1})", ""},
      {kGuests, "", ""},
      {"bad", std::string(R"({"user_id": ")") + kAnna + "\"}", ""},
      {"0000000000000000000000ff", std::string(R"({"user_id": ")") + kAnna + "\"}", "Group does not exist in DB"},
      {kGuests, std::string(R"({"user_id": ")") + kGone + "\"}", "User does not exist in DB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.body);
    support::LogCapture case_logs;
    res = call(&GroupController::add_user, "PUT", "/group/x/user", c.body, group_param(c.group));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "");
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(case_logs.lines().empty());
    } else {
      EXPECT_EQ(case_logs.lines(), std::vector<std::string>{std::string(kLog) + c.log});
    }
  }
  EXPECT_EQ(memberships(kGuests), 1u);

  const std::string anna = std::string(R"({"user_id": ")") + kAnna + "\"}";
  support::LogCapture failure_logs;
  standin().fail_next(1, {"find"});
  EXPECT_EQ(call(&GroupController::add_user, "PUT", "/", anna, group_param(kGuests)).status, 400);
  EXPECT_EQ(failure_logs.lines_with("Group could not be found in DB: MongoError(").size(), 1u);
  standin().fail_next(1, {"find"}, 1);
  EXPECT_EQ(call(&GroupController::add_user, "PUT", "/", anna, group_param(kGuests)).status, 400);
  EXPECT_EQ(failure_logs.lines_with("User could not be found in DB: MongoError(").size(), 1u);
  standin().fail_next(1, {"insert"});
  EXPECT_EQ(call(&GroupController::add_user, "PUT", "/", anna, group_param(kGuests)).status, 400);
  EXPECT_EQ(memberships(kGuests), 1u);
}

TEST_F(GroupRoutes, RemoveUser) {
  const std::string anna = std::string(R"({"user_id": ")") + kAnna + "\"}";
  EXPECT_EQ(call(&GroupController::remove_user, "DELETE", "/", anna, group_param(kStaff)).status, 200);
  EXPECT_EQ(memberships(kStaff), 2u);
  struct Case {
    const char* group;
    std::string body;
    int status;
  };
  const Case cases[] = {{kStaff, anna, 404},
                        {"0000000000000000000000ff", anna, 404},
                        {"bad", anna, 400},
                        {kStaff, "", 400},
                        {kStaff, R"({"user_id": "bad"})", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.body);
    auto res = call(&GroupController::remove_user, "DELETE", "/", c.body, group_param(c.group));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
  }
  standin().fail_next(1, {"delete"});
  EXPECT_EQ(call(&GroupController::remove_user, "DELETE", "/", std::string(R"({"user_id": ")") + kBert + "\"}",
                 group_param(kStaff))
                .status,
            500);
  EXPECT_EQ(memberships(kStaff), 2u);
}

TEST_F(GroupRoutes, ListUsers) {
  using V = std::vector<std::string>;
  struct Case {
    const char* group;
    const char* query;
    int status;
    V names;
  };
  const Case cases[] = {
      {kStaff, "", 200, {"anna", "bert"}},  // the member without a record is left out
      {kStaff, "userid=0000000000000000000000B2", 200, {"bert"}},
      {kStaff, "userid=nope", 200, {}},
      {kStaff, "step=1&page=1", 200, {"bert"}},  // paging counts memberships, the missing user's too
      {kStaff, "step=2&page=1", 200, {"bert"}},
      {kStaff, "step=1&page=3", 200, {}},
      {kStaff, "step=1&page=-2", 400, {}},
      {kGuests, "", 200, {}},
      {"0000000000000000000000ff", "", 404, {}},
      {"bad", "", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + "?" + c.query);
    auto res =
        call(&GroupController::list_users, "GET", std::string("/group/x/user?") + c.query, "", group_param(c.group));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(field(res.body, "username"), c.names);
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST_F(GroupRoutes, ListUsersFailures) {
  support::LogCapture logs;
  standin().fail_next(1, {"find"});
  EXPECT_EQ(call(&GroupController::list_users, "GET", "/", "", group_param(kStaff)).status, 400);
  EXPECT_TRUE(logs.lines().empty());
  for (const auto& [query, log] :
       {std::pair{"/?userid=0000000000000000000000b1", "Can't get user in group from DB: MongoError("},
        std::pair{"/", "Can't get users in group from DB: MongoError("}}) {
    SCOPED_TRACE(query);
    standin().fail_next(1, {"find"}, 1);  // the group is found, its memberships are not
    auto res = call(&GroupController::list_users, "GET", query, "", group_param(kStaff));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(logs.lines_with(log).size(), 1u);
  }
  // A member whose lookup fails is left out.
  standin().fail_next(1, {"find"}, 2);
  auto res = call(&GroupController::list_users, "GET", "/", "", group_param(kStaff));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(field(res.body, "username"), (std::vector<std::string>{"bert"}));
}

}  // namespace
}  // namespace kiv_server::http::controllers
