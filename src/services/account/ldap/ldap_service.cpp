/*
 * Authenticates and lists the users of an LDAP directory, letting through only the members of one
 * group when one is configured. Creation proves the service account's credentials and resolves the
 * group's name to an id; after that each login or listing opens its own connection. A login binds
 * twice on one connection, as the user to check the password and as the service account to read
 * the entry, then hands over to the shared back-end steps. Membership is decided by following
 * memberOf values into a map of the groups reached, in which the configured id is then looked up.
 */
#include "services/account/ldap/ldap_service.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "services/account/backend_steps.hpp"

namespace kiv_server::services::account::ldap {

namespace {

KIV_LOGGER(ldap_log, "kiv_server::services::account::ldap")

const std::vector<std::string> kLdapUserAttributes = {"uid",    "uidNumber",  "givenName", "sn",       "cn",
                                                      "mail",   "telephoneNumber", "street", "l",  "st",
                                                      "postalCode", "co",     "memberOf",  "objectClass"};
// memberOf is asked for too: without it a group's parent groups could never be
// followed (servers return only the attributes a search names).
const std::vector<std::string> kLdapGroupAttributes = {"cn", "member", "objectClass", "memberOf"};

LdapError ldap_io(DirectoryIoError e) { return LdapError::io(std::move(e)); }

// The comparison is exact, case included: an objectClass written "groupofnames" does not match
// "groupOfNames".
bool ldap_has_value(const DirectoryEntry& entry, std::string_view attribute, std::string_view value) {
  for (const auto& v : entry.values(attribute)) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace

// The four connection settings are required, the group is optional. Any failure, be it the
// connection, the bind or the group lookup, means no service is returned, so a caller never holds
// one whose group was configured but not resolved.
base::Result<LdapService, LdapError> LdapService::create(const config::LdapSetting& settings, LdapOptions options) {
  if (!settings.server_url || !settings.username || !settings.password || !settings.base_dn) {
    return base::Unexpected(LdapError::other("Parameters are missing to configure ldap service properly."));
  }
  {
    auto conn = LdapConnection::open(*settings.server_url, options);
    if (!conn) return base::Unexpected(LdapError::other("Ldap connection failed: " + conn.error().text));
    auto bound = conn->simple_bind(*settings.username, *settings.password);
    if (!bound) return base::Unexpected(LdapError::other("Ldap simple bind failed: " + bound.error().text));
    // This connection only proves the credentials; it is dropped without an unbind.
  }
  // These fields are filled before the group lookup because connect_as_service(), called from it,
  // reads the url, the options and the bind account from them.
  LdapService service;
  service.url = *settings.server_url;
  service.base_dn = *settings.base_dn;
  service.bind_dn = *settings.username;
  service.bind_password = *settings.password;
  service.options = options;

  if (settings.user_group) {
    const std::string& configured = *settings.user_group;
    // The search uses the trimmed name, while the error below quotes the setting as it was
    // configured.
    std::string name(base::trim_ascii(configured));
    auto id = find_authorised_group<LdapError>(
        [&] { return service.connect_as_service(); }, service.base_dn,
        "(&(objectClass=groupOfNames)(cn=" + escape_filter_value(name) + "))", kLdapGroupAttributes, name,
        [](const DirectoryEntry& e) { return build_group(e); });
    if (!id) {
      return base::Unexpected(
          LdapError::other(fmt::format("User group \"{}\" can't be found: {}", configured, id.error().debug())));
    }
    // The id comes from build_group and is the group's cn as the directory spells it, which is the
    // form the later membership lookup compares with.
    service.user_group_id = *id;
  }
  ldap_log()->info("LDAP service is configured: {}", service.display());
  return service;
}

// Prints a fixed mask in place of the password, because create() writes this text to the log.
std::string LdapService::display() const {
  return fmt::format("(url: {}, base_dn: {}, bind_dn: {}, bind_password: ****, user_group_id: {})", url, base_dn,
                     bind_dn, user_group_id.value_or("No group configured"));
}

base::Result<LdapConnection, LdapError> LdapService::connect_as_service() const {
  auto conn = LdapConnection::open(url, options);
  if (!conn) return base::Unexpected(ldap_io(std::move(conn).error()));
  auto bound = conn->simple_bind(bind_dn, bind_password);
  if (!bound) return base::Unexpected(ldap_io(std::move(bound).error()));
  // The move hands the handle to the result and leaves the local connection empty, so its
  // destructor does not close what the caller receives.
  return std::move(*conn);
}

base::Result<model::AccountUser, LdapError> LdapService::authenticate_user(const std::string& login,
                                                                          const std::string& password) const {
  // LDAP servers may answer a simple bind that has a DN but no password with success, without
  // checking anything. Refusing it here, before a connection is opened, keeps such an answer from
  // counting as a login; 49 is the LDAP code for invalid credentials.
  if (password.empty()) {
    return base::Unexpected(ldap_io(DirectoryIoError{DirectoryIoError::Kind::Bind, 49, "Empty password refused"}));
  }
  auto conn = LdapConnection::open(url, options);
  if (!conn) return base::Unexpected(ldap_io(std::move(conn).error()));
  // Escaping keeps the login inside one DN component: "doe,j" gives "uid=doe\,j," and the base DN,
  // not an extra component.
  std::string user_dn = "uid=" + escape_dn_value(base::trim_ascii(login)) + "," + base_dn;
  // This bind is the password check. The next one replaces the connection's identity, so the
  // searches afterwards do not depend on what the user may read.
  if (auto bound = conn->simple_bind(user_dn, password); !bound) {
    return base::Unexpected(ldap_io(std::move(bound).error()));
  }
  // The entry is read with the service account's rights; its bind must succeed.
  if (auto bound = conn->simple_bind(bind_dn, bind_password); !bound) {
    return base::Unexpected(ldap_io(std::move(bound).error()));
  }
  // The membership check captures the connection by reference and runs its group searches on it,
  // which works because log_in_found_user unbinds only after the check.
  return log_in_found_user<LdapError>(
      *conn, base_dn, "(&(objectClass=inetOrgPerson)(uid=" + escape_filter_value(login) + "))", kLdapUserAttributes,
      login, [](const DirectoryEntry& entry) { return build_user(entry); },
      [&](const DirectoryEntry& entry) { return is_member_of_user_group(*conn, entry); });
}

base::Result<std::vector<model::AccountUser>, LdapError> LdapService::get_users() const {
  auto conn = connect_as_service();
  if (!conn) return base::Unexpected(std::move(conn).error());
  // The membership check searches on the same connection while the listing is under way. That is
  // possible because paged_search has read a page completely before it passes on the first entry.
  return list_authorised_users<LdapError>(
      *conn, base_dn, "(objectClass=inetOrgPerson)", kLdapUserAttributes,
      [&](const DirectoryEntry& entry) { return is_member_of_user_group(*conn, entry); },
      [](const DirectoryEntry& entry) { return build_user(entry); }, ldap_log());
}

// Only uid and uidNumber are required; other attributes stay empty when absent. A failure here
// makes a login fail, but in a listing it only skips the entry.
base::Result<model::AccountUser, LdapError> LdapService::build_user(const DirectoryEntry& entry) {
  model::AccountUser user;
  user.username = entry.first("uid");
  if (!user.username) return base::Unexpected(LdapError::other("User can't be built: No username available."));
  user.user_id = entry.first("uidNumber");
  if (!user.user_id) return base::Unexpected(LdapError::other("User can't be built: No user id available"));
  user.given_name = entry.first("givenName");
  user.family_name = entry.first("sn");
  user.name = entry.first("cn");
  user.email = entry.first("mail");
  user.phone_number = entry.first("telephoneNumber");
  model::AccountAddress address{entry.first("street"), entry.first("l"), entry.first("st"), entry.first("postalCode"),
                                entry.first("co")};
  // The address is set when at least one part is present, so an entry with just "l" gets an
  // address whose other four parts are empty.
  if (address.street_address || address.locality || address.region || address.postal_code || address.country) {
    user.address = std::move(address);
  }
  user.provider = model::Provider::JumpCloud;
  return user;
}

base::Result<model::AccountGroup, LdapError> LdapService::build_group(const DirectoryEntry& entry) {
  auto cn = entry.first("cn");
  if (!cn) return base::Unexpected(LdapError::other("Group can't be built: No group name available."));
  // The cn serves as the id too, so the map in get_user_groups is keyed by cn and the configured
  // group is recognised by it.
  return model::AccountGroup{*cn, *cn};
}

base::Result<bool, LdapError> LdapService::is_member_of_user_group(LdapConnection& conn,
                                                                   const DirectoryEntry& entry) const {
  // With no group configured everyone is admitted, and no group search is made.
  if (!user_group_id) return true;
  std::map<std::string, model::AccountGroup> groups;
  if (auto filled = get_user_groups(conn, entry, groups); !filled) return base::Unexpected(std::move(filled).error());
  return groups.count(*user_group_id) > 0;
}

// Adds to the map every group it reaches from the entry, calling itself for each parent. A user
// entry skips the first block and only starts the walk. If a user is in A, A in B and B in A, then
// A and B are added, A is met again, and the walk ends with both in the map.
base::Result<void, LdapError> LdapService::get_user_groups(LdapConnection& conn, const DirectoryEntry& entry,
                                                           std::map<std::string, model::AccountGroup>& groups) const {
  if (ldap_has_value(entry, "objectClass", "groupOfNames")) {
    auto group = build_group(entry);
    if (!group) return base::Unexpected(std::move(group).error());
    std::string id = group->id;
    // Must be read before the insertion below; afterwards each group would look seen and its
    // parents would not be followed.
    bool seen = groups.count(id) > 0;
    groups.insert_or_assign(id, std::move(*group));
    if (seen) return {};  // each group is followed once: cycles end here
  }
  for (const auto& dn : entry.values("memberOf")) {
    // Only the first component of the DN is searched for: "cn=dev,ou=groups,dc=x" gives the filter
    // "(&(objectClass=groupOfNames)(cn=dev))" below the base DN.
    std::string rdn = first_rdn_filter(dn);
    if (rdn.empty()) {
      ldap_log()->warn("Groups can't be found: {}", dn);
      continue;
    }
    auto found = conn.search(base_dn, LdapConnection::Scope::Subtree, "(&(objectClass=groupOfNames)(" + rdn + "))",
                             kLdapGroupAttributes);
    // A failed search ends the whole walk with an error, whereas a group that is missing or
    // ambiguous is logged and left out, so it grants no membership.
    if (!found) return base::Unexpected(ldap_io(std::move(found).error()));
    if (found->empty()) {
      ldap_log()->warn("Groups can't be found: {}", dn);
    } else if (found->size() > 1) {
      ldap_log()->error("Multiple objects found where only one should be found: {}", dn);
    } else {
      if (auto sub = get_user_groups(conn, found->front(), groups); !sub) return sub;
    }
  }
  return {};
}

}  // namespace kiv_server::services::account::ldap
