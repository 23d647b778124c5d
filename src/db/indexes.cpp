#include "db/indexes.hpp"

#include <mongoc/mongoc.h>

#include "db/log.hpp"

namespace kiv_server::db {
namespace {

// The server's codes for an index that clashes with an existing one.
constexpr std::uint32_t kIndexOptionsConflictCode = 85;
constexpr std::uint32_t kIndexKeySpecsConflictCode = 86;

// How many keys of `index` more than one covered document holds.
RepoResult<std::int64_t> keys_held_twice(const RepositoryCore& repo, const UniqueIndex& index) {
  std::vector<model::BsonDocument> pipeline;
  if (index.partial) {
    model::BsonDocument match;
    BSON_APPEND_DOCUMENT(match.get(), "$match", index.partial->get());
    pipeline.push_back(std::move(match));
  }
  model::BsonDocument group;
  bson_t inner;
  bson_t key;
  bson_t count;
  BSON_APPEND_DOCUMENT_BEGIN(group.get(), "$group", &inner);
  BSON_APPEND_DOCUMENT_BEGIN(&inner, "_id", &key);
  for (auto field : index.fields) {
    std::string path = "$";
    path += field;
    bson_append_utf8(&key, field.data(), static_cast<int>(field.size()), path.c_str(), -1);
  }
  bson_append_document_end(&inner, &key);
  BSON_APPEND_DOCUMENT_BEGIN(&inner, "records", &count);
  BSON_APPEND_INT32(&count, "$sum", 1);
  bson_append_document_end(&inner, &count);
  bson_append_document_end(group.get(), &inner);
  pipeline.push_back(std::move(group));
  model::BsonDocument twice;
  bson_t more;
  bson_t gt;
  BSON_APPEND_DOCUMENT_BEGIN(twice.get(), "$match", &more);
  BSON_APPEND_DOCUMENT_BEGIN(&more, "records", &gt);
  BSON_APPEND_INT32(&gt, "$gt", 1);
  bson_append_document_end(&more, &gt);
  bson_append_document_end(twice.get(), &more);
  pipeline.push_back(std::move(twice));
  auto held = repo.aggregate(std::move(pipeline));
  if (!held) return base::Unexpected(std::move(held).error());
  return static_cast<std::int64_t>(held->size());
}

}  // namespace

base::Result<void, IndexRefusal> create_index(const Collection& collection, const bson_t& spec) {
  bson_t command = BSON_INITIALIZER;
  bson_t indexes;
  BSON_APPEND_UTF8(&command, "createIndexes", collection.name().c_str());
  BSON_APPEND_ARRAY_BEGIN(&command, "indexes", &indexes);
  BSON_APPEND_DOCUMENT(&indexes, "0", &spec);
  bson_append_array_end(&command, &indexes);
  bson_error_t error;
  const bool ok = mongoc_collection_write_command_with_opts(collection.get(), &command, nullptr, nullptr, &error);
  bson_destroy(&command);
  if (!ok) return base::Unexpected(IndexRefusal{error.code, error.message});
  return {};
}

RepoResult<void> ensure_unique_index(const RepositoryCore& repo, const UniqueIndex& index) {
  model::BsonDocument spec;
  bson_t keys;
  BSON_APPEND_DOCUMENT_BEGIN(spec.get(), "key", &keys);
  for (auto field : index.fields) bson_append_int32(&keys, field.data(), static_cast<int>(field.size()), 1);
  bson_append_document_end(spec.get(), &keys);
  bson_append_utf8(spec.get(), "name", -1, index.name.data(), static_cast<int>(index.name.size()));
  BSON_APPEND_BOOL(spec.get(), "unique", true);
  if (index.partial) BSON_APPEND_DOCUMENT(spec.get(), "partialFilterExpression", index.partial->get());
  IndexRefusal refusal;
  {
    auto coll = repo.collection();
    if (!coll) return base::Unexpected(std::move(coll).error());
    auto created = create_index(*coll, *spec);
    if (created) return {};
    refusal = std::move(created).error();
  }
  if (refusal.code == kIndexOptionsConflictCode || refusal.code == kIndexKeySpecsConflictCode) {
    db_log()->warn(
        "The {} of collection \"{}\" can't be made unique with the index \"{}\": another index on them "
        "exists: {}",
        index.what, repo.collection_name(), index.name, refusal.text);
    return {};
  }
  if (refusal.code != kDuplicateKeyCode) return base::Unexpected(RepositoryError::mongo(std::move(refusal.text)));
  // Documents stored before the index existed hold some key twice: the server
  // runs without the guarantee rather than not at all. The collection's client
  // went back to the pool above: counting takes one of its own.
  auto held = keys_held_twice(repo, index);
  const std::string count = held ? std::to_string(*held) : "some (" + held.error().display() + ")";
  db_log()->warn(
      "The {} of collection \"{}\" can't be made unique with the index \"{}\": {} of them are held by "
      "more than one record",
      index.what, repo.collection_name(), index.name, count);
  return {};
}

}  // namespace kiv_server::db
