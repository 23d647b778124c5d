#pragma once
// RoleRepository: the roles (collection "role"), unique by name; its setup
// makes sure the default role {"_id": twelve zero bytes, "name": "admin"}
// exists.
// Threads and errors: as Repository (db/repository.hpp).

#include "db/repository.hpp"
#include "model/group.hpp"

namespace kiv_server::db {

class RoleRepository : private Repository<model::Role> {
 public:
  static constexpr std::string_view kNameIndexName = "name_1";

  RoleRepository() : Repository("role") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::delete_one;
  using Repository::find;
  using Repository::find_all;
  using Repository::find_one;
  using Repository::insert;

  // The generic setup, then the default role: stored when no role has its
  // _id (UninitializedRepoError when that lookup fails; a warning when
  // another role is named "admin" and the name index is there already), then
  // the unique index {"name": 1} (see ensure_unique_index). insert() of a
  // name that is taken is a DuplicateKeyError.
  RepoResult<void> setup(DbPoolPtr pool);
};

}  // namespace kiv_server::db
