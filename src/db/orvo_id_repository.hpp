#pragma once
// OrvoIdRepository: the identities handed to peers (collection "orvo_id"),
// removed by the database 84 days after they were last seen (an expiry index
// its setup makes sure of).
// Threads and errors: as Repository (db/repository.hpp).

#include <cstdint>
#include <string_view>

#include "db/repository.hpp"
#include "model/machine.hpp"

namespace kiv_server::db {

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
