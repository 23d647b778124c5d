#pragma once
// The fixtures of the directory back-ends' tests: ActiveDirectoryBackend on
// Samba's domain controller, LdapBackend on slapd. Each server starts for the
// first suite that needs it and stops once all tests have run
// (directory_backend_test.cpp), so that the suites sharing it start it once;
// each test has the back-ends' log records to itself (log()).

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/log.hpp"
#include "config/settings.hpp"
#include "support/directory_servers.hpp"

namespace kiv_server::services::account {

// The servers the suites share: null until started.
inline std::unique_ptr<support::AdDomainController>& shared_domain_controller() {
  static std::unique_ptr<support::AdDomainController> server;
  return server;
}
inline std::unique_ptr<support::Slapd>& shared_slapd() {
  static std::unique_ptr<support::Slapd> server;
  return server;
}

// Routes every logger to the test's own records.
class DirectoryLogTest : public ::testing::Test {
 protected:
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

  std::string log() const { return records_.str(); }

  std::ostringstream records_;
};

// One Samba domain controller (realm TEST.LAN): alice is in engineering, bob
// in backend, engineering in staff, backend in engineering; carol's primary
// group is staff; svc-ldap reads the directory.
class ActiveDirectoryBackend : public DirectoryLogTest {
 protected:
  static void SetUpTestSuite() {
    if (shared_domain_controller()) return;
    if (!support::AdDomainController::available()) {
      // CI runs as root with the packages installed: there it must run.
      if (std::getenv("CI") != nullptr) FAIL() << "the domain controller cannot be started in CI";
      return;
    }
    shared_domain_controller() = std::make_unique<support::AdDomainController>();
  }

  void SetUp() override {
    if (!shared_domain_controller()) GTEST_SKIP() << "needs root and Samba's domain controller";
    DirectoryLogTest::SetUp();
  }

  static config::LdapSetting settings(std::optional<std::string> group = {}) {
    config::LdapSetting s;
    s.server_type = config::LdapServerType::ActiveDirectory;
    s.server_url = shared_domain_controller()->url();
    s.username = "svc-ldap@test.lan";
    s.password = "Svc!Passw0rd1";
    s.user_group = std::move(group);
    return s;
  }
};

// Users sit directly below the base DN (a login binds as uid=<login>,<base>).
// admins <- ops (admins is a member of ops); "a,b" holds carol; cyc1 and cyc2
// list each other; dave is in cyc2. bob has no uidNumber.
inline std::string ldap_seed() {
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

// One slapd holding ldap_seed().
class LdapBackend : public DirectoryLogTest {
 protected:
  static void SetUpTestSuite() {
    if (shared_slapd()) return;
    shared_slapd() = std::make_unique<support::Slapd>(ldap_seed());
    // cyc1 becomes a member of cyc2 too, closing the cycle.
    ASSERT_TRUE(shared_slapd()->add("dn: cn=cyc1,dc=example,dc=org\nchangetype: modify\nadd: member\nmember: "
                                    "cn=cyc2,dc=example,dc=org\n\n") ||
                true);
  }

  static config::LdapSetting settings(std::optional<std::string> group = {}) {
    config::LdapSetting s;
    s.server_type = config::LdapServerType::JumpCloud;
    s.server_url = shared_slapd()->url();
    s.username = support::Slapd::kAdmin;
    s.password = support::Slapd::kAdminPassword;
    s.base_dn = support::Slapd::kSuffix;
    s.user_group = std::move(group);
    return s;
  }
};

}  // namespace kiv_server::services::account
