#include "http/controllers/user.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "admin_controller_fixture.hpp"
#include "http/admin_guard.hpp"
#include "services/service_cell.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/service_stubs.hpp"
#include "support/slapd_directory.hpp"

namespace kiv_server::http::controllers {
namespace {

constexpr const char* kAnna = "0000000000000000000000a1";    // local, active
constexpr const char* kBert = "0000000000000000000000b2";    // local, deleted
constexpr const char* kCarla = "0000000000000000000000c3";   // directory, active
constexpr const char* kNoName = "0000000000000000000000d4";  // local, active, empty username
constexpr const char* kRole = "0000000000000000000000e5";    // the role "viewer"

class UserRoutes : public AdminControllerTest {
 protected:
  static void SetUpTestSuite() {
    AdminControllerTest::SetUpTestSuite();
    morsk_ = std::make_unique<support::MorskStub>();
  }
  static void TearDownTestSuite() {
    morsk_.reset();
    AdminControllerTest::TearDownTestSuite();
  }
  void SetUp() override {
    AdminControllerTest::SetUp();
    morsk_->reset();
    auto client = morsk::MorskClient::create(morsk_->url(), "https://morsk.test", "mk", std::nullopt);
    ASSERT_TRUE(client);
    context_->morsk_client = std::move(*client);
    insert(
        "user",
        std::string(R"({"_id": {"$oid": ")") + kAnna +
            R"("}, "username": "anna", "email": "anna@example.org", "locale": "de_DE", "provider": {"type": "None"}})");
    insert(
        "user",
        std::string(R"({"_id": {"$oid": ")") + kBert +
            R"("}, "username": "bert", "locale": "en_US", "deleted_at": {"$date": 1600000000000}, "provider": {"type": "None"}})");
    insert(
        "user",
        std::string(R"({"_id": {"$oid": ")") + kCarla +
            R"("}, "username": "carla", "account_id": "501", "locale": "en_US", "provider": {"type": "JumpCloud"}})");
    insert("user", std::string(R"({"_id": {"$oid": ")") + kNoName +
                       R"("}, "username": "", "locale": "en_US", "provider": {"type": "None"}})");
    insert("role", std::string(R"({"_id": {"$oid": ")") + kRole + R"("}, "name": "viewer"})");
  }

  std::optional<model::User> user(const char* id) {
    auto found = repos_.user->find_one(db::filter_eq("_id", *model::ObjectId::from_hex(id)));
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  static std::vector<std::string> names(const std::string& json_array) {
    std::vector<std::string> out;
    for (const auto& u : nlohmann::json::parse(json_array)) out.push_back(u.at("username").get<std::string>());
    return out;
  }

  static inline std::unique_ptr<support::MorskStub> morsk_;
};

PathParams user_param(const std::string& id) { return {{"user_id", id}}; }

TEST_F(UserRoutes, ListFiltersByNameAndStatusAndPages) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    int status;
    V names;
  };
  const Case cases[] = {
      {"", 200, {"anna", "carla", ""}},
      {"status=Deleted", 200, {"bert"}},
      {"status=DELETED", 200, {"bert"}},
      {"status=all", 200, {"anna", "bert", "carla", ""}},
      {"status=gone", 200, {"anna", "carla", ""}},
      {"status=all&username=bert", 200, {"bert"}},
      {"username=bert", 200, {}},
      {"username=", 200, {""}},
      {"username=ANNA", 200, {}},
      {"step=1&page=1", 200, {"carla", ""}},
      {"step=2&page=1", 200, {""}},
      {"step=5000&page=0", 200, {"anna", "carla", ""}},
      {"step=x&page=1", 200, {}},  // batch size 1000: the second thousand
      {"step=1&page=x", 200, {"anna", "carla", ""}},
      {"status=all&step=1&page=3&step=1", 200, {""}},
      {"step=-1&page=1", 400, {}},                      // a negative skip
      {"step=1000&page=-1", 400, {}},                   // a negative skip
      {"step=1000&page=3000000", 400, {}},              // past 32 bits
      {"step=%zz&page=1", 200, {"anna", "carla", ""}},  // the query does not decode: no parameter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = call(&UserController::list, "GET", std::string("/user/?") + c.query);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(names(res.body), c.names);
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST_F(UserRoutes, ListAnswersTheRecordsJsonFormAndFailsWith500) {
  auto res = call(&UserController::list, "GET", "/user?username=anna");
  EXPECT_EQ(res.body,
            std::string(R"([{"_id":{"$oid":")") + kAnna +
                R"("},"username":"anna","email":"anna@example.org","locale":"de_DE","provider":{"type":"None"}}])");
  support::LogCapture logs;
  standin().fail_next(1, {"find"});
  res = call(&UserController::list, "GET", "/user/");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  auto lines = logs.lines_with("Can't get users from DB: MongoError(");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("kiv_server::http::controllers::user error ", 0), 0u) << lines[0];
}

