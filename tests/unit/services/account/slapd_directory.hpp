#pragma once
// The test directory of the synchronisation tests: slapd holding one user,
// zoe (uid number 777, password zoepw), and the LDAP settings that read a
// slapd of the test support as its administrator.

#include "config/settings.hpp"
#include "support/directory_servers.hpp"

namespace kiv_server::testing {

inline constexpr const char* kZoeLdif = R"(dn: uid=zoe,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: posixAccount
uid: zoe
cn: Zoe
sn: Z
uidNumber: 777
gidNumber: 1
homeDirectory: /tmp
userPassword: zoepw
)";

inline config::LdapSetting slapd_settings(const support::Slapd& directory) {
  config::LdapSetting s;
  s.server_type = config::LdapServerType::JumpCloud;
  s.server_url = directory.url();
  s.username = support::Slapd::kAdmin;
  s.password = support::Slapd::kAdminPassword;
  s.base_dn = support::Slapd::kSuffix;
  return s;
}

}  // namespace kiv_server::testing
