#pragma once
// The test directory of the synchronisation tests: slapd holding one user,
// zoe (uid number 777, password zoepw), and the LDAP settings that read a
// slapd of the test support as its administrator.

#include "config/settings.hpp"
#include "support/directory_servers.hpp"

namespace support {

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

inline kiv_server::config::LdapSetting slapd_settings(const Slapd& directory) {
  kiv_server::config::LdapSetting s;
  s.server_type = kiv_server::config::LdapServerType::JumpCloud;
  s.server_url = directory.url();
  s.username = Slapd::kAdmin;
  s.password = Slapd::kAdminPassword;
  s.base_dn = Slapd::kSuffix;
  return s;
}

}  // namespace support
