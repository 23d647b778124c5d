#pragma once
// AdService: the Active Directory back-end (server type "ActiveDirectory").
// Every bind is a SASL GSS-SPNEGO bind carrying NTLM; the search base is the
// domain's default naming context read from the root entry. Users are
// user/person entries identified by their objectSid text; a user's groups are
// those its memberOf values name, transitively, plus its primary group.
//
// Read-only after creation and shared between threads: every operation opens
// its own connection(s). Every outside value placed into a filter is escaped.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/settings.hpp"
#include "model/account.hpp"
#include "services/account/directory.hpp"
#include "services/account/ldap_client.hpp"

namespace kiv_server::services::account::ad {

class AdService {
 public:
  std::string url;
  std::string domain;   // DNS-style name derived from the naming context ("test.lan")
  std::string base_dn;  // the default naming context
  std::string username;
  std::string password;  // secret: never log
  std::optional<std::string> user_group_id;  // SID text of the authorised group
  LdapOptions options;

  static base::Result<AdService, AdError> create(const config::LdapSetting& settings, LdapOptions options = {});

  base::Result<model::AccountUser, AdError> authenticate_user(const std::string& login,
                                                             const std::string& password) const;
  base::Result<std::vector<model::AccountUser>, AdError> get_users() const;
  base::Result<std::vector<model::AccountGroup>, AdError> get_groups() const;

  base::Result<model::AccountUser, AdError> build_user(const DirectoryEntry& entry) const;
  static base::Result<model::AccountGroup, AdError> build_group(const DirectoryEntry& entry);

 private:
  base::Result<bool, AdError> is_member_of_user_group(LdapConnection& conn, const DirectoryEntry& entry,
                                                      const std::vector<model::AccountGroup>* groups) const;
  base::Result<void, AdError> resolve_groups(LdapConnection& conn, const DirectoryEntry& entry,
                                             std::map<std::string, model::AccountGroup>& found,
                                             const std::vector<model::AccountGroup>& groups) const;
  base::Result<LdapConnection, AdError> connect_as_service() const;
};

// "DC=a,DC=b,DC=c" -> "a.b.c": the value of every part that splits into
// exactly two pieces at "=", joined by dots.
std::string domain_from_naming_context(std::string_view naming_context);

// The SID of a user's primary group: the user's own SID with its last
// sub-authority replaced by `primary_group_id` ("S-1-5-21-x-y-z-1106" and
// "513" give "S-1-5-21-x-y-z-513"). Empty when either is malformed.
std::string primary_group_sid(std::string_view user_sid, std::string_view primary_group_id);

}  // namespace kiv_server::services::account::ad
