#pragma once
// The one shape every collection repository shares: Repository<R> keeps one
// collection of records R (a model::FieldRecord) and offers the generic
// operations on it: insert, insert-many, find-one, find, update-one/many with
// an optional upsert, delete-one/many, replace with an optional upsert, and
// aggregate. The nine repositories expose the subset their callers need.
//
// Every operation blocks: it checks a client out of the pool, holds it for
// the whole operation (a client is not thread-safe) and gives it back at its
// end. Callers on runtime threads use base::run_blocking. A repository holds
// no state besides its pool handle, written once by setup(); after that any
// number of threads may call it at once.
//
// Filters, updates and options are BSON documents built by the callers with
// BSON values (never from concatenated JSON text); they are taken over.
//
// Errors: UninitializedRepoError without a pool (setup() not run or failed);
// Other(<pool text>) when no client can be had; MongoError(<client text>) for
// a failed request, a write error the server reports included (insert logs
// "Document can't be inserted: <message>" and gives InsertError instead, or
// DuplicateKeyError, unlogged, when a unique index refused the document);
// BsonDecodeError from find-one when the document is not a record R.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "model/record_codec.hpp"

struct _mongoc_collection_t;

namespace kiv_server::db {

template <class T>
using RepoResult = base::Result<T, RepositoryError>;

// The filter {key: value}, the value written with its record type (an
// ObjectId as an ObjectId, a text as a string).
template <class T>
model::BsonDocument filter_eq(std::string_view key, const T& value) {
  model::BsonDocument filter;
  model::codec::append(filter.get(), key, value);
  return filter;
}

// Appends {key: {"$exists": exists}} to a filter.
void append_exists(bson_t* filter, std::string_view key, bool exists);

// The update {"$set": {key: value}}, the value written with its record type.
template <class T>
model::BsonDocument set_update(std::string_view key, const T& value) {
  model::BsonDocument update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  model::codec::append(&set, key, value);
  bson_append_document_end(update.get(), &set);
  return update;
}

// The update {"$unset": {key: ""}}.
model::BsonDocument unset_update(std::string_view key);

struct InsertOneResult {
  model::ObjectId inserted_id;
};

struct InsertManyResult {
  bool acknowledged = true;
  std::vector<model::ObjectId> inserted_ids;  // by position of the records
};

// What an unordered insert-many stored. A document refused as a duplicate of
// a stored one counts as stored: an earlier try wrote it.
struct UnorderedInsertResult {
  std::size_t already_stored = 0;     // refused as duplicates
  std::vector<std::size_t> refused;  // positions refused for any other reason
  std::string first_refusal;         // the database's text for the first of them
};

struct UpdateResult {
  std::int64_t matched_count = 0;
  std::int64_t modified_count = 0;
  std::optional<model::ObjectId> upserted_id;  // when the upsert created a document with an ObjectId
};

struct DeleteResult {
  std::int64_t deleted_count = 0;
};

// Paging and shaping of a find, as the caller builds them. Move-only.
struct FindOptions {
  std::optional<std::int64_t> skip;
  std::optional<std::int64_t> limit;
  std::optional<model::BsonDocument> sort;
  std::optional<model::BsonDocument> projection;
  std::optional<std::int32_t> batch_size;  // documents per reply; every batch is read anyway
};

// One collection checked out for one operation: holds the pooled client until
// it is destroyed. Use it on one thread only.
class Collection {
 public:
  Collection(DbPool::Lease lease, std::string_view name);
  ~Collection();
  Collection(Collection&& other) noexcept;
  Collection& operator=(Collection&&) = delete;

  _mongoc_collection_t* get() const { return collection_; }
  const std::string& name() const { return name_; }

 private:
  DbPool::Lease lease_;
  std::string name_;
  _mongoc_collection_t* collection_;  // owned; null after a move
};

// One document a read returns, valid during the visit only. (A wrapper: a
// bson_t itself, aligned, makes a poor template argument.)
struct StoredDocument {
  const bson_t& doc;
};
using DocumentVisitor = std::function<void(StoredDocument)>;

// The operations on raw documents; Repository<R> adds the records' codecs.
class RepositoryCore {
 public:
  explicit RepositoryCore(std::string_view collection_name) : name_(collection_name) {}

  const std::string& collection_name() const { return name_; }

  // Creates the collection when it is missing (any failure of that is
  // ignored) and keeps `pool`. Other(<pool text>) when no client can be had;
  // the repository then stays without a pool.
  RepoResult<void> setup(DbPoolPtr pool);

  // The collection with a client checked out for it.
  RepoResult<Collection> collection() const;

