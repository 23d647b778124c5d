#pragma once
// LdapService: the generic LDAP directory back-end (server type "JumpCloud").
// Users are inetOrgPerson entries below the base DN; a user who logs in has
// the DN uid=<login>,<base DN>; groups are groupOfNames entries and membership
// is read from memberOf values, transitively. Access may be limited to the
// members of one authorised group.
//
// Read-only after creation and shared between threads: every operation opens
// its own connection, binds, works and closes it. Every outside value placed
// into a DN or a filter is escaped.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/settings.hpp"
#include "model/account.hpp"
#include "services/account/directory.hpp"
#include "services/account/ldap_client.hpp"

namespace kiv_server::services::account::ldap {

class LdapService {
 public:
  std::string url;
  std::string base_dn;
  std::string bind_dn;
  std::string bind_password;  // secret: never log
  std::optional<std::string> user_group_id;
  LdapOptions options;

  // Checks the settings and the service account's credentials, and looks up
  // the authorised group when one is configured.
  static base::Result<LdapService, LdapError> create(const config::LdapSetting& settings, LdapOptions options = {});

  // Binds as uid=<login>,<base DN> with `password` (an empty password is
  // refused before any bind), then reads the user's entry with the service
  // account's rights and checks the authorised group.
  base::Result<model::AccountUser, LdapError> authenticate_user(const std::string& login,
                                                               const std::string& password) const;

  // Every authorised inetOrgPerson entry that builds, in the directory's
  // order. A listing the server cuts short fails as a whole.
  base::Result<std::vector<model::AccountUser>, LdapError> get_users() const;

  static base::Result<model::AccountUser, LdapError> build_user(const DirectoryEntry& entry);
  static base::Result<model::AccountGroup, LdapError> build_group(const DirectoryEntry& entry);

  // "(url: ..., base_dn: ..., bind_dn: ..., bind_password: ****, user_group_id: ...)".
  std::string display() const;

 private:
  base::Result<bool, LdapError> is_member_of_user_group(LdapConnection& conn, const DirectoryEntry& entry) const;
  base::Result<void, LdapError> get_user_groups(LdapConnection& conn, const DirectoryEntry& entry,
                                                std::map<std::string, model::AccountGroup>& groups) const;
  base::Result<LdapConnection, LdapError> connect_as_service() const;
};

}  // namespace kiv_server::services::account::ldap
