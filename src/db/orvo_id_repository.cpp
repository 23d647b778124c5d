#include "db/orvo_id_repository.hpp"

#include <mongoc/mongoc.h>

#include "db/indexes.hpp"

namespace kiv_server::db {
namespace {

// Whether one listed index is the expiry index: by its name, or by the same
// key and expiry under another name.
bool is_expiry_index(const bson_t& index) {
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

}  // namespace

RepoResult<void> OrvoIdRepository::setup(DbPoolPtr pool) {
  if (auto r = Repository::setup(std::move(pool)); !r) return r;
  {
    auto coll = collection();
    if (!coll) return base::Unexpected(std::move(coll).error());

    // A failing listing is no error: the creation is tried instead.
    bool present = false;
    mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll->get(), nullptr);
    const bson_t* index = nullptr;
    while (!present && mongoc_cursor_next(cursor, &index)) present = is_expiry_index(*index);
    mongoc_cursor_destroy(cursor);
    if (!present) {
      bson_t spec = BSON_INITIALIZER;
      bson_t keys;
      BSON_APPEND_DOCUMENT_BEGIN(&spec, "key", &keys);
      BSON_APPEND_INT32(&keys, "_last_seen", 1);
      bson_append_document_end(&spec, &keys);
      BSON_APPEND_UTF8(&spec, "name", kExpiryIndexName.data());
      BSON_APPEND_INT32(&spec, "expireAfterSeconds", kExpireAfterSeconds);
      auto created = create_index(*coll, spec);
      bson_destroy(&spec);
      if (!created) return base::Unexpected(RepositoryError::mongo(std::move(created).error().text));
    }
  }
  // One record per identity (the expiry index's client is back in the pool).
  return ensure_unique_index(*this, {kIdentityIndexName, {"identity"}, std::nullopt, "identities"});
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
