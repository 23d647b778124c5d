#pragma once
// ConnectionRepository: the registered peers (collection "connection"). It
// builds no filter or update of its own: the callers pass them.
// Threads and errors: as Repository (db/repository.hpp).

#include "db/repository.hpp"
#include "model/connection.hpp"

namespace kiv_server::db {

class ConnectionRepository : private Repository<model::Connection> {
 public:
  ConnectionRepository() : Repository("connection") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::find;
  using Repository::find_one;
  using Repository::replace;  // with the caller's upsert flag
  using Repository::setup;
  using Repository::update_one;  // with the caller's upsert flag

  // Update-one without options (marks a departed peer offline).
  RepoResult<UpdateResult> update_state(model::BsonDocument filter, model::BsonDocument update) const {
    return update_one(std::move(filter), std::move(update));
  }
};

}  // namespace kiv_server::db
