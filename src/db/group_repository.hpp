#pragma once
// GroupRepository: the groups of users (collection "group"), unique by name.
// Builds no filter or update of its own. Threads and errors: as Repository
// (db/repository.hpp); insert() of a name that is taken is a DuplicateKeyError.

#include "db/repository.hpp"
#include "model/group.hpp"

namespace kiv_server::db {

class GroupRepository : private Repository<model::Group> {
 public:
  static constexpr std::string_view kNameIndexName = "name_1";

  GroupRepository() : Repository("group") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::delete_one;
  using Repository::find;
  using Repository::find_all;
  using Repository::find_one;
  using Repository::insert;

  // The generic setup, then the unique index {"name": 1} (see
  // ensure_unique_index).
  RepoResult<void> setup(DbPoolPtr pool);

  RepoResult<UpdateResult> update_one(model::BsonDocument filter, model::BsonDocument update) const {
    return Repository::update_one(std::move(filter), std::move(update));
  }
  using Repository::update_many;
};

}  // namespace kiv_server::db
