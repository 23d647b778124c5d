#include "services/account/ad/ad_service.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "support/directory_servers.hpp"

namespace kiv_server::services::account::ad {
namespace {

TEST(ActiveDirectoryCreation, AnUnreachableServerIsAConnectionFailure) {
  config::LdapSetting s;
  s.server_type = config::LdapServerType::ActiveDirectory;
  s.server_url = "ldap://127.0.0.1:1";
  s.username = "svc-ldap@test.lan";
  s.password = "Svc!Passw0rd1";
  auto refused = AdService::create(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Ldap connection failed: Can't contact LDAP server");
}

// One Samba domain controller for the suite (realm TEST.LAN): alice is in
// engineering, bob in backend, engineering in staff, backend in engineering;
// carol's primary group is staff; svc-ldap reads the directory.
class ActiveDirectoryBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!support::AdDomainController::available()) {
      // CI runs as root with the packages installed: there it must run.
      if (std::getenv("CI") != nullptr) FAIL() << "the domain controller cannot be started in CI";
      return;
    }
    dc_ = std::make_unique<support::AdDomainController>();
  }
  static void TearDownTestSuite() { dc_.reset(); }

  void SetUp() override {
    if (!dc_) GTEST_SKIP() << "needs root and Samba's domain controller";
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(records_);
    sink->set_pattern("%l %n - %v");
    base::set_logger_factory([sink](const std::string& target) {
      auto l = std::make_shared<spdlog::logger>(target, sink);
      l->set_level(spdlog::level::debug);
      return l;
    });
  }
  void TearDown() override { base::set_logger_factory(nullptr); }

  static config::LdapSetting settings(std::optional<std::string> group = {}) {
    config::LdapSetting s;
    s.server_type = config::LdapServerType::ActiveDirectory;
    s.server_url = dc_->url();
    s.username = "svc-ldap@test.lan";
    s.password = "Svc!Passw0rd1";
    s.user_group = std::move(group);
    return s;
  }
  std::string log() const { return records_.str(); }

  static inline std::unique_ptr<support::AdDomainController> dc_;
  std::ostringstream records_;
};

TEST_F(ActiveDirectoryBackend, CreationReadsTheNamingContextAndTheGroup) {
  auto service = AdService::create(settings(" staff "));
  ASSERT_TRUE(service) << service.error().debug();
  EXPECT_EQ(service->base_dn, "DC=test,DC=lan");
  EXPECT_EQ(service->domain, "test.lan");
  ASSERT_TRUE(service->user_group_id);
  EXPECT_TRUE(service->user_group_id->starts_with("S-1-5-21-"));
  EXPECT_NE(log().find("AD service is configured: base_dn=\"DC=test,DC=lan\", domain=\"test.lan\", user_group_id=\"S-1-5-21-"),
            std::string::npos);

  auto wrong = settings();
  wrong.password = "nope";
  auto refused = AdService::create(wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Ldap simple bind failed: ")) << refused.error().debug();

  auto empty = settings();
  empty.password = "";
  EXPECT_FALSE(AdService::create(empty));

  auto missing = settings();
  missing.username.reset();
  EXPECT_EQ(AdService::create(missing).error().debug(),
            "Other(\"Parameters are missing to configure active directory service properly.\")");

  auto unknown = AdService::create(settings("nosuch*"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().debug(),
            "Other(\"User group \\\"nosuch*\\\" can't be found: Other(\\\"No group found with name "
            "\\\\\\\"nosuch*\\\\\\\"\\\")\")");
  EXPECT_EQ(log().find("Svc!Passw0rd1"), std::string::npos);
}

TEST_F(ActiveDirectoryBackend, LoginFormsFindTheAccount) {
  auto service = AdService::create(settings());
  ASSERT_TRUE(service) << service.error().debug();
  for (const char* login : {"alice", "TEST\\alice", "alice@test.lan", "alice@TEST.LAN", " alice "}) {
    SCOPED_TRACE(login);
    auto user = service->authenticate_user(login, "Al1ce!Passw0rd");
    ASSERT_TRUE(user) << user.error().debug();
    EXPECT_EQ(user->username, "alice@test.lan");
    EXPECT_EQ(user->given_name, "Alice");
    EXPECT_EQ(user->family_name, "Liddell");
    EXPECT_EQ(user->email, "alice@test.lan");
    EXPECT_EQ(user->provider, model::Provider::ActiveDirectory);
    EXPECT_TRUE(user->user_id && user->user_id->starts_with("S-1-5-21-"));
  }
}

TEST_F(ActiveDirectoryBackend, RefusedLogins) {
  auto service = AdService::create(settings());
  ASSERT_TRUE(service);
  struct Case {
    const char* login;
    const char* password;
    AdError::Kind kind;
  };
  const Case cases[] = {
      {"alice", "wrong", AdError::Kind::IO},
      {"alice", "", AdError::Kind::IO},
      {"nobody", "x", AdError::Kind::IO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto r = service->authenticate_user(c.login, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
  }
  EXPECT_EQ(service->authenticate_user("alice", "").error().debug(),
            "IO(Ldap { kind: Bind, code: 49, text: \"Empty password refused\" })");
}

TEST_F(ActiveDirectoryBackend, MembershipFollowsNestedGroupsAndThePrimaryGroupBySid) {
  struct Case {
    const char* group;
    const char* login;
    const char* password;
    bool member;
  };
  const Case cases[] = {
      {"staff", "alice", "Al1ce!Passw0rd", true},        // engineering <- staff
      {"staff", "bob", "B0b!Passw0rd", true},            // backend <- engineering <- staff
      {"staff", "carol", "C4rol!Passw0rd", true},        // primary group only
      {"engineering", "carol", "C4rol!Passw0rd", false},
      {"backend", "alice", "Al1ce!Passw0rd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.login);
    auto service = AdService::create(settings(c.group));
    ASSERT_TRUE(service) << service.error().debug();
    auto r = service->authenticate_user(c.login, c.password);
    if (c.member) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().debug(), "Other(\"User is not a member of the authorized group\")");
    }
  }
}

TEST_F(ActiveDirectoryBackend, ListingPagesAndKeepsTheGroupsMembers) {
  auto service = AdService::create(settings());
  ASSERT_TRUE(service);
  service->options.page_size = 5;
  auto all = service->get_users();
  ASSERT_TRUE(all) << all.error().debug();
  std::set<std::string> names;
  for (const auto& u : *all) names.insert(u.username.value_or(""));
  EXPECT_GE(all->size(), 29u);  // 4 accounts, 25 bulk users, the built-in ones
  EXPECT_TRUE(names.count("bulk25@test.lan")) << "paged listing lost entries";
  EXPECT_TRUE(names.count("carol@test.lan"));

  auto staff = AdService::create(settings("staff"));
  ASSERT_TRUE(staff);
  staff->options.page_size = 5;
  auto members = staff->get_users();
  ASSERT_TRUE(members) << members.error().debug();
  std::set<std::string> member_names;
  for (const auto& u : *members) member_names.insert(u.username.value_or(""));
  EXPECT_EQ(member_names, (std::set<std::string>{"alice@test.lan", "bob@test.lan", "carol@test.lan"}));
}

}  // namespace
}  // namespace kiv_server::services::account::ad
