#pragma once
// RoleRepository: the roles (collection "role"); its setup makes sure the
// default role {"_id": twelve zero bytes, "name": "admin"} exists.
// UserGroupRepository: the memberships of users in groups (collection
// "user_group"), unique by (group_id, user_id) through add_user's check only.
// Threads and errors: as Repository (db/repository.hpp).

#include "db/repository.hpp"
#include "model/group.hpp"

namespace kiv_server::db {

class RoleRepository : private Repository<model::Role> {
 public:
  RoleRepository() : Repository("role") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::delete_one;
  using Repository::find;
  using Repository::find_all;
  using Repository::find_one;
  using Repository::insert;

  // The generic setup, then the default role: stored when no role has its
  // _id. UninitializedRepoError when that lookup fails.
  RepoResult<void> setup(DbPoolPtr pool);
};

class UserGroupRepository : private Repository<model::UserGroup> {
 public:
  UserGroupRepository() : Repository("user_group") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::delete_many;
  using Repository::find;
  using Repository::setup;

  // The _id of the new membership; Other("User already in group") when the
  // membership exists (nothing is written then).
  RepoResult<model::ObjectId> add_user(const model::ObjectId& group_id, const model::ObjectId& user_id) const;
  // Removes at most one membership; a deleted count of 0 when there was none.
  RepoResult<DeleteResult> remove_user(const model::ObjectId& group_id, const model::ObjectId& user_id) const;
};

}  // namespace kiv_server::db