  RepoResult<InsertOneResult> insert_document(model::BsonDocument doc) const;
  // Nothing is sent for an empty list.
  RepoResult<InsertManyResult> insert_documents(std::vector<model::BsonDocument> docs) const;
  // One unordered insert-many: a refused document does not stop the others.
  // A request that failed as a whole (no answer, a write concern error) is an
  // error, and part of the documents may be stored: trying the same
  // documents again then finds those as duplicates. For collections whose
  // only unique key is "_id".
  RepoResult<UnorderedInsertResult> insert_documents_unordered(const std::vector<model::BsonDocument>& docs) const;
  RepoResult<std::optional<model::BsonDocument>> find_one_document(model::BsonDocument filter) const;
  // Reads every batch to the end; a failing read is an error, never a shorter list.
  RepoResult<void> find_documents(std::optional<model::BsonDocument> filter, FindOptions options,
                                  const DocumentVisitor& each) const;
  RepoResult<UpdateResult> update_documents(model::BsonDocument filter, model::BsonDocument update,
                                            std::optional<bool> upsert, bool many) const;
  RepoResult<DeleteResult> delete_documents(model::BsonDocument filter, bool many) const;
  // Inserts `doc` unless a document matches `filter`, in one upsert whose
  // update only sets on insert: a matching document is never changed. The
  // document's "_id" is dropped (the database draws one). True when this call
  // inserted.
  RepoResult<bool> insert_if_absent(model::BsonDocument filter, const model::BsonDocument& doc) const;
  // The same with the caller's update (only "$setOnInsert"). Of two callers
  // racing with one filter only one inserts: with a unique index on the
  // filter's field the loser's duplicate-key refusal is false, not an error.
  RepoResult<bool> upsert_if_absent(model::BsonDocument filter, model::BsonDocument update) const;
  // The document's "_id" is dropped: a replaced document keeps its own.
  RepoResult<UpdateResult> replace_document(model::BsonDocument filter, model::BsonDocument doc,
                                            std::optional<bool> upsert) const;
  // Every result document, in order, undecoded.
  RepoResult<std::vector<model::BsonDocument>> aggregate(std::vector<model::BsonDocument> pipeline,
                                                         std::optional<model::BsonDocument> options = {}) const;

  // Logs that a stored document is left out of a list: names the collection and its _id.
  void warn_unreadable(const bson_t& doc, const model::DecodeError& error) const;

 private:
  std::string name_;
  DbPoolPtr pool_;  // written by setup() only, before any other use
};

template <model::FieldRecord R>
class Repository : public RepositoryCore {
 public:
  using Record = R;
  using RepositoryCore::RepositoryCore;

  RepoResult<InsertOneResult> insert(R record) const { return insert_document(model::to_bson(record)); }

  RepoResult<UnorderedInsertResult> insert_many_unordered(const std::vector<R>& records) const {
    std::vector<model::BsonDocument> docs;
    docs.reserve(records.size());
    for (const auto& r : records) docs.push_back(model::to_bson(r));
    return insert_documents_unordered(docs);
  }

  RepoResult<InsertManyResult> insert_many(std::vector<R> records) const {
    std::vector<model::BsonDocument> docs;
    docs.reserve(records.size());
    for (const auto& r : records) docs.push_back(model::to_bson(r));
    return insert_documents(std::move(docs));
  }

  RepoResult<std::optional<R>> find_one(model::BsonDocument filter) const {
    auto doc = find_one_document(std::move(filter));
    if (!doc) return base::Unexpected(std::move(doc).error());
    if (!*doc) return std::optional<R>();
    auto record = model::from_bson<R>(***doc);
    if (!record) return base::Unexpected(RepositoryError::bson_decode(record.error().display()));
    return std::optional<R>(std::move(*record));
  }

  // Documents that are not records R are left out, each with a warning.
  RepoResult<std::vector<R>> find(model::BsonDocument filter, FindOptions options = {}) const {
    return find_records(std::move(filter), std::move(options));
  }
  RepoResult<std::vector<R>> find_all(FindOptions options = {}) const {
    return find_records(std::nullopt, std::move(options));
  }

  RepoResult<UpdateResult> update_one(model::BsonDocument filter, model::BsonDocument update,
                                      std::optional<bool> upsert = {}) const {
    return update_documents(std::move(filter), std::move(update), upsert, false);
  }
  RepoResult<UpdateResult> update_many(model::BsonDocument filter, model::BsonDocument update) const {
    return update_documents(std::move(filter), std::move(update), std::nullopt, true);
  }
  RepoResult<DeleteResult> delete_one(model::BsonDocument filter) const {
    return delete_documents(std::move(filter), false);
  }
  RepoResult<DeleteResult> delete_many(model::BsonDocument filter) const {
    return delete_documents(std::move(filter), true);
  }

  RepoResult<void> replace(model::BsonDocument filter, R record, std::optional<bool> upsert = {}) const {
    auto r = replace_document(std::move(filter), model::to_bson(record), upsert);
    if (!r) return base::Unexpected(std::move(r).error());
    return {};
  }

 private:
  RepoResult<std::vector<R>> find_records(std::optional<model::BsonDocument> filter, FindOptions options) const {
    std::vector<R> out;
    auto r = find_documents(std::move(filter), std::move(options), [&](StoredDocument stored) {
      auto record = model::from_bson<R>(stored.doc);
      if (record) {
        out.push_back(std::move(*record));
      } else {
        warn_unreadable(stored.doc, record.error());
      }
    });
    if (!r) return base::Unexpected(std::move(r).error());
    return out;
  }
};

}  // namespace kiv_server::db
