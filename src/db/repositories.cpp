/*
 * Builds the set of repositories over one pool and works out which roles a user holds. create()
 * makes the repository objects first and then sets them up one after another, handing the set out
 * only when each setup has succeeded. find_user_roles() joins users, memberships, groups and roles
 * with separate lookups on the calling thread.
 */
#include "db/repositories.hpp"

namespace kiv_server::db {
base::Result<Repositories, RepositoryError> Repositories::create(DbPoolPtr pool) {
  Repositories r;
  r.pool = pool;
  r.connection = std::make_shared<ConnectionRepository>();
  r.machine = std::make_shared<MachineRepository>();
  r.user = std::make_shared<UserRepository>();
  r.event = std::make_shared<EventRepository>();
  r.session = std::make_shared<SessionRepository>();
  r.orvo_id = std::make_shared<OrvoIdRepository>();
  r.group = std::make_shared<GroupRepository>();
  r.role = std::make_shared<RoleRepository>();
  r.user_group = std::make_shared<UserGroupRepository>();
  // The lambdas refer to `r` and `pool` and run within this loop, while both are alive.
  for (auto setup : std::initializer_list<std::function<RepoResult<void>()>>{
           [&] { return r.connection->setup(pool); }, [&] { return r.machine->setup(pool); },
           [&] { return r.user->setup(pool); },       [&] { return r.event->setup(pool); },
           [&] { return r.session->setup(pool); },    [&] { return r.orvo_id->setup(pool); },
           [&] { return r.group->setup(pool); },      [&] { return r.role->setup(pool); },
           [&] { return r.user_group->setup(pool); }}) {
    if (auto done = setup(); !done) return base::Unexpected(std::move(done).error());
  }
  return r;
}

std::vector<model::Role> Repositories::find_user_roles(const model::User& user) const {
  std::vector<model::Role> roles;
  if (user.deleted_at) return roles;  // a deleted user holds no role
  if (user.role_id) {
    // The outer test is for a failed lookup, the inner one for a role that no longer exists.
    if (auto own = role->find_one(filter_eq("_id", *user.role_id)); own && *own) roles.push_back(std::move(**own));
  }
  auto memberships = user_group->find(filter_eq("user_id", user.id));
  if (!memberships) return roles;
  std::vector<model::Group> groups;
  for (const auto& m : *memberships) {
    if (auto g = group->find_one(filter_eq("_id", m.group_id)); g && *g) groups.push_back(std::move(**g));
  }
  // With own role A and groups holding B, none and A, the result is A, B, A.
  for (const auto& g : groups) {
    if (!g.role_id) continue;
    if (auto r = role->find_one(filter_eq("_id", *g.role_id)); r && *r) roles.push_back(std::move(**r));
  }
  return roles;
}

}  // namespace kiv_server::db