TEST_F(UserRoutes, GetAnswersAnyStoredUserAnd400Otherwise) {
  support::LogCapture logs;
  auto res = call(&UserController::get, "GET", "/user/x", "", user_param("0000000000000000000000B2"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(
      res.body,
      std::string(R"({"_id":{"$oid":")") + kBert +
          R"("},"username":"bert","locale":"en_US","deleted_at":{"$date":{"$numberLong":1600000000000}},"provider":{"type":"None"}})");
  for (const auto& id :
       {std::string("0000000000000000000000ff"), std::string("0000000000000000000000b"), std::string("")}) {
    SCOPED_TRACE(id);
    res = call(&UserController::get, "GET", "/user/x", "", user_param(id));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "");
  }
  standin().fail_next(1, {"find"});
  EXPECT_EQ(call(&UserController::get, "GET", "/user/x", "", user_param(kAnna)).status, 400);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UserRoutes, CreateCallsTheIdentityServiceThenStoresTheUser) {
  morsk_->program("POST", "/user", {.body = R"({"user_id":"morsk-7"})"});
  support::LogCapture logs;
  auto res = call(&UserController::create, "POST", "/user/",
                  R"({"username": "bert", "password": "s3cret-pw", "given_name": "Bert", "locale": "fr_FR"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "morsk-7");  // plain text
  EXPECT_FALSE(res.headers.get("Content-Type"));
  auto sent = morsk_->requests_to("POST", "/user");
  ASSERT_EQ(sent.size(), 1u);
  auto sent_body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(sent_body.at("password"), "s3cret-pw");
  EXPECT_EQ(sent_body.at("username"), "bert");
  auto created = repos_.user->find(support::doc(R"({"username": "bert", "deleted_at": {"$exists": false}})"));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->size(), 1u);
  EXPECT_EQ(sent_body.at("user_id"), (*created)[0].id.to_hex());
  EXPECT_EQ((*created)[0].given_name, "Bert");
  EXPECT_EQ((*created)[0].locale, "fr_FR");
  EXPECT_FALSE((*created)[0].role_id);
  for (const auto& s : stored("user")) EXPECT_EQ(s.find("s3cret-pw"), std::string::npos);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UserRoutes, CreateRefusals) {
  struct Case {
    const char* name;
    std::string body;
    const char* log;  // the one line logged, or "" for none
    int morsk_calls;
  };
  const Case cases[] = {
      {"no username", R"({"password": "pw-1"})", "", 0},
      {"not UTF-8", "{\"username\": \"x\xff\"}", "", 0},
      {"an active user has the name", R"({"username": "anna", "password": "pw-2"})",
       "User can't be created. Username anna already exists.", 0},
      {"unknown provider, quoted by the parser",
       R"({"username": "zed", "password": "pw-3", "provider": {"type": "pw-3"}})", "unknown variant at line 1 column ",
       0},
      {"not JSON", R"({"username": "zed", "password": "pw-4")", "end of input at line 1 column ", 0},
      {"identity service refuses", R"({"username": "zed", "password": "pw-5"})",
       "User can't be created in morsk: Unexpected error code while creating morsk user: 409", 1},
  };
  morsk_->program("POST", "/user", {.status = 409});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    morsk_->reset();
    morsk_->program("POST", "/user", {.status = 409});
    support::LogCapture logs;
    auto res = call(&UserController::create, "POST", "/user/", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(morsk_->count("POST", "/user"), c.morsk_calls);
    auto lines = logs.lines();
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].find("pw-"), std::string::npos) << lines[0];
    }
  }
  EXPECT_EQ(stored("user").size(), 4u);
}

