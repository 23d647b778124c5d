#pragma once
// ConnectionRepository: the registered peers (collection "connection").
// EventRepository: the audit events (collection "event"), written in batches.
// Both build no filter or update of their own: the callers pass them.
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

class EventRepository : private Repository<model::Event> {
 public:
  EventRepository() : Repository("event") {}
  using Repository::collection;
  using Repository::collection_name;
  // A failed request is an error: the caller keeps its batch.
  using Repository::insert_many;
  // A batch that may be partly stored already: the events an earlier try
  // stored count as stored (db/repository.hpp, insert_documents_unordered).
  using Repository::insert_many_unordered;
  using Repository::setup;
};

}  // namespace kiv_server::db
