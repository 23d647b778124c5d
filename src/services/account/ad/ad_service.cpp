/*
 * Connects to Active Directory to check logins and to list users and groups as model objects.
 * create must succeed first: it reads the naming context from the server, derives the domain and
 * search base, and resolves the configured group to its SID. After that, listings bind with the
 * service account, while a login binds with the user's own credentials. Both paths end in the same
 * two steps, a membership check that walks the groups recursively and build_user, which turns an
 * entry into an account.
 */
#include "services/account/ad/ad_service.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "services/account/backend_steps.hpp"

namespace kiv_server::services::account::ad {

namespace {

KIV_LOGGER(ad_log, "kiv_server::services::account::ad")

const std::vector<std::string> kAdUserAttributes = {
    "userPrincipalName", "sAMAccountName", "givenName", "sn",       "name",     "mail",
    "telephoneNumber",   "streetAddress",  "l",         "st",       "postalCode", "co",
    "primaryGroupID",    "memberOf",       "objectSid", "objectClass", "objectCategory"};
// memberOf is requested for groups too, because resolve_groups climbs from a group to its parents
// through it.
const std::vector<std::string> kAdGroupAttributes = {"member",    "memberOf",    "sAMAccountName",
                                                     "objectSid", "objectClass", "objectCategory"};
constexpr std::string_view kAdUserFilter = "(&(objectClass=user)(objectCategory=person))";

AdError ad_io(DirectoryIoError e) { return AdError::io(std::move(e)); }

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_text(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

bool all_digits(std::string_view s) {
  // Without this check the loop would accept an empty text, and primary_group_sid would build a
  // SID ending in "-".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string domain_from_naming_context(std::string_view naming_context) {
  std::string domain;
  for (auto part : split_text(naming_context, ',')) {
    auto pieces = split_text(part, '=');
    // A part without "=" splits into one piece and a part with two of them into three; both are
    // left out. "DC=test,DC=lan" builds "test." and then "test.lan.".
    if (pieces.size() == 2) {
      domain.append(pieces[1]);
      domain += '.';
    }
  }
  // Drops the dot after the last label. The check is needed because pop_back on an empty string is
  // undefined.
  if (!domain.empty()) domain.pop_back();
  return domain;
}

std::string primary_group_sid(std::string_view user_sid, std::string_view primary_group_id) {
  auto last = user_sid.rfind('-');
  // The empty result means "no primary group" to resolve_groups, which must test for it before
  // comparing.
  if (last == std::string_view::npos || !all_digits(primary_group_id) || !user_sid.starts_with("S-")) return {};
  return fmt::format("{}-{}", user_sid.substr(0, last), primary_group_id);
}

base::Result<AdService, AdError> AdService::create(const config::LdapSetting& settings, LdapOptions options) {
  if (!settings.server_url || !settings.username || !settings.password) {
    return base::Unexpected(AdError::other("Parameters are missing to configure active directory service properly."));
  }
  std::string naming_context;
  {
    // This connection serves only to find the naming context; the group lookup further down opens
    // its own through connect_as_service.
    auto conn = LdapConnection::open(*settings.server_url, options);
    if (!conn) return base::Unexpected(AdError::other("Ldap connection failed: " + conn.error().text));
    auto bound = conn->ntlm_bind(*settings.username, *settings.password);
    if (!bound) return base::Unexpected(AdError::other("Ldap simple bind failed: " + bound.error().text));
    // A base search on the empty name reads the server's root entry, which is where Active
    // Directory publishes its default naming context.
    auto root = conn->search("", LdapConnection::Scope::Base, "(objectClass=*)", {"defaultNamingContext"});
    if (!root) return base::Unexpected(ad_io(std::move(root).error()));
    std::optional<std::string> nc;
    // Two cases end in the same error: no root entry came back, or it lacks the attribute. Without
    // a base no later search could be made.
    if (!root->empty()) nc = root->front().first("defaultNamingContext");
    if (!nc) return base::Unexpected(AdError::other("Base DN is unknown, it is mandatory to query the ldap server."));
    naming_context = *nc;
    // This connection is dropped without an unbind.
  }
  AdService service;
  service.url = *settings.server_url;
  service.domain = domain_from_naming_context(naming_context);
  // Trailing commas are cut from the search base only. The domain needs no such step, since the
  // empty part after a last comma has no "=" and is skipped.
  service.base_dn = naming_context;
  while (!service.base_dn.empty() && service.base_dn.back() == ',') service.base_dn.pop_back();
  service.username = *settings.username;
  service.password = *settings.password;
  service.options = options;

  // The group is looked up once, by trimmed name, and kept as a SID, so membership checks compare
  // identifiers and not names. This needs url, base_dn and the credentials set above, because the
  // lookup connects through `service` itself.
  if (settings.user_group) {
    const std::string& configured = *settings.user_group;
    std::string name(base::trim_ascii(configured));
    auto id = find_authorised_group<AdError>(
        [&] { return service.connect_as_service(); }, service.base_dn,
        "(&(objectCategory=group)(objectClass=group)(cn=" + escape_filter_value(name) + "))", kAdGroupAttributes,
        name, [](const DirectoryEntry& e) { return build_group(e); });
    // Creation has to fail here: an unset user_group_id means that no group is required, so going
    // on without the group would let every directory user in.
    if (!id) {
      return base::Unexpected(
          AdError::other(fmt::format("User group \"{}\" can't be found: {}", configured, id.error().debug())));
    }
    service.user_group_id = *id;
  }
  ad_log()->info("AD service is configured: base_dn=\"{}\", domain=\"{}\", user_group_id=\"{}\"", naming_context,
                 service.domain, service.user_group_id.value_or("No group configured"));
  return service;
}

// Each call opens and binds a new connection, which then belongs to the caller. An operation can
// thus hold one while get_groups works on another.
base::Result<LdapConnection, AdError> AdService::connect_as_service() const {
  auto conn = LdapConnection::open(url, options);
  if (!conn) return base::Unexpected(ad_io(std::move(conn).error()));
  auto bound = conn->ntlm_bind(username, password);
  if (!bound) return base::Unexpected(ad_io(std::move(bound).error()));
  return std::move(*conn);
}

// The bind with the user's own name and password is the credential check. Only afterwards is the
// entry looked up, on that same connection, to test the group and build the account.
base::Result<model::AccountUser, AdError> AdService::authenticate_user(const std::string& login,
                                                                      const std::string& password) const {
  std::string l(base::trim_ascii(login));
  // Refused before any connection is opened, so the answer to a login without a password never
  // depends on how a server treats such a bind.
  if (password.empty()) {
    return base::Unexpected(ad_io(DirectoryIoError{DirectoryIoError::Kind::Bind, 49, "Empty password refused"}));
  }
  auto conn = LdapConnection::open(url, options);
  if (!conn) return base::Unexpected(ad_io(std::move(conn).error()));
  if (auto bound = conn->ntlm_bind(l, password); !bound) return base::Unexpected(ad_io(std::move(bound).error()));

  std::string filter;
  auto at = l.find('@');
  auto backslash = l.find('\\');
  // The form of the login picks the filter, and "@" is tested first, so a login holding both "@"
  // and a backslash takes this branch.
  if (at != std::string::npos) {
    std::string_view local = std::string_view(l).substr(0, at);
    std::string_view suffix = std::string_view(l).substr(at + 1);
    if (base::iequals_ascii(suffix, domain)) {
      filter = fmt::format("(&(objectClass=user)(objectCategory=person)(|(userPrincipalName={})(sAMAccountName={})))",
                           escape_filter_value(l), escape_filter_value(local));
    } else {
      filter = fmt::format("(&(objectClass=user)(objectCategory=person)(userPrincipalName={}))", escape_filter_value(l));
    }
  } else if (backslash != std::string::npos) {
    // For "TEST\jdoe" only "jdoe" goes into the filter, because sAMAccountName holds no domain;
    // the bind above was given the whole login.
    filter = fmt::format("(&(objectClass=user)(objectCategory=person)(sAMAccountName={}))",
                         escape_filter_value(std::string_view(l).substr(backslash + 1)));
  } else {
    filter = fmt::format("(&(objectClass=user)(objectCategory=person)(sAMAccountName={}))", escape_filter_value(l));
  }
  // The null group list makes the membership check fetch the groups itself, which it does only
  // when a group is configured.
  return log_in_found_user<AdError>(
      *conn, base_dn, filter, kAdUserAttributes, l, [&](const DirectoryEntry& entry) { return build_user(entry); },
      [&](const DirectoryEntry& entry) { return is_member_of_user_group(*conn, entry, nullptr); });
}

base::Result<std::vector<model::AccountUser>, AdError> AdService::get_users() const {
  auto conn = connect_as_service();
  if (!conn) return base::Unexpected(std::move(conn).error());
  // Fetched once and lent to every membership check: for 200 users that is one group listing
  // instead of 200. `groups` must stay alive until the listing below returns, since the callback
  // passes its address.
  auto groups = get_groups();
  if (!groups) return base::Unexpected(std::move(groups).error());
  return list_authorised_users<AdError>(
      *conn, base_dn, std::string(kAdUserFilter), kAdUserAttributes,
      [&](const DirectoryEntry& entry) { return is_member_of_user_group(*conn, entry, &*groups); },
      [&](const DirectoryEntry& entry) { return build_user(entry); }, ad_log());
}

base::Result<std::vector<model::AccountGroup>, AdError> AdService::get_groups() const {
  auto conn = connect_as_service();
  if (!conn) return base::Unexpected(std::move(conn).error());
  std::vector<model::AccountGroup> groups;
  // A group without a usable SID or name is logged and left out, so one bad entry doesn't cost the
  // whole list. A failing search does fail the call.
  auto listed = conn->paged_search(base_dn, "(&(objectCategory=group)(objectClass=group))", kAdGroupAttributes,
                                   [&](const DirectoryEntry& entry) {
                                     auto group = build_group(entry);
                                     if (!group) {
                                       ad_log()->error("Build_group failed: {}", group.error().debug());
                                     } else {
                                       groups.push_back(std::move(*group));
                                     }
                                     return true;
                                   });
  if (!listed) return base::Unexpected(ad_io(std::move(listed).error()));
  // The groups are returned only after a successful unbind; if it fails, the list already
  // collected is dropped and the error returned.
  if (auto closed = conn->unbind(); !closed) return base::Unexpected(ad_io(std::move(closed).error()));
  return groups;
}

// Username and SID are required, and the other fields stay empty when the entry lacks them.
// Synchronisation matches stored users by this SID, so it must not be replaced by something that
// can change, such as the name.
base::Result<model::AccountUser, AdError> AdService::build_user(const DirectoryEntry& entry) const {
  model::AccountUser user;
  user.username = entry.first("userPrincipalName");
  if (!user.username) {
    if (auto sam = entry.first("sAMAccountName")) user.username = *sam + "@" + domain;
  }
  if (!user.username) return base::Unexpected(AdError::other("User can't be built: No username available."));
  auto sid = get_object_sid(entry);
  if (!sid) return base::Unexpected(AdError::other("User can't be built: get_object_sid failed: " + sid.error().debug()));
  user.user_id = *sid;
  user.given_name = entry.first("givenName");
  user.family_name = entry.first("sn");
  user.name = entry.first("name");
  user.email = entry.first("mail");
  user.phone_number = entry.first("telephoneNumber");
  model::AccountAddress address{entry.first("streetAddress"), entry.first("l"), entry.first("st"),
                                entry.first("postalCode"), entry.first("co")};
  // An address is set only if at least one part is present, so a user without one has no address
  // rather than an empty one.
  if (address.street_address || address.locality || address.region || address.postal_code || address.country) {
    user.address = std::move(address);
  }
  // Needed by synchronize_directory, which rejects listed users whose provider is None.
  user.provider = model::Provider::ActiveDirectory;
  return user;
}

// Static because it needs nothing from the service, which lets create use it before the service is
// complete.
base::Result<model::AccountGroup, AdError> AdService::build_group(const DirectoryEntry& entry) {
  auto sid = get_object_sid(entry);
  if (!sid) {
    return base::Unexpected(AdError::other("Group can't be built: get_object_sid failed: " + sid.error().debug()));
  }
  auto name = entry.first("sAMAccountName");
  if (!name) return base::Unexpected(AdError::other("Group can't be built: No group name available."));
  return model::AccountGroup{*sid, *name};
}

base::Result<bool, AdError> AdService::is_member_of_user_group(LdapConnection& conn, const DirectoryEntry& entry,
                                                               const std::vector<model::AccountGroup>* groups) const {
  // Without a configured group everyone passes, and no search is made.
  if (!user_group_id) return true;
  // Declared outside the branch so that the list outlives it: `groups` points here when the caller
  // gave none.
  std::vector<model::AccountGroup> listed;
  if (groups == nullptr) {
    auto all = get_groups();
    if (!all) return base::Unexpected(std::move(all).error());
    listed = std::move(*all);
    groups = &listed;
  }
  std::map<std::string, model::AccountGroup> found;
  if (auto filled = resolve_groups(conn, entry, found, *groups); !filled) {
    return base::Unexpected(std::move(filled).error());
  }
  return found.count(*user_group_id) > 0;
}

// Collects into `found`, keyed by SID, the groups reached from `entry`. The first call gets the
// user, who isn't recorded; the recursive calls get groups, which record themselves and then climb
// on. If the user is in A, A in B and B in A, the calls add A, add B, meet A again and stop.
base::Result<void, AdError> AdService::resolve_groups(LdapConnection& conn, const DirectoryEntry& entry,
                                                      std::map<std::string, model::AccountGroup>& found,
                                                      const std::vector<model::AccountGroup>& groups) const {
  bool group_entry = is_group_entry(entry);
  if (group_entry) {
    auto group = build_group(entry);
    if (!group) return base::Unexpected(std::move(group).error());
    std::string id = group->id;
    bool seen = found.count(id) > 0;
    found.insert_or_assign(id, std::move(*group));
    if (seen) return {};  // each group is followed once: cycles end here
  }
  // Each value is the full name of a parent group, so it has to be searched for to get its SID and
  // its own parents. Escaping matters here, as names may contain parentheses or backslashes.
  for (const auto& dn : entry.values("memberOf")) {
    auto hits = conn.search(base_dn, LdapConnection::Scope::Subtree, "(distinguishedName=" + escape_filter_value(dn) + ")",
                            kAdGroupAttributes);
    if (!hits) return base::Unexpected(ad_io(std::move(hits).error()));
    // Anything but exactly one hit is logged and passed over, so that parent grants nothing, while
    // the remaining ones are still followed. A failed search, in contrast, ends the whole walk
    // with an error.
    if (hits->empty()) {
      ad_log()->warn("Groups can't be found: {}", dn);
    } else if (hits->size() > 1) {
      ad_log()->error("Multiple objects found where only one should be found: {}", dn);
    } else if (auto sub = resolve_groups(conn, hits->front(), found, groups); !sub) {
      return sub;
    }
  }
  // Active Directory leaves a user's primary group out of memberOf, so it is worked out
  // separately. Groups have no such attribute to look at.
  if (!group_entry) {
    // The primary group is the one whose SID is the user's domain SID followed
    // by the primaryGroupID: an exact match, never a suffix of the texts.
    auto rid = entry.first("primaryGroupID");
    auto sid = get_object_sid(entry);
    // If either value is missing, the result rests on the memberOf groups alone and isn't an
    // error.
    if (rid && sid) {
      std::string wanted = primary_group_sid(*sid, *rid);
      for (const auto& g : groups) {
        // The test for empty keeps malformed input from matching anything. One match is enough,
        // since a SID names a single group.
        if (!wanted.empty() && g.id == wanted) {
          found.insert_or_assign(g.id, g);
          break;
        }
      }
    }
  }
  return {};
}

}  // namespace kiv_server::services::account::ad