TEST_F(UserRoutes, CreateWithTheNameOfADeletedUserMakesASecondRecord) {
  morsk_->program("POST", "/user", {.body = R"({"user_id":"m-2"})"});
  EXPECT_EQ(call(&UserController::create, "POST", "/user/", R"({"username": "bert"})").status, 200);
  EXPECT_EQ(names(call(&UserController::list, "GET", "/user/?status=all&username=bert").body),
            (std::vector<std::string>{"bert", "bert"}));
}

TEST_F(UserRoutes, CreateDatabaseFailures) {
  morsk_->program("POST", "/user", {.body = R"({"user_id":"m-3"})"});
  {
    support::LogCapture logs;
    standin().fail_next(1, {"find"});
    EXPECT_EQ(call(&UserController::create, "POST", "/user/", R"({"username": "zed"})").status, 400);
    EXPECT_EQ(logs.lines_with("DB error : Get user failed: MongoError(").size(), 1u);
    EXPECT_EQ(morsk_->count("POST", "/user"), 0);
  }
  support::LogCapture logs;
  standin().fail_next(1, {"insert"});
  EXPECT_EQ(call(&UserController::create, "POST", "/user/", R"({"username": "zed"})").status, 400);
  EXPECT_EQ(logs.lines_with("User can't be created in kiv-server: ").size(), 1u);
  EXPECT_EQ(morsk_->count("POST", "/user"), 1);  // stays at the identity service
  EXPECT_EQ(stored("user").size(), 4u);
}

TEST_F(UserRoutes, SynchronizeAnswers500UntilTheAccountServiceRuns) {
  auto saved = services::service_cell().read([](const services::Services& s) { return s.account_service; });
  services::service_cell().write(
      [](services::Services& s) { s.account_service = services::account::AccountService{}; });
  {
    support::LogCapture logs;
    auto res = call(&UserController::synchronize, "POST", "/user/sync");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(logs.lines_with("Users synchronization failed: NotInitialized").size(), 1u);
  }
  services::service_cell().write([&](services::Services& s) { s.account_service.set_for_test(context_->clone(), {}); });
  EXPECT_EQ(call(&UserController::synchronize, "POST", "/user/sync").status, 200);  // no directory
  services::service_cell().write([&](services::Services& s) { s.account_service = saved; });
}

TEST_F(UserRoutes, SynchronizeAnswers500WhenAWriteOfTheRunFailed) {
  support::Slapd directory(support::kZoeLdif);
  auto ldap_service = services::account::ldap::LdapService::create(support::slapd_settings(directory));
  ASSERT_TRUE(ldap_service) << ldap_service.error().debug();
  auto saved = services::service_cell().read([](const services::Services& s) { return s.account_service; });
  services::service_cell().write(
      [&](services::Services& s) { s.account_service.set_for_test(context_->clone(), *ldap_service); });

  // zoe's upsert fails; carla, whom the directory no longer lists, is marked.
  standin().fail_next(1, {"update"});
  {
    support::LogCapture logs;
    auto res = call(&UserController::synchronize, "POST", "/user/sync");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(logs.lines_with("Users synchronization failed: DatabaseWriteFailures(1)").size(), 1u);
  }
  EXPECT_TRUE(user(kCarla)->deleted_at);
  EXPECT_EQ(call(&UserController::synchronize, "POST", "/user/sync").status, 200);
  auto zoe = repos_.user->find_one(db::filter_eq("account_id", std::string("777")));
  ASSERT_TRUE(zoe);
  EXPECT_TRUE(*zoe);
  services::service_cell().write([&](services::Services& s) { s.account_service = saved; });
}

