#include "db/machine_repository.hpp"

#include <mongoc/mongoc.h>

#include "db/log.hpp"

namespace kiv_server::db {
namespace {

// Whether one listed index is the expiry index: by its name, or by the same
// key and expiry under another name.
bool machine_is_expiry_index(const bson_t& index) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &index, "name") && BSON_ITER_HOLDS_UTF8(&it) &&
      std::string_view(bson_iter_utf8(&it, nullptr)) == OrvoIdRepository::kExpiryIndexName) {
    return true;
  }
  if (!bson_iter_init_find(&it, &index, "expireAfterSeconds") || !BSON_ITER_HOLDS_NUMBER(&it) ||
      bson_iter_as_int64(&it) != OrvoIdRepository::kExpireAfterSeconds) {
    return false;
  }
  bson_iter_t key;
  bson_iter_t member;
  if (!bson_iter_init_find(&key, &index, "key") || !BSON_ITER_HOLDS_DOCUMENT(&key) ||
      !bson_iter_recurse(&key, &member) || !bson_iter_next(&member)) {
    return false;
  }
  const bool same = std::string_view(bson_iter_key(&member)) == "_last_seen" && BSON_ITER_HOLDS_NUMBER(&member) &&
                    bson_iter_as_int64(&member) == 1;
  return same && !bson_iter_next(&member);
}

// The server's codes for an index that clashes with an existing one.
constexpr std::uint32_t kIndexOptionsConflictCode = 85;
constexpr std::uint32_t kIndexKeySpecsConflictCode = 86;

// Sends one createIndexes command for the index `spec` on `coll`.
bool machine_create_index(mongoc_collection_t* coll, const std::string& collection_name, const bson_t& spec,
                          bson_error_t* error) {
  bson_t command = BSON_INITIALIZER;
  bson_t indexes;
  BSON_APPEND_UTF8(&command, "createIndexes", collection_name.c_str());
  BSON_APPEND_ARRAY_BEGIN(&command, "indexes", &indexes);
  BSON_APPEND_DOCUMENT(&indexes, "0", &spec);
  bson_append_array_end(&command, &indexes);
  const bool ok = mongoc_collection_write_command_with_opts(coll, &command, nullptr, nullptr, error);
  bson_destroy(&command);
  return ok;
}

}  // namespace

RepoResult<bool> MachineRepository::insert_if_absent(const model::Machine& machine) const {
  return Repository::insert_if_absent(filter_eq("machine_id", machine.machine_id), model::to_bson(machine));
}

RepoResult<void> OrvoIdRepository::setup(DbPoolPtr pool) {
  if (auto r = Repository::setup(std::move(pool)); !r) return r;
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());

  // A failing listing is no error: the creation is tried instead.
  bool present = false;
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll->get(), nullptr);
  const bson_t* index = nullptr;
  while (!present && mongoc_cursor_next(cursor, &index)) present = machine_is_expiry_index(*index);
  mongoc_cursor_destroy(cursor);
  bson_error_t error;
  if (!present) {
    bson_t spec = BSON_INITIALIZER;
    bson_t keys;
    BSON_APPEND_DOCUMENT_BEGIN(&spec, "key", &keys);
    BSON_APPEND_INT32(&keys, "_last_seen", 1);
    bson_append_document_end(&spec, &keys);
    BSON_APPEND_UTF8(&spec, "name", kExpiryIndexName.data());
    BSON_APPEND_INT32(&spec, "expireAfterSeconds", kExpireAfterSeconds);
    const bool ok = machine_create_index(coll->get(), collection_name(), spec, &error);
    bson_destroy(&spec);
    if (!ok) return base::Unexpected(RepositoryError::mongo(error.message));
  }

  // One record per identity. Creating an index that exists is a no-op.
  bson_t spec = BSON_INITIALIZER;
  bson_t keys;
  BSON_APPEND_DOCUMENT_BEGIN(&spec, "key", &keys);
  BSON_APPEND_INT32(&keys, "identity", 1);
  bson_append_document_end(&spec, &keys);
  BSON_APPEND_UTF8(&spec, "name", kIdentityIndexName.data());
  BSON_APPEND_BOOL(&spec, "unique", true);
  const bool ok = machine_create_index(coll->get(), collection_name(), spec, &error);
  bson_destroy(&spec);
  if (ok) return {};
  // Records stored before the index existed hold an identity twice, or an
  // index on the identity that is not unique exists already: the server runs
  // without the guarantee rather than not at all.
  std::string why;
  if (error.code == kDuplicateKeyCode) {
    auto held = duplicated_identities();
    why = held ? fmt::format("{} identities are held by more than one record", *held)
               : "some identities are held by more than one record (" + held.error().display() + ")";
  } else if (error.code == kIndexOptionsConflictCode || error.code == kIndexKeySpecsConflictCode) {
    why = std::string("another index on the identity exists: ") + error.message;
  } else {
    return base::Unexpected(RepositoryError::mongo(error.message));
  }
  db_log()->warn("The identities of collection \"{}\" can't be made unique: {}", collection_name(), why);
  return {};
}

RepoResult<std::int64_t> OrvoIdRepository::duplicated_identities() const {
  std::vector<model::BsonDocument> pipeline;
  model::BsonDocument group;
  bson_t inner;
  bson_t count;
  BSON_APPEND_DOCUMENT_BEGIN(group.get(), "$group", &inner);
  BSON_APPEND_UTF8(&inner, "_id", "$identity");
  BSON_APPEND_DOCUMENT_BEGIN(&inner, "records", &count);
  BSON_APPEND_INT32(&count, "$sum", 1);
  bson_append_document_end(&inner, &count);
  bson_append_document_end(group.get(), &inner);
  pipeline.push_back(std::move(group));
  model::BsonDocument match;
  bson_t more;
  bson_t gt;
  BSON_APPEND_DOCUMENT_BEGIN(match.get(), "$match", &more);
  BSON_APPEND_DOCUMENT_BEGIN(&more, "records", &gt);
  BSON_APPEND_INT32(&gt, "$gt", 1);
  bson_append_document_end(&more, &gt);
  bson_append_document_end(match.get(), &more);
  pipeline.push_back(std::move(match));
  auto held = aggregate(std::move(pipeline));
  if (!held) return base::Unexpected(std::move(held).error());
  return static_cast<std::int64_t>(held->size());
}

RepoResult<bool> OrvoIdRepository::claim(const model::OrvoId& record) const {
  model::BsonDocument update;
  bson_t fields;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$setOnInsert", &fields);
  model::codec::append(&fields, "identity", record.identity);
  model::codec::append(&fields, "token", record.token);
  if (record.user_id) model::codec::append(&fields, "user_id", *record.user_id);
  model::codec::append(&fields, "_last_seen", record.last_seen);
  bson_append_document_end(update.get(), &fields);
  return upsert_if_absent(filter_eq("identity", record.identity), std::move(update));
}

RepoResult<bool> OrvoIdRepository::refresh(const model::OrvoId& record) const {
  auto filter = filter_eq("identity", record.identity);
  model::codec::append(filter.get(), "token", record.token);
  model::OrvoId stored = record;
  stored.id.reset();
  auto r = replace_document(std::move(filter), model::to_bson(stored), false);
  if (!r) return base::Unexpected(std::move(r).error());
  return r->matched_count > 0;
}

}  // namespace kiv_server::db
