#pragma once
// MachineRepository: the registered machines with their certificates
// (collection "machine"). OrvoIdRepository: the identities handed to peers
// (collection "orvo_id"), removed by the database 84 days after they were
// last seen (an expiry index its setup makes sure of).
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

class OrvoIdRepository : private Repository<model::OrvoId> {
 public:
  static constexpr std::string_view kExpiryIndexName = "_last_seen_1";
  static constexpr std::int32_t kExpireAfterSeconds = 7257600;  // 84 days

  OrvoIdRepository() : Repository("orvo_id") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::find_one;
  using Repository::replace;  // with the caller's upsert flag

  static constexpr std::string_view kIdentityIndexName = "identity_1";

  // The generic setup, then the expiry index {"_last_seen": 1} with
  // expireAfterSeconds 7257600 (created unless an index named "_last_seen_1",
  // or one with that key and expiry under another name, exists), then the
  // unique index {"identity": 1} named "identity_1". A failed creation is a
  // MongoError, except where the unique index cannot be made: records
  // already holding one identity twice or another index on the identity (see
  // ensure_unique_index); the setup then succeeds without it.
  RepoResult<void> setup(DbPoolPtr pool);

  // Stores `record` only when no document holds its identity (one upsert on
  // {"identity"} whose update is only $setOnInsert, so nothing stored is
  // overwritten); "_id" is left to the database. True when stored, false
  // when the identity is held by another record, also when a concurrent
  // claim stored it first (the unique index refused this one).
  RepoResult<bool> claim(const model::OrvoId& record) const;
  // Replaces the document holding both the record's identity and its token
  // with the record (no upsert; the document keeps its "_id"). False when
  // none does.
  RepoResult<bool> refresh(const model::OrvoId& record) const;
};

}  // namespace kiv_server::db
