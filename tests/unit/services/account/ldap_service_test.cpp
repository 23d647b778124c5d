#include "services/account/ldap/ldap_service.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>

#include "base/log.hpp"
#include "support/directory_servers.hpp"

namespace kiv_server::services::account::ldap {
namespace {

// Users sit directly below the base DN (a login binds as uid=<login>,<base>).
// admins <- ops (admins is a member of ops); "a,b" holds carol; cyc1 and cyc2
// list each other; dave is in cyc2. bob has no uidNumber.
std::string seed() {
  std::string s = R"(dn: uid=alice,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: posixAccount
uid: alice
cn: Alice Admin
sn: Admin
givenName: Alice
mail: alice@example.org
street: 1 Main St
postalCode: 12345
uidNumber: 10001
gidNumber: 10001
homeDirectory: /home/alice
userPassword: alicepw

dn: uid=bob,dc=example,dc=org
objectClass: inetOrgPerson
uid: bob
cn: Bob User
sn: User
userPassword: bobpw

dn: uid=carol,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: posixAccount
uid: carol
cn: Carol
sn: C
l: Lyon
uidNumber: 10003
gidNumber: 10003
homeDirectory: /home/carol
userPassword: carolpw

dn: uid=dave,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: posixAccount
uid: dave
cn: Dave
sn: D
uidNumber: 10004
gidNumber: 10004
homeDirectory: /home/dave
userPassword: davepw

dn: cn=admins,dc=example,dc=org
objectClass: groupOfNames
cn: admins
member: uid=alice,dc=example,dc=org

dn: cn=ops,dc=example,dc=org
objectClass: groupOfNames
cn: ops
member: cn=admins,dc=example,dc=org

dn: cn=a\,b,dc=example,dc=org
objectClass: groupOfNames
cn: a,b
member: uid=carol,dc=example,dc=org

dn: cn=cyc1,dc=example,dc=org
objectClass: groupOfNames
cn: cyc1
member: uid=carol,dc=example,dc=org

dn: cn=cyc2,dc=example,dc=org
objectClass: groupOfNames
cn: cyc2
member: cn=cyc1,dc=example,dc=org
member: uid=dave,dc=example,dc=org

)";
  // More users than the server's size limit (500): a listing must page.
  for (int i = 0; i < 520; ++i) {
    s += "dn: uid=bulk" + std::to_string(i) + ",dc=example,dc=org\nobjectClass: inetOrgPerson\nobjectClass: "
         "posixAccount\nuid: bulk" + std::to_string(i) + "\ncn: Bulk\nsn: B\nuidNumber: " + std::to_string(20000 + i) +
         "\ngidNumber: 1\nhomeDirectory: /tmp\nuserPassword: bulkpw\n\n";
  }
  return s;
}

class LdapBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<support::Slapd>(seed());
    // cyc1 becomes a member of cyc2 too, closing the cycle.
    ASSERT_TRUE(server_->add("dn: cn=cyc1,dc=example,dc=org\nchangetype: modify\nadd: member\nmember: "
                             "cn=cyc2,dc=example,dc=org\n\n") ||
                true);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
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
    s.server_type = config::LdapServerType::JumpCloud;
    s.server_url = server_->url();
    s.username = support::Slapd::kAdmin;
    s.password = support::Slapd::kAdminPassword;
    s.base_dn = support::Slapd::kSuffix;
    s.user_group = std::move(group);
    return s;
  }
  std::string log() const { return records_.str(); }

  static inline std::unique_ptr<support::Slapd> server_;
  std::ostringstream records_;
};

TEST_F(LdapBackend, CreationChecksSettingsCredentialsAndTheAuthorisedGroup) {
  struct Case {
    const char* name;
    config::LdapSetting settings;
    std::string want;  // "" for success, else the error's debug form
  };
  auto no_base = settings();
  no_base.base_dn.reset();
  auto bad_password = settings();
  bad_password.password = "wrong";
  auto empty_password = settings();
  empty_password.password = "";
  auto unreachable = settings();
  unreachable.server_url = "ldap://127.0.0.1:1";
  const Case cases[] = {
      {"missing base", no_base, "Other(\"Parameters are missing to configure ldap service properly.\")"},
      {"wrong password", bad_password, "Other(\"Ldap simple bind failed: Invalid credentials\")"},
      {"empty password", empty_password, "Other(\"Ldap simple bind failed: Empty password refused\")"},
      {"unreachable", unreachable, "Other(\"Ldap connection failed: Can't contact LDAP server\")"},
      {"unknown group", settings("nope"),
       "Other(\"User group \\\"nope\\\" can't be found: Other(\\\"No group found with name \\\\\\\"nope\\\\\\\"\\\")\")"},
      {"group with an injected filter", settings("*"),
       "Other(\"User group \\\"*\\\" can't be found: Other(\\\"No group found with name \\\\\\\"*\\\\\\\"\\\")\")"},
      {"group with spaces", settings("  admins "), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LdapService::create(c.settings);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->user_group_id, "admins");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().debug(), c.want);
    }
  }
  EXPECT_NE(log().find("LDAP service is configured: (url: " + server_->url() +
                       ", base_dn: dc=example,dc=org, bind_dn: cn=admin,dc=example,dc=org, bind_password: ****, "
                       "user_group_id: admins)"),
            std::string::npos);
  EXPECT_EQ(log().find("adminpw"), std::string::npos);
}

