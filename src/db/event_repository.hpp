#pragma once
// EventRepository: the audit events (collection "event"), written in batches.
// It builds no document of its own: the callers pass the events.
// Threads and errors: as Repository (db/repository.hpp).

#include "db/repository.hpp"
#include "model/connection.hpp"

namespace kiv_server::db {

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
