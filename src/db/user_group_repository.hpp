#pragma once
// UserGroupRepository: the memberships of users in groups (collection
// "user_group"), unique by (group_id, user_id).
// Threads and errors: as Repository (db/repository.hpp).

#include "db/repository.hpp"
#include "model/group.hpp"

namespace kiv_server::db {

class UserGroupRepository : private Repository<model::UserGroup> {
 public:
  static constexpr std::string_view kPairIndexName = "group_id_1_user_id_1";

  UserGroupRepository() : Repository("user_group") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::delete_many;
  using Repository::find;

  // The generic setup, then the unique index {"group_id": 1, "user_id": 1}
  // (see ensure_unique_index).
  RepoResult<void> setup(DbPoolPtr pool);

  // The _id of the new membership; Other("User already in group") when the
  // membership exists, also when a concurrent addition stored it first
  // (nothing is written then).
  RepoResult<model::ObjectId> add_user(const model::ObjectId& group_id, const model::ObjectId& user_id) const;
  // Removes the membership, every copy of it that records stored before the
  // unique index may hold; a deleted count of 0 when there was none.
  RepoResult<DeleteResult> remove_user(const model::ObjectId& group_id, const model::ObjectId& user_id) const;
};

}  // namespace kiv_server::db