TEST_F(UserRoutes, UpdatePasswordGoesToTheIdentityServiceForLocalUsersOnly) {
  const std::string path = std::string("/user/") + kAnna + "/password";
  morsk_->program("PUT", path, {.body = R"({"user_id":"x"})"});
  support::LogCapture logs;
  auto res = call(&UserController::update_password, "PUT", path, R"({"password": "n3w-pw"})", user_param(kAnna));
  EXPECT_EQ(res.status, 200);
  auto sent = morsk_->requests_to("PUT", path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json({{"password", "n3w-pw"}}));

  struct Case {
    const char* name;
    const char* id;
    const char* body;
  };
  const Case refused[] = {{"directory user", kCarla, R"({"password": "n3w-pw"})"},
                          {"no such user", "0000000000000000000000ff", R"({"password": "n3w-pw"})"},
                          {"password is a number", kAnna, R"({"password": 7})"},
                          {"not JSON", kAnna, "n3w-pw"},
                          {"empty", kAnna, ""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(&UserController::update_password, "PUT", path, c.body, user_param(c.id)).status, 400);
  }
  EXPECT_EQ(morsk_->requests().size(), 1u);
  EXPECT_TRUE(logs.lines().empty());

  morsk_->program("PUT", path, {.status = 500});
  EXPECT_EQ(call(&UserController::update_password, "PUT", path, R"({"password": "n3w-pw"})", user_param(kAnna)).status,
            400);
  auto lines = logs.lines_with(
      "Password can't be updated on morsk: Unexpected error code while updating morsk user password: 500");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("n3w-pw"), std::string::npos);
}

TEST_F(UserRoutes, UpdateMergesTheGivenMembersIntoALocalUser) {
  morsk_->program("PUT", "/user", {.body = R"({"user_id":"x"})"});
  const std::string body = std::string(R"({"user_id": ")") + "0000000000000000000000A1" +
                           R"(", "name": "Anna A.", "address": {"locality": "Graz"}, "password": "ignored-pw"})";
  auto res = call(&UserController::update, "PUT", "/user/", body);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "0000000000000000000000A1");  // as received
  EXPECT_FALSE(res.headers.get("Content-Type"));
  ASSERT_EQ(morsk_->count("PUT", "/user"), 1);
  auto anna = user(kAnna);
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->username, "anna");
  EXPECT_EQ(anna->name, "Anna A.");
  EXPECT_EQ(anna->email, "anna@example.org");
  EXPECT_EQ(anna->locale, "de_DE");
  ASSERT_TRUE(anna->address);
  EXPECT_EQ(anna->address->locality, "Graz");
  for (const auto& s : stored("user")) EXPECT_EQ(s.find("ignored-pw"), std::string::npos);
}

// Profile edits that wait on the identity service after they read the user.
class UserUpdatesAtOnce : public UserRoutes {
 protected:
  void SetUp() override {
    UserRoutes::SetUp();
    hold_updates();
  }
  // The identity service holds its answers to profile edits until released.
  void hold_updates() {
    morsk_->reset();
    morsk_->program("PUT", "/user", {.body = R"({"user_id":"x"})", .held = true});
  }
  // PUT /user/ of `members` for Anna, on a thread of its own.
  std::thread update(const std::string& members, int& status) {
    const std::string body = std::string(R"({"user_id": ")") + kAnna + "\", " + members + "}";
    return std::thread([this, body, &status] { status = call(&UserController::update, "PUT", "/user/", body).status; });
  }
  bool at_identity_service(int n) {
    return support::eventually([&] { return morsk_->count("PUT", "/user") == n; });
  }
};

TEST_F(UserUpdatesAtOnce, EditsOfDifferentMembersAllLand) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto given = "G" + std::to_string(round);
    const auto family = "F" + std::to_string(round);
    int first = 0, second = 0;
    auto a = update(R"("given_name": ")" + given + "\"", first);
    auto b = update(R"("family_name": ")" + family + "\"", second);
    const bool both_read = at_identity_service(2);
    morsk_->release();
    a.join();
    b.join();
    ASSERT_TRUE(both_read);
    EXPECT_EQ(first, 200);
    EXPECT_EQ(second, 200);
    auto anna = user(kAnna);
    ASSERT_TRUE(anna);
    EXPECT_EQ(anna->given_name, given);
    EXPECT_EQ(anna->family_name, family);
    EXPECT_EQ(anna->email, "anna@example.org");
    hold_updates();
  }
}

