#include "http/controllers/account.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/service_cell.hpp"
#include "support/database_fixture.hpp"
#include "support/directory_servers.hpp"
#include "support/log_capture.hpp"
#include "support/server_context_builder.hpp"

namespace kiv_server::http::controllers {
namespace {

using support::doc;
using support::insert_raw;

class Login : public support::RepositoriesTest {
 protected:
  static void SetUpTestSuite() {
    RepositoriesTest::SetUpTestSuite();
    directory_ = std::make_unique<support::Slapd>(R"(dn: uid=anna,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: posixAccount
uid: anna
cn: Anna
sn: A
uidNumber: 501
gidNumber: 1
homeDirectory: /tmp
userPassword: annpw
)");
  }
  static void TearDownTestSuite() {
    directory_.reset();
    RepositoriesTest::TearDownTestSuite();
  }
  void SetUp() override {
    RepositoriesTest::SetUp();
    context_ = std::make_unique<ServerContext>(support::make_server_context(repos_));
  }
  void TearDown() override {
    services::service_cell().write(
        [&](services::Services& s) { s.account_service.set_for_test(context_->clone(), {}); });
  }
  void with_directory() {
    config::LdapSetting settings;
    settings.server_type = config::LdapServerType::JumpCloud;
    settings.server_url = directory_->url();
    settings.username = support::Slapd::kAdmin;
    settings.password = support::Slapd::kAdminPassword;
    settings.base_dn = support::Slapd::kSuffix;
    auto backend = services::account::ldap::LdapService::create(settings);
    ASSERT_TRUE(backend);
    services::service_cell().write(
        [&](services::Services& s) { s.account_service.set_for_test(context_->clone(), std::move(*backend)); });
  }
  Response login(const std::string& body) {
    Request req{"POST", "/account/login"};
    req.body = body;
    Response res = answer(AccountController::login(*context_, req));
    return res;
  }

  static inline std::unique_ptr<support::Slapd> directory_;
  std::unique_ptr<ServerContext> context_;
};

TEST_F(Login, MalformedBodiesAndNoDirectory) {
  support::LogCapture logs;
  for (const char* body : {R"({"username": "anna"})", "[1]", "12", "", "{\"username\": 1, \"password\": \"x\"}",
                           "{\"username\":\"a\",\"password\":\"\xff\"}"}) {
    SCOPED_TRACE(body);
    auto res = login(body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_TRUE(logs.lines().empty());
  auto res = login(R"({"username": "anna", "password": "annpw"})");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(logs.lines_with("User can't be logged in: NoAccountInterfaceConfigured").size(), 1u);
}

TEST_F(Login, FirstLoginCreatesTheRecordAndLaterOnesFindIt) {
  with_directory();
  support::LogCapture logs;
  auto first = login(R"({"username": "anna", "password": "annpw", "extra": true})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto stored = repos_.user->find_one(doc(R"({"account_id": "501"})"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->locale, "en_US");
  EXPECT_FALSE((*stored)->role_id);
  EXPECT_EQ(first.body, R"({"user_id":")" + (*stored)->id.to_hex() +
                            R"(","username":"anna","family_name":"A","name":"Anna","provider":{"type":"JumpCloud"}})");
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  auto second = login(R"({"username": "anna", "password": "annpw"})");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(repos_.user->find(doc("{}"))->size(), 1u);

  for (const char* body : {R"({"username": "anna", "password": "wrong"})", R"({"username": "anna", "password": ""})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(login(body).status, 401);
  }
  EXPECT_EQ(logs.lines_with("User can't be logged in: LdapAccountError(IO(").size(), 2u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("annpw"), std::string::npos) << line;
}

TEST_F(Login, FirstLoginsAtOnceStoreOneRecord) {
  with_directory();
  constexpr int kLogins = 4;
  std::vector<Response> answers(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] { answers[i] = login(R"({"username": "anna", "password": "annpw"})"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answers.front().body);
  }
  EXPECT_EQ(repos_.user->find(doc("{}"))->size(), 1u);
}

TEST_F(Login, ADeletedRecordIsFoundAndANameHeldByAnotherRecordRefuses) {
  with_directory();
  insert_raw(
      *pool_, "user",
      R"({"_id": {"$oid": "0000000000000000000000aa"}, "username": "anna", "account_id": "local-1", "locale": "en_US", "provider": {"type": "None"}})");
  support::LogCapture logs;
  auto clash = login(R"({"username": "anna", "password": "annpw"})");
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(logs.lines_with("Username anna already exists. User can't be inserted.").size(), 1u);

  insert_raw(
      *pool_, "user",
      R"({"_id": {"$oid": "0000000000000000000000bb"}, "username": "anna-old", "account_id": "501", "locale": "en_US", "deleted_at": {"$date": "2020-01-01T00:00:00Z"}, "provider": {"type": "JumpCloud"}})");
  auto deleted = login(R"({"username": "anna", "password": "annpw"})");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_NE(deleted.body.find(R"("user_id":"0000000000000000000000bb")"), std::string::npos) << deleted.body;
}

}  // namespace
}  // namespace kiv_server::http::controllers