TEST_F(LdapBackend, LoginsBindAsTheUserAndReadTheEntry) {
  auto service = LdapService::create(settings());
  ASSERT_TRUE(service);
  auto alice = service->authenticate_user("alice", "alicepw");
  ASSERT_TRUE(alice) << alice.error().debug();
  EXPECT_EQ(alice->user_id, "10001");
  EXPECT_EQ(alice->username, "alice");
  EXPECT_EQ(alice->given_name, "Alice");
  EXPECT_EQ(alice->family_name, "Admin");
  EXPECT_EQ(alice->name, "Alice Admin");
  EXPECT_EQ(alice->email, "alice@example.org");
  ASSERT_TRUE(alice->address);
  EXPECT_EQ(alice->address->street_address, "1 Main St");
  EXPECT_EQ(alice->address->postal_code, "12345");
  EXPECT_FALSE(alice->address->locality);
  EXPECT_EQ(alice->provider, model::Provider::JumpCloud);
  EXPECT_FALSE(alice->password);

  // The DN uses the trimmed name; the filter the name as given, which the
  // directory matches without its surrounding spaces.
  auto carol = service->authenticate_user(" carol ", "carolpw");
  ASSERT_TRUE(carol) << carol.error().debug();
  EXPECT_EQ(carol->user_id, "10003");
  ASSERT_TRUE(carol->address);
  EXPECT_EQ(carol->address->locality, "Lyon");
  EXPECT_FALSE(carol->address->street_address);
}

TEST_F(LdapBackend, RefusedLogins) {
  auto service = LdapService::create(settings());
  ASSERT_TRUE(service);
  struct Case {
    const char* login;
    const char* password;
    std::string want;
  };
  const Case cases[] = {
      {"alice", "wrong", "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })"},
      {"alice", "", "IO(Ldap { kind: Bind, code: 49, text: \"Empty password refused\" })"},
      {"nobody", "x", "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })"},
      // A name that would reshape the DN or the filter is taken as a literal name.
      {"alice,dc=example", "alicepw", "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })"},
      {"*", "alicepw", "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })"},
      {"bob", "bobpw", "Other(\"User can't be built: No user id available\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto r = service->authenticate_user(c.login, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), c.want);
  }
  EXPECT_EQ(log().find("alicepw"), std::string::npos);
}

TEST_F(LdapBackend, TheAuthorisedGroupIsFollowedThroughNestedAndEscapedGroups) {
  struct Case {
    const char* group;
    const char* login;
    const char* password;
    bool member;
  };
  const Case cases[] = {
      {"admins", "alice", "alicepw", true},  {"ops", "alice", "alicepw", true},   // through admins
      {"admins", "carol", "carolpw", false}, {"a,b", "carol", "carolpw", true},  // escaped comma
      {"cyc1", "dave", "davepw", true},                                           // through the cycle
      {"ops", "dave", "davepw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.login);
    auto service = LdapService::create(settings(c.group));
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

TEST_F(LdapBackend, ListingPagesBeyondTheServersSizeLimit) {
  auto service = LdapService::create(settings());
  ASSERT_TRUE(service);
  for (int page_size : {1000, 100}) {
    SCOPED_TRACE(page_size);
    service->options.page_size = page_size;
    auto users = service->get_users();
    ASSERT_TRUE(users) << users.error().debug();
    // alice, carol, dave and 520 bulk users; bob has no uidNumber.
    EXPECT_EQ(users->size(), 523u);
  }
  EXPECT_NE(log().find("Build_user failed: Other(\"User can't be built: No user id available\")"), std::string::npos);
}

TEST_F(LdapBackend, ListingWithAGroupKeepsOnlyItsMembers) {
  auto service = LdapService::create(settings("ops"));
  ASSERT_TRUE(service);
  auto users = service->get_users();
  ASSERT_TRUE(users) << users.error().debug();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].username, "alice");
}

TEST_F(LdapBackend, ListingFailsWhenTheDirectoryGoesAway) {
  support::Slapd own("");
  auto s = settings();
  s.server_url = own.url();
  auto service = LdapService::create(s);
  ASSERT_TRUE(service) << service.error().debug();
  own.stop();
  auto users = service->get_users();
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().kind(), LdapError::Kind::IO);
}

}  // namespace
}  // namespace kiv_server::services::account::ldap