TEST_F(UserUpdatesAtOnce, AnEditKeepsTheRoleAndTheDeletionMarkGivenMeanwhile) {
  const std::string path = std::string("/user/") + kAnna;
  morsk_->program("DELETE", path, {});
  struct Case {
    std::string_view name;
    std::function<Response()> meanwhile;
    std::function<void(const model::User&)> check;
  };
  const Case kCases[] = {
      {"role",
       [&] {
         return call(&UserController::set_role, "PUT", path + "/role", R"({"role_name": "viewer"})", user_param(kAnna));
       },
       [](const model::User& u) { EXPECT_EQ(u.role_id, model::ObjectId::from_hex(kRole)); }},
      {"deletion", [&] { return call(&UserController::remove, "DELETE", path, "", user_param(kAnna)); },
       [](const model::User& u) { EXPECT_TRUE(u.deleted_at); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    auto edit = update(R"("name": "Anna A.")", status);
    const bool read = at_identity_service(1);
    const auto meanwhile = c.meanwhile().status;
    morsk_->release();
    edit.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(meanwhile, 200);
    EXPECT_EQ(status, 200);
    auto anna = user(kAnna);
    ASSERT_TRUE(anna);
    EXPECT_EQ(anna->name, "Anna A.");
    c.check(*anna);
    hold_updates();
    morsk_->program("DELETE", path, {});
  }
}

TEST_F(UserRoutes, UpdateRefusals) {
  support::LogCapture logs;
  for (const std::string& body : {std::string(R"({"user_id": ")") + kCarla + R"(", "name": "C"})",
                                 std::string(R"({"name": "C"})"), std::string(R"({"user_id": "nope", "name": "C"})"),
                                 std::string(R"({"user_id": "0000000000000000000000ff"})"), std::string("[")}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call(&UserController::update, "PUT", "/user/", body).status, 400);
  }
  EXPECT_EQ(morsk_->requests().size(), 0u);
  EXPECT_TRUE(logs.lines().empty());

  morsk_->program("PUT", "/user", {.status = 404});
  const std::string body = std::string(R"({"user_id": ")") + kAnna + R"(", "name": "Z"})";
  EXPECT_EQ(call(&UserController::update, "PUT", "/user/", body).status, 400);
  EXPECT_EQ(
      logs.lines_with("User can't be updated in morsk: Unexpected error code while updating morsk user: 404").size(),
      1u);
  morsk_->program("PUT", "/user", {.body = R"({"user_id":"x"})"});
  standin().fail_next(1, {"update"});
  EXPECT_EQ(call(&UserController::update, "PUT", "/user/", body).status, 400);
  EXPECT_EQ(user(kAnna)->name, std::nullopt);
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(UserRoutes, DeleteMarksALocalUserAfterTheIdentityService) {
  for (const char* id : {kAnna, kBert}) {  // a user already marked goes through again
    SCOPED_TRACE(id);
    const std::string path = std::string("/user/") + id;
    morsk_->program("DELETE", path, {});
    const auto before = model::now_datetime();
    auto res = call(&UserController::remove, "DELETE", path, "", user_param(id));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(morsk_->count("DELETE", path), 1);
    auto marked = user(id);
    ASSERT_TRUE(marked && marked->deleted_at);
    EXPECT_GE(*marked->deleted_at, before);
  }
  support::LogCapture logs;
  EXPECT_EQ(call(&UserController::remove, "DELETE", "/user/c", "", user_param(kCarla)).status, 400);
  EXPECT_EQ(morsk_->count("DELETE", std::string("/user/") + kCarla), 0);
  EXPECT_FALSE(user(kCarla)->deleted_at);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UserRoutes, DeleteFailures) {
  const std::string path = std::string("/user/") + kNoName;
  support::LogCapture logs;
  morsk_->program("DELETE", path, {.status = 500});
  EXPECT_EQ(call(&UserController::remove, "DELETE", path, "", user_param(kNoName)).status, 400);
  EXPECT_EQ(
      logs.lines_with("User can't be deleted from morsk: Unexpected error code while deleting morsk user: 500").size(),
      1u);
  morsk_->program("DELETE", path, {});
  standin().fail_next(1, {"update"});
  EXPECT_EQ(call(&UserController::remove, "DELETE", path, "", user_param(kNoName)).status, 400);
  EXPECT_EQ(logs.lines_with("User can't be updated to specify deleted time: MongoError(").size(), 1u);
  EXPECT_FALSE(user(kNoName)->deleted_at);
}

// A write asked of the identity service whose outcome is unknown (the
// request went and no answer came within the client's time, or a 200 came in
// a form that cannot be read) is answered 500, never 400: the account may
// have been made or changed. One that surely did nothing (the service could
// not be reached, or refused it) stays 400. Nothing is stored here then.
TEST_F(UserRoutes, AnIdentityServiceWriteOfUnknownOutcomeIsNotAnsweredAsRefused) {
  using namespace std::chrono_literals;
  using Route = ContextHandler;
  struct Write {
    const char* name;
    Route route;
    const char* method;
    std::string path;        // of the request here
    std::string morsk_path;  // of the call to the identity service
    std::string body;
  };
  const std::string password_path = std::string("/user/") + kAnna + "/password";
  const Write kWrites[] = {
      {"create", &UserController::create, "POST", "/user/", "/user", R"({"username": "zed", "password": "pw-9"})"},
      {"update", &UserController::update, "PUT", "/user/", "/user",
       std::string(R"({"user_id": ")") + kAnna + R"(", "name": "Anna B."})"},
      {"password", &UserController::update_password, "PUT", password_path, password_path, R"({"password": "n3w-pw"})"},
      {"delete", &UserController::remove, "DELETE", std::string("/user/") + kAnna, std::string("/user/") + kAnna, ""},
  };
  struct Outcome {
    const char* name;
    std::optional<support::StubAnswer> answer;  // none: the service cannot be reached
    int status;
  };
  const Outcome kOutcomes[] = {
      {"the answer comes after the deadline", support::StubAnswer{.body = R"({"user_id":"x"})", .delay = 2s}, 500},
      {"a 200 that is not JSON", support::StubAnswer{.body = "<html>"}, 500},
      {"a 200 without its user id", support::StubAnswer{.body = R"({"id":"x"})"}, 500},
      {"refused", support::StubAnswer{.status = 409}, 400},
      {"not reached", std::nullopt, 400},
  };
  for (const auto& o : kOutcomes) {
    for (const auto& w : kWrites) {
      // A delete reads no answer: its unreadable 200s are a success.
      if (w.route == &UserController::remove && o.answer && o.answer->status == 200 && o.answer->delay == 0s) continue;
      SCOPED_TRACE(std::string(w.name) + ", " + o.name);
      morsk_->reset();
      const auto url = o.answer ? morsk_->url() : std::string("http://127.0.0.1:1/");
      auto client = morsk::MorskClient::create(url, "https://morsk.test", "mk", std::nullopt,
                                               morsk::MorskOptions{.request_timeout = 300ms});
      ASSERT_TRUE(client);
      context_->morsk_client = std::move(*client);
      if (o.answer) morsk_->program(w.method, w.morsk_path, *o.answer);
      support::LogCapture logs;
      auto res = call(w.route, w.method, w.path, w.body, {{"user_id", kAnna}});
      EXPECT_EQ(res.status, o.status);
      if (o.answer) {
        EXPECT_EQ(morsk_->count(w.method, w.morsk_path), 1);
      }
      EXPECT_EQ(logs.lines_with("morsk").size(), 1u);
      EXPECT_EQ(stored("user").size(), 4u);
      EXPECT_FALSE(user(kAnna)->deleted_at);
      EXPECT_FALSE(user(kAnna)->name);
    }
  }
}

TEST_F(UserRoutes, SetRoleByIdOrNameOrRemovesItWithAnEmptyBody) {
  const auto admin = model::Role::default_admin().id;
  const auto viewer = *model::ObjectId::from_hex(kRole);
  ASSERT_TRUE(repos_.user->update_one(db::filter_eq("_id", *model::ObjectId::from_hex(kCarla)),
                                      db::set_update("role_id", viewer)));
  struct Case {
    const char* body;
    int status;
    std::optional<model::ObjectId> role_after;
    int role_logs;  // "Role does not exist in DB" then "Role could not be found in DB"
  };
  const Case cases[] = {
      {"", 200, std::nullopt, 0},  // takes the role away
      {"not json", 400, viewer, 0},
      {" ", 400, viewer, 0},
      {"\xff", 400, viewer, 0},
      {"{}", 400, viewer, 0},
      {R"({"role_name": 1})", 400, viewer, 0},
      {R"({"role_name": "admin"})", 200, admin, 0},
      {R"({"role_id": "0000000000000000000000E5"})", 200, viewer, 0},
      {R"({"role_name": "nobody"})", 400, viewer, 1},
      {R"({"role_id": "0000000000000000000000ff", "role_name": "admin"})", 400, viewer, 1},
      {R"({"role_id": "bad", "role_name": "admin"})", 400, viewer, 1},
      {R"({"role_id": 5, "role_name": "admin"})", 200, admin, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    support::LogCapture logs;
    auto res = call(&UserController::set_role, "PUT", "/user/x/role", c.body, user_param(kCarla));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(user(kCarla)->role_id, c.role_after);
    auto lines = logs.lines();
    if (c.role_logs) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "kiv_server::http::controllers::user error Role does not exist in DB");
      EXPECT_EQ(lines[1], "kiv_server::http::controllers::user error Role could not be found in DB");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    ASSERT_TRUE(repos_.user->update_one(db::filter_eq("_id", *model::ObjectId::from_hex(kCarla)),
                                        db::set_update("role_id", viewer)));
  }
  standin().fail_next(1, {"update"});
  EXPECT_EQ(call(&UserController::set_role, "PUT", "/", R"({"role_name": "admin"})", user_param(kCarla)).status, 400);
  EXPECT_EQ(user(kCarla)->role_id, viewer);
  standin().fail_next(1, {"update"});
  EXPECT_EQ(call(&UserController::set_role, "PUT", "/", "", user_param(kCarla)).status, 400);
  EXPECT_EQ(user(kCarla)->role_id, viewer);
  // Taking away a role that is not there is no error.
  EXPECT_EQ(call(&UserController::set_role, "PUT", "/", "", user_param(kCarla)).status, 200);
  EXPECT_EQ(call(&UserController::set_role, "PUT", "/", "", user_param(kCarla)).status, 200);
  EXPECT_FALSE(user(kCarla)->role_id);
  for (const auto& raw : stored("user")) EXPECT_EQ(raw.find("role_id"), std::string::npos) << raw;
  EXPECT_EQ(call(&UserController::set_role, "PUT", "/", R"({"role_name": "admin"})", user_param("ff")).status, 400);
}

TEST_F(UserRoutes, RoutesRunTheGuardAndRefuseRequestsBridgedFromPeers) {
  auto config = context_->config;
  config.api_key = "the-api-key";
  auto context = support::make_server_context(repos_, config);
  HttpApp app({}, {UserController::register_routes(context, AdminGuard(context).as_guard())});
  struct Case {
    const char* method;
    const char* target;
    bool peer;
    int status;
  };
  const Case cases[] = {
      {"GET", "/user", false, 200},
      {"GET", "/user/", false, 200},
      {"GET", "/user/0000000000000000000000a1", false, 200},
      {"GET", "/user/", true, 401},
      {"POST", "/user/sync", true, 401},
      {"PUT", "/user/0000000000000000000000a1/role", true, 401},
      {"PATCH", "/user/", false, 405},
      {"GET", "/user/a/b", false, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.headers.add("Authorization", "Bearer the-api-key");
    if (c.peer) req.peer = PeerMark{7};
    EXPECT_EQ(app.handle(req).status, c.status);
  }
}

}  // namespace
}  // namespace kiv_server::http::controllers
