#pragma once
// GroupRepository: the groups of users (collection "group"). Builds no filter
// or update of its own. Threads and errors: as Repository (db/repository.hpp).

#include "db/repository.hpp"
#include "model/group.hpp"

namespace kiv_server::db {

class GroupRepository : private Repository<model::Group> {
 public:
  GroupRepository() : Repository("group") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::delete_one;
  using Repository::find;
  using Repository::find_all;
  using Repository::find_one;
  using Repository::insert;
  using Repository::setup;

  RepoResult<UpdateResult> update_one(model::BsonDocument filter, model::BsonDocument update) const {
    return Repository::update_one(std::move(filter), std::move(update));
  }
  using Repository::update_many;
};

}  // namespace kiv_server::db
