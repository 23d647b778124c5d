#pragma once
// MachineRepository: the registered machines with their certificates
// (collection "machine").
// Threads and errors: as Repository (db/repository.hpp).

#include "db/repository.hpp"
#include "model/machine.hpp"

namespace kiv_server::db {

class MachineRepository : private Repository<model::Machine> {
 public:
  MachineRepository() : Repository("machine") {}
  // Every result document of the caller's pipeline, all batches, undecoded;
  // a refused or failed aggregation is an error.
  using Repository::aggregate;
  using Repository::collection;
  using Repository::collection_name;
  using Repository::delete_one;
  using Repository::find_one;
  using Repository::insert;
  using Repository::setup;

  RepoResult<UpdateResult> update_one(model::BsonDocument filter, model::BsonDocument update) const {
    return Repository::update_one(std::move(filter), std::move(update));
  }
  // Stores `machine` unless a record holds its machine_id (one upsert that
  // only sets on insert: two registrations of one machine never both store,
  // and an existing record is never changed). True when this call stored it;
  // the stored record's _id is drawn by the database.
  RepoResult<bool> insert_if_absent(const model::Machine& machine) const;
};

}  // namespace kiv_server::db
