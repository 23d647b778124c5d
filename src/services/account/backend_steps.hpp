#pragma once
// Steps both directory back-ends take the same way, over their own error type
// E (LdapError or AdError) and their own bind.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "model/account.hpp"
#include "services/account/directory.hpp"
#include "services/account/ldap_client.hpp"

namespace kiv_server::services::account {

// The id of the one group `filter` finds, on a connection from `connect`
// that is unbound afterwards: "No group found with name ..." or "Too many
// items found for group name ..." otherwise.
template <class E, class Connect, class BuildGroup>
base::Result<std::string, E> find_authorised_group(Connect connect, const std::string& base, const std::string& filter,
                                                   const std::vector<std::string>& attributes, const std::string& name,
                                                   BuildGroup build_group) {
  auto conn = connect();
  if (!conn) return base::Unexpected(std::move(conn).error());
  auto found = conn->search(base, LdapConnection::Scope::Subtree, filter, attributes);
  if (!found) return base::Unexpected(E::io(std::move(found).error()));
  if (found->empty()) return base::Unexpected(E::other(fmt::format("No group found with name \"{}\"", name)));
  if (found->size() > 1) {
    return base::Unexpected(E::other(fmt::format("Too many items found for group name \" {} \"", name)));
  }
  auto group = build_group(found->front());
  if (!group) return base::Unexpected(std::move(group).error());
  if (auto closed = conn->unbind(); !closed) return base::Unexpected(E::io(std::move(closed).error()));
  return group->id;
}

// Every entry of a paged listing that `is_member` admits and `build_user`
// builds (a failed build is logged "Build_user failed: ..." and skipped); the
// connection is unbound afterwards. A membership failure ends the listing.
template <class E, class IsMember, class BuildUser>
base::Result<std::vector<model::AccountUser>, E> list_authorised_users(LdapConnection& conn, const std::string& base,
                                                                       const std::string& filter,
                                                                       const std::vector<std::string>& attributes,
                                                                       IsMember is_member, BuildUser build_user,
                                                                       const base::LoggerPtr& log) {
  std::vector<model::AccountUser> users;
  std::optional<E> failure;
  auto listed = conn.paged_search(base, filter, attributes, [&](const DirectoryEntry& entry) {
    auto member = is_member(entry);
    if (!member) {
      failure = std::move(member).error();
      return false;
    }
    if (!*member) return true;
    auto user = build_user(entry);
    if (!user) {
      log->error("Build_user failed: {}", user.error().debug());
      return true;
    }
    users.push_back(std::move(*user));
    return true;
  });
  if (failure) return base::Unexpected(std::move(*failure));
  if (!listed) return base::Unexpected(E::io(std::move(listed).error()));
  if (auto closed = conn.unbind(); !closed) return base::Unexpected(E::io(std::move(closed).error()));
  return users;
}

// The one user entry `filter` finds, on a connection bound for the login,
// built by `build_user` and admitted when `is_member` says so; the connection
// is unbound afterwards. Otherwise "User can't be found in active directory",
// "Too many items found for username ..." (with `login`) or "User is not a
// member of the authorized group"; a failed build or membership check is
// returned as it is, with the connection left bound.
template <class E, class BuildUser, class IsMember>
base::Result<model::AccountUser, E> log_in_found_user(LdapConnection& conn, const std::string& base,
                                                      const std::string& filter,
                                                      const std::vector<std::string>& attributes,
                                                      const std::string& login, BuildUser build_user,
                                                      IsMember is_member) {
  auto found = conn.search(base, LdapConnection::Scope::Subtree, filter, attributes);
  if (!found) return base::Unexpected(E::io(std::move(found).error()));

  base::Result<model::AccountUser, E> outcome = base::Unexpected(E::other(""));
  if (found->empty()) {
    outcome = base::Unexpected(E::other("User can't be found in active directory"));
  } else if (found->size() > 1) {
    outcome = base::Unexpected(E::other(fmt::format("Too many items found for username \" {} \"", login)));
  } else {
    auto user = build_user(found->front());
    if (!user) return base::Unexpected(std::move(user).error());
    auto member = is_member(found->front());
    if (!member) return base::Unexpected(std::move(member).error());
    if (*member) {
      outcome = std::move(*user);
    } else {
      outcome = base::Unexpected(E::other("User is not a member of the authorized group"));
    }
  }
  if (auto closed = conn.unbind(); !closed) return base::Unexpected(E::io(std::move(closed).error()));
  return outcome;
}

}  // namespace kiv_server::services::account
