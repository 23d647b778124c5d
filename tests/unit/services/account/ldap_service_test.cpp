/*
 * Runs LdapService against the shared slapd: creation with good and bad settings, logins, refusals
 * and listings. Each test creates its service from settings(), changed where the case needs it,
 * and reads results either from the returned value or from the log records the fixture captures.
 * The tests rely on the entries of ldap_seed(), in particular on bob having no uidNumber. The last
 * test starts a server of its own because it has to stop it.
 */
#include "services/account/ldap/ldap_service.hpp"

#include <gtest/gtest.h>

#include "unit/services/account/directory_backends.hpp"

namespace kiv_server::services::account::ldap {
namespace {

TEST_F(LdapBackend, CreationChecksSettingsCredentialsAndTheAuthorisedGroup) {
  struct Case {
    const char* name;
    config::LdapSetting settings;
    std::string want;  // "" for success, else the error's debug form
  };
  // settings() returns a new object each time, so every variant below differs from the working
  // settings in one field.
  auto no_base = settings();
  no_base.base_dn.reset();
  auto bad_password = settings();
  bad_password.password = "wrong";
  auto empty_password = settings();
  empty_password.password = "";
  auto unreachable = settings();
  unreachable.server_url = "ldap://127.0.0.1:1";
  // The inner error's debug form is quoted again inside the outer message, which is why the group
  // name's quotes carry several backslashes. The group "*" must be looked up as a literal name:
  // taken as a wildcard it would match the seeded groups. In the last case the spaces around the
  // name are dropped, leaving the id "admins".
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
  // Only the case that succeeds names admins as its group, so this record comes from it. The
  // password is masked there, and the check after it covers every record of the test, debug level
  // included.
  EXPECT_NE(log().find("LDAP service is configured: (url: " + shared_slapd()->url() +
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
  // The id is the entry's uidNumber, not its uid or its DN.
  EXPECT_EQ(alice->user_id, "10001");
  EXPECT_EQ(alice->username, "alice");
  EXPECT_EQ(alice->given_name, "Alice");
  EXPECT_EQ(alice->family_name, "Admin");
  EXPECT_EQ(alice->name, "Alice Admin");
  EXPECT_EQ(alice->email, "alice@example.org");
  ASSERT_TRUE(alice->address);
  EXPECT_EQ(alice->address->street_address, "1 Main St");
  EXPECT_EQ(alice->address->postal_code, "12345");
  // An address is built even when some of its parts are missing; those stay unset. Alice has a
  // street and a postal code but no l attribute, while carol further down has only l.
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
  // (The refusals every back-end makes: directory_backend_test.cpp.)
  const Case cases[] = {
      // A name that would reshape the DN or the filter is taken as a literal name.
      {"alice,dc=example", "alicepw", "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })"},
      {"*", "alicepw", "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })"},
      {"bob", "bobpw", "Other(\"User can't be built: No user id available\")"},
  };
  // The first two fail at the bind. Bob's password is right, so his login gets past the bind and
  // fails only when the user is built from an entry without uidNumber.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto r = service->authenticate_user(c.login, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), c.want);
  }
  EXPECT_EQ(log().find("alicepw"), std::string::npos);
}

TEST_F(LdapBackend, ListingPagesBeyondTheServersSizeLimit) {
  auto service = LdapService::create(settings());
  ASSERT_TRUE(service);
  // One page size lies above the server's limit of 500 and one below it. With 100, the 520 bulk
  // users alone need six pages, so the total is right only if the listing goes on after the first
  // page.
  for (int page_size : {1000, 100}) {
    SCOPED_TRACE(page_size);
    service->options.page_size = page_size;
    auto users = service->get_users();
    ASSERT_TRUE(users) << users.error().debug();
    // alice, carol, dave and 520 bulk users; bob has no uidNumber.
    EXPECT_EQ(users->size(), 523u);
  }
  // An entry that cannot be turned into a user is logged and left out; it does not fail the
  // listing.
  EXPECT_NE(log().find("Build_user failed: Other(\"User can't be built: No user id available\")"), std::string::npos);
}

TEST_F(LdapBackend, ListingFailsWhenTheDirectoryGoesAway) {
  // Stopping the shared slapd would break the other tests that use it. This one starts empty,
  // which is enough for creation because the settings name no group.
  support::Slapd own("");
  auto s = settings();
  s.server_url = own.url();
  auto service = LdapService::create(s);
  ASSERT_TRUE(service) << service.error().debug();
  // Stopped only after creation, which itself binds to the server, so that the failure comes from
  // the listing.
  own.stop();
  auto users = service->get_users();
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().kind(), LdapError::Kind::IO);
}

}  // namespace
}  // namespace kiv_server::services::account::ldap
