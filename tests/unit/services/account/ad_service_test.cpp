/*
 * Tests the Active Directory service against a real backend: creating it from settings, logging in
 * with the various forms of a user name, and listing users page by page. AdService::create already
 * connects, binds and looks up the naming context and the user group, so wrong settings show there
 * and not at the first login.
 */
#include "services/account/ad/ad_service.hpp"

#include <gtest/gtest.h>

#include <set>

#include "unit/services/account/directory_backends.hpp"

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

TEST_F(ActiveDirectoryBackend, CreationReadsTheNamingContextAndTheGroup) {
  // The blanks around the group name must not matter: the group is still found and its SID kept as
  // user_group_id.
  auto service = AdService::create(settings(" staff "));
  ASSERT_TRUE(service) << service.error().debug();
  EXPECT_EQ(service->base_dn, "DC=test,DC=lan");
  // Derived from the naming context: the parts of DC=test,DC=lan joined by a dot give test.lan.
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
  // LDAP allows a simple bind with a name and an empty password, which a server may answer with
  // success without checking anything. Creation must fail all the same.
  empty.password = "";
  EXPECT_FALSE(AdService::create(empty));

  auto missing = settings();
  missing.username.reset();
  EXPECT_EQ(AdService::create(missing).error().debug(),
            "Other(\"Parameters are missing to configure active directory service properly.\")");

  // The star is a wildcard in LDAP filters; here it is part of a name that must match no group.
  auto unknown = AdService::create(settings("nosuch*"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().debug(),
            "Other(\"User group \\\"nosuch*\\\" can't be found: Other(\\\"No group found with name "
            "\\\\\\\"nosuch*\\\\\\\"\\\")\")");
  // Looks through the log of all the attempts above, successful and refused, for the service
  // password.
  EXPECT_EQ(log().find("Svc!Passw0rd1"), std::string::npos);
}

TEST_F(ActiveDirectoryBackend, LoginFormsFindTheAccount) {
  auto service = AdService::create(settings());
  ASSERT_TRUE(service) << service.error().debug();
  // Plain name, domain prefix, principal name in either case of the domain, and surrounding
  // blanks: all must lead to the same account.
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

TEST_F(ActiveDirectoryBackend, ListingPages) {
  auto service = AdService::create(settings());
  ASSERT_TRUE(service);
  // With 5 entries a page, the 29 or more users need at least 6 pages, so a listing that stopped
  // after the first page would fail below.
  service->options.page_size = 5;
  auto all = service->get_users();
  ASSERT_TRUE(all) << all.error().debug();
  std::set<std::string> names;
  for (const auto& u : *all) names.insert(u.username.value_or(""));
  EXPECT_GE(all->size(), 29u);  // 4 accounts, 25 bulk users, the built-in ones
  EXPECT_TRUE(names.count("bulk25@test.lan")) << "paged listing lost entries";
  EXPECT_TRUE(names.count("carol@test.lan"));
}

}  // namespace
}  // namespace kiv_server::services::account::ad
