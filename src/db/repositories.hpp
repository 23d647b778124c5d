#pragma once
// Repositories: the collection repositories sharing one database pool, built
// once at start-up by create() and copied to every service and controller (a
// copy takes one more reference on the pool and on every repository).
//
// Every operation blocks (db/repository.hpp): callers on the runtime threads
// use base::run_blocking on the program's blocking pool.

#include <memory>
#include <vector>

#include "base/result.hpp"
#include "db/connection_repository.hpp"
#include "db/error.hpp"
#include "db/event_repository.hpp"
#include "db/group_repository.hpp"
#include "db/machine_repository.hpp"
#include "db/orvo_id_repository.hpp"
#include "db/pool.hpp"
#include "db/role_repository.hpp"
#include "db/session_repository.hpp"
#include "db/user_group_repository.hpp"
#include "db/user_repository.hpp"

namespace kiv_server::db {

struct Repositories {
  DbPoolPtr pool;
  std::shared_ptr<ConnectionRepository> connection;
  std::shared_ptr<MachineRepository> machine;
  std::shared_ptr<UserRepository> user;
  std::shared_ptr<EventRepository> event;
  std::shared_ptr<SessionRepository> session;
  std::shared_ptr<OrvoIdRepository> orvo_id;
  std::shared_ptr<GroupRepository> group;
  std::shared_ptr<RoleRepository> role;
  std::shared_ptr<UserGroupRepository> user_group;

  // Sets the repositories up on `pool` in member order (creating missing
  // collections, the default role and the expiry index); stops at the first
  // error.
  static base::Result<Repositories, RepositoryError> create(DbPoolPtr pool);

  // The roles of `user`: its own role first, then its groups' roles in the
  // order of its memberships; a role reached twice is listed twice. Failed
  // lookups only leave their role out. A deleted user (deleted_at present)
  // has none.
  std::vector<model::Role> find_user_roles(const model::User& user) const;
};

}  // namespace kiv_server::db
