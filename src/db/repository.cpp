/*
 * Carries out the blocking MongoDB calls beneath the typed repositories. Each operation borrows a
 * client through collection(), builds its options, calls the driver and turns the outcome into a
 * value or a RepositoryError. setup() has to succeed first, because it stores the pool that
 * collection() draws on. Reads pass through drain(), which charges documents against the answer
 * being built; failed writes are sorted by write_failure() into those not applied and those whose
 * outcome is unknown, after the inserts and the conditional upsert have picked out the refusals
 * they report themselves.
 */
#include "db/repository.hpp"

#include <mongoc/mongoc.h>

#include "base/build_charge.hpp"
#include "db/log.hpp"

namespace kiv_server::db {

// Adds {key: {"$exists": exists}} to the filter. The child is written into the parent's own
// buffer, so the parent must not be touched between begin and end.
void append_exists(bson_t* filter, std::string_view key, bool exists) {
  bson_t child;
  bson_append_document_begin(filter, key.data(), static_cast<int>(key.size()), &child);
  bson_append_bool(&child, "$exists", -1, exists);
  bson_append_document_end(filter, &child);
}

model::BsonDocument unset_update(std::string_view key) {
  model::BsonDocument update;
  bson_t unset;
  bson_append_document_begin(update.get(), "$unset", -1, &unset);
  // "$unset" goes by the key alone; the text only gives the member a value.
  bson_append_utf8(&unset, key.data(), static_cast<int>(key.size()), "", 0);
  bson_append_document_end(update.get(), &unset);
  return update;
}
namespace {

// A bson_t on the stack, destroyed at the end of its scope.
struct StackBson {
  bson_t doc = BSON_INITIALIZER;
  StackBson() = default;
  // A copy would share the same buffer and destroy it a second time.
  StackBson(const StackBson&) = delete;
  StackBson& operator=(const StackBson&) = delete;
  ~StackBson() { bson_destroy(&doc); }
  bson_t* get() { return &doc; }
};

// A reply a driver call always initialises, destroyed at the end of its scope.
struct Reply {
  bson_t doc;
  // Starting from an initialised document keeps the destructor valid whatever happens before the
  // driver call. An empty bson_t holds its bytes inline, so the driver initialising it again loses
  // no allocation.
  Reply() { bson_init(&doc); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { bson_destroy(&doc); }
  bson_t* get() { return &doc; }
};

// Owns the cursor. The reading methods declare it after their Collection, so it is destroyed
// first, while the client it reads through is still leased. It must not be copied, as both copies
// would destroy the cursor.
struct CursorPtr {
  mongoc_cursor_t* cursor;
  ~CursorPtr() { mongoc_cursor_destroy(cursor); }
};

}  // namespace

namespace repository_detail {

// A missing or non-numeric member counts as 0. int32, int64 and double values are all accepted,
// since the width of a count in a reply is not fixed.
std::int64_t reply_count(const bson_t& reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

bool has_write_errors(const bson_t& reply) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it);
}

// Gives nothing when the key is missing or holds another type. Inserts use this to reject records
// without an ObjectId, and update results to tell whether a document was upserted.
std::optional<model::ObjectId> object_id(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_OID(&it)) return std::nullopt;
  model::ObjectId id;
  const bson_oid_t* oid = bson_iter_oid(&it);
  std::copy(std::begin(oid->bytes), std::end(oid->bytes), id.bytes.begin());
  return id;
}

// Without a value the option is left out and the driver's default, no upsert, applies.
void upsert_option(bson_t* opts, std::optional<bool> upsert) {
  if (upsert) BSON_APPEND_BOOL(opts, "upsert", *upsert);
}

UpdateResult update_result(const bson_t& reply) {
  UpdateResult out;
  out.matched_count = reply_count(reply, "matchedCount");
  out.modified_count = reply_count(reply, "modifiedCount");
  out.upserted_id = object_id(reply, "upsertedId");
  return out;
}

// One insert-many of `docs` with `opts`.
bool insert_many(mongoc_collection_t* coll, const std::vector<model::BsonDocument>& docs, const bson_t* opts,
                 bson_t* reply, bson_error_t* error) {
  // Pointers to the documents; held as void pointers because bson_t, aligned,
  // makes a poor template argument.
  std::vector<const void*> views;
  views.reserve(docs.size());
  // The pointers borrow from `docs`, which must stay unchanged until the driver call returns.
  for (const auto& d : docs) views.push_back(d.get());
  return mongoc_collection_insert_many(coll, reinterpret_cast<const bson_t**>(views.data()), views.size(), opts, reply,
                                       error);
}

// The error of a write the driver failed: one whose request may have gone to
// the server without a definite answer back (a socket error or time-out
// after connecting, a reply that could not be read, a write concern not
// confirmed) has an unknown outcome; one the server refused, or that never
// left (no server selected, no connection made), has not been applied.
RepositoryError write_failure(const bson_error_t& error) {
  // A stream error while connecting or resolving a name comes before any request, so it counts as
  // not applied. A socket error after that, a protocol error or a write concern error may follow a
  // write that did reach the server, so a caller can't assume that repeating it is harmless.
  const bool sent = (error.domain == MONGOC_ERROR_STREAM && error.code != MONGOC_ERROR_STREAM_CONNECT &&
                     error.code != MONGOC_ERROR_STREAM_NAME_RESOLUTION) ||
                    error.domain == MONGOC_ERROR_PROTOCOL || error.domain == MONGOC_ERROR_WRITE_CONCERN;
  return sent ? RepositoryError::mongo_outcome_unknown(error.message) : RepositoryError::mongo(error.message);
}

// Reads a cursor to its end: every document to `each`, or the cursor's error.
// What a document read becomes is charged to the answer being built
// (base::BuildCharge), as much as the document itself; once that is refused
// the reading ends.
RepoResult<void> drain(mongoc_cursor_t* cursor, const DocumentVisitor& each) {
  // Points into memory owned by the cursor, valid only until the next mongoc_cursor_next call; a
  // visitor that keeps a document must copy it.
  const bson_t* doc = nullptr;
  // The refusal is tested first, so no further document is fetched once there is no room.
  while (!base::building_refused() && mongoc_cursor_next(cursor, &doc)) {
    if (base::charge_building(doc->len)) each(StoredDocument{*doc});
  }
  // Documents visited before a refusal or cursor error are not taken back: if the third of three
  // is refused, `each` has already seen two. Callers must therefore drop what they gathered when
  // this returns an error.
  if (base::building_refused()) return base::Unexpected(RepositoryError::other(std::string(base::kNoRoomToBuild)));
  bson_error_t error;
  // mongoc_cursor_next also returns false on failure, so the end of the data and an error can only
  // be told apart here.
  if (mongoc_cursor_error(cursor, &error)) return base::Unexpected(RepositoryError::mongo(error.message));
  return {};
}

}  // namespace repository_detail

// Members are initialised in the order the class declares them, so `lease_` and `name_` must be
// declared before `collection_`, which reads both. The handle belongs to the leased client, which
// is why the lease is kept alongside it.
Collection::Collection(DbPool::Lease lease, std::string_view name)
    : lease_(std::move(lease)),
      name_(name),
      collection_(mongoc_client_get_collection(lease_.get().get(), kDatabaseName.data(), name_.c_str())) {}

// The source is left with a null handle, which its destructor skips, so the handle is destroyed
// once.
Collection::Collection(Collection&& other) noexcept
    : lease_(std::move(other.lease_)),
      name_(std::move(other.name_)),
      collection_(std::exchange(other.collection_, nullptr)) {}

// The body runs before the members are destroyed, so the handle goes while the lease still holds
// its client.
Collection::~Collection() {
  if (collection_ != nullptr) mongoc_collection_destroy(collection_);
}

// Asks the server to create the collection, then keeps the pool. Only a failed lease is an error.
RepoResult<void> RepositoryCore::setup(DbPoolPtr pool) {
  auto lease = pool->get_connection();
  if (!lease) return base::Unexpected(RepositoryError::other(std::move(lease).error()));
  StackBson command;
  BSON_APPEND_UTF8(command.get(), "create", name_.c_str());
  bson_error_t ignored;
  // An existing collection answers NamespaceExists: any outcome will do.
  (void)mongoc_client_command_simple(lease->get().get(), kDatabaseName.data(), command.get(), nullptr, nullptr,
                                     &ignored);
  // Stored last: after a failed lease the repository has no pool from this call, and without one
  // collection() answers with the uninitialized error.
  pool_ = std::move(pool);
  return {};
}

// Takes a fresh lease for each operation and moves it into the Collection, so the client stays
// borrowed for as long as that object lives. Fails when setup() has not stored a pool or the pool
// gives no connection.
RepoResult<Collection> RepositoryCore::collection() const {
  if (!pool_) return base::Unexpected(RepositoryError::uninitialized());
  auto lease = pool_->get_connection();
  if (!lease) return base::Unexpected(RepositoryError::other(std::move(lease).error()));
  return Collection(std::move(lease).value(), name_);
}

// The id is read from the record before sending, so the result can name it without relying on the
// reply, and a record without one is turned away before a connection is taken.
RepoResult<InsertOneResult> RepositoryCore::insert_document(model::BsonDocument doc) const {
  auto id = repository_detail::object_id(*doc, "_id");
  if (!id) return base::Unexpected(RepositoryError::insert());  // every record carries its ObjectId
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, reply.get(), &error)) {
    // A unique index refused it: the caller says what is taken.
    if (error.code == kDuplicateKeyCode) return base::Unexpected(RepositoryError::duplicate_key(error.message));
    // An entry in "writeErrors" means the server answered and refused the document, so the outcome
    // is known; other failures go to write_failure().
    if (repository_detail::has_write_errors(*reply.get())) {
      db_log()->error("Document can't be inserted: {}", error.message);
      return base::Unexpected(RepositoryError::insert());
    }
    return base::Unexpected(repository_detail::write_failure(error));
  }
  return InsertOneResult{*id};
}

// Collects the ids first, so one record without an ObjectId stops the whole batch before anything
// is sent. The insert is ordered by default: the server stops at the first refused document and
// those before it stay stored, though the error doesn't list them. A duplicate key is not singled
// out here as it is in insert_document().
RepoResult<InsertManyResult> RepositoryCore::insert_documents(std::vector<model::BsonDocument> docs) const {
  InsertManyResult out;
  if (docs.empty()) return out;
  for (const auto& d : docs) {
    auto id = repository_detail::object_id(*d, "_id");
    if (!id) return base::Unexpected(RepositoryError::insert());
    out.inserted_ids.push_back(*id);
  }
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  Reply reply;
  bson_error_t error;
  if (!repository_detail::insert_many(coll->get(), docs, nullptr, reply.get(), &error)) {
    return base::Unexpected(repository_detail::write_failure(error));
  }
  return out;
}

// Lets the server try every document and sorts the refusals. With five documents, a duplicate at
// index 1 and another error at index 3, `already_stored` is 1, `refused` is {3} and
// `first_refusal` is the message for index 3; the other three are stored.
RepoResult<UnorderedInsertResult> RepositoryCore::insert_documents_unordered(
    const std::vector<model::BsonDocument>& docs) const {
  UnorderedInsertResult out;
  if (docs.empty()) return out;
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  StackBson opts;
  BSON_APPEND_BOOL(opts.get(), "ordered", false);
  Reply reply;
  bson_error_t error;
  if (repository_detail::insert_many(coll->get(), docs, opts.get(), reply.get(), &error)) return out;
  bson_iter_t it;
  bson_iter_t errors;
  // Tested before the single refusals: with the write concern unconfirmed, even the documents the
  // server accepted are not certain, so counting refusals would promise too much.
  if (bson_iter_init_find(&it, reply.get(), "writeConcernErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &errors) && bson_iter_next(&errors)) {
    return base::Unexpected(repository_detail::write_failure(error));
  }
  // Without refusals by document the call failed as a whole, and there is nothing to sort.
  if (!repository_detail::has_write_errors(*reply.get()))
    return base::Unexpected(repository_detail::write_failure(error));
  bson_iter_init_find(&it, reply.get(), "writeErrors");
  bson_iter_recurse(&it, &errors);
  while (bson_iter_next(&errors)) {
    bson_iter_t entry;
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &entry)) continue;
    // Stays -1 when the entry carries no numeric "index", and the range check below then skips the
    // entry.
    std::int64_t index = -1;
    std::int64_t code = 0;
    std::string text;
    // Members are picked by name, so their order within the entry does not matter.
    while (bson_iter_next(&entry)) {
      const std::string_view key = bson_iter_key(&entry);
      if (key == "index" && BSON_ITER_HOLDS_NUMBER(&entry)) index = bson_iter_as_int64(&entry);
      if (key == "code" && BSON_ITER_HOLDS_NUMBER(&entry)) code = bson_iter_as_int64(&entry);
      if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&entry)) text = bson_iter_utf8(&entry, nullptr);
    }
    if (index < 0 || static_cast<std::size_t>(index) >= docs.size()) continue;
    if (code == kDuplicateKeyCode) {
      ++out.already_stored;
    } else {
      // Must come before the push_back: `refused` is empty only for the first refusal, which is
      // the one whose text is kept.
      if (out.refused.empty()) out.first_refusal = text;
      out.refused.push_back(static_cast<std::size_t>(index));
    }
  }
  return out;
}

// An empty optional means that nothing matched; a failed read is an error instead.
RepoResult<std::optional<model::BsonDocument>> RepositoryCore::find_one_document(model::BsonDocument filter) const {
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  StackBson opts;
  // One document in a single batch lets the server close its cursor at once, with no follow-up
  // request.
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  CursorPtr cursor{mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr)};
  std::optional<model::BsonDocument> found;
  auto r = repository_detail::drain(cursor.cursor, [&](StoredDocument stored) {
    // The document belongs to the cursor, which is gone when this method returns, so it is copied.
    if (!found) found.emplace(bson_copy(&stored.doc));
  });
  if (!r) return base::Unexpected(std::move(r).error());
  return found;
}

// Streams the matches to `each` without collecting them, so memory use depends on what the visitor
// keeps. Options not given are left out of the request and the server's defaults apply.
RepoResult<void> RepositoryCore::find_documents(std::optional<model::BsonDocument> filter, FindOptions options,
                                                const DocumentVisitor& each) const {
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  StackBson opts;
  if (options.skip) BSON_APPEND_INT64(opts.get(), "skip", *options.skip);
  if (options.limit) BSON_APPEND_INT64(opts.get(), "limit", *options.limit);
  if (options.sort) BSON_APPEND_DOCUMENT(opts.get(), "sort", options.sort->get());
  if (options.projection) BSON_APPEND_DOCUMENT(opts.get(), "projection", options.projection->get());
  if (options.batch_size) BSON_APPEND_INT32(opts.get(), "batchSize", *options.batch_size);
  // Stands in for a missing filter, since an empty query matches the whole collection. It is
  // declared out here so that `query` can point at it during the call.
  model::BsonDocument everything;
  const bson_t* query = filter ? filter->get() : everything.get();
  CursorPtr cursor{mongoc_collection_find_with_opts(coll->get(), query, opts.get(), nullptr)};
  return repository_detail::drain(cursor.cursor, each);
}

// `many` picks between changing all matches and only one. Finding no match is a success with
// `matched_count` 0, not an error.
RepoResult<UpdateResult> RepositoryCore::update_documents(model::BsonDocument filter, model::BsonDocument update,
                                                          std::optional<bool> upsert, bool many) const {
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  StackBson opts;
  repository_detail::upsert_option(opts.get(), upsert);
  Reply reply;
  bson_error_t error;
  const bool ok =
      many ? mongoc_collection_update_many(coll->get(), filter.get(), update.get(), opts.get(), reply.get(), &error)
           : mongoc_collection_update_one(coll->get(), filter.get(), update.get(), opts.get(), reply.get(), &error);
  if (!ok) return base::Unexpected(repository_detail::write_failure(error));
  return repository_detail::update_result(*reply.get());
}

// As with updates, deleting nothing is a success, with a count of 0.
RepoResult<DeleteResult> RepositoryCore::delete_documents(model::BsonDocument filter, bool many) const {
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  Reply reply;
  bson_error_t error;
  const bool ok = many ? mongoc_collection_delete_many(coll->get(), filter.get(), nullptr, reply.get(), &error)
                       : mongoc_collection_delete_one(coll->get(), filter.get(), nullptr, reply.get(), &error);
  if (!ok) return base::Unexpected(repository_detail::write_failure(error));
  return DeleteResult{repository_detail::reply_count(*reply.get(), "deletedCount")};
}

// Turns the record into a "$setOnInsert" update, so a document already matching the filter is left
// untouched. The record's "_id" is not sent, so a caller can't count on the stored document having
// it.
RepoResult<bool> RepositoryCore::insert_if_absent(model::BsonDocument filter, const model::BsonDocument& doc) const {
  StackBson fields;
  // This variant appends to a document that is already initialised, as StackBson's is.
  bson_copy_to_excluding_noinit(doc.get(), fields.get(), "_id", nullptr);
  model::BsonDocument update;
  BSON_APPEND_DOCUMENT(update.get(), "$setOnInsert", fields.get());
  return upsert_if_absent(std::move(filter), std::move(update));
}

// True means that this call inserted the document, false that one was already there. The update
// should hold only "$setOnInsert" members if a matching document is to stay as it is, because
// other operators are applied to it.
RepoResult<bool> RepositoryCore::upsert_if_absent(model::BsonDocument filter, model::BsonDocument update) const {
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  StackBson opts;
  repository_detail::upsert_option(opts.get(), true);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_update_one(coll->get(), filter.get(), update.get(), opts.get(), reply.get(), &error)) {
    // Another caller inserted a document with the same unique key first.
    if (error.code == kDuplicateKeyCode) return false;
    return base::Unexpected(repository_detail::write_failure(error));
  }
  // An upsert that inserts matches nothing, so 0 means inserted and 1 means an existing document
  // was found.
  return repository_detail::update_result(*reply.get()).matched_count == 0;
}

// The stored "_id" can't be changed, and the server refuses a replacement that carries a different
// one. Leaving it out lets the matched document keep its own.
RepoResult<UpdateResult> RepositoryCore::replace_document(model::BsonDocument filter, model::BsonDocument doc,
                                                          std::optional<bool> upsert) const {
  StackBson replacement;
  bson_copy_to_excluding_noinit(doc.get(), replacement.get(), "_id", nullptr);
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  StackBson opts;
  repository_detail::upsert_option(opts.get(), upsert);
  Reply reply;
  bson_error_t error;
  // A write error the server reports fails the call as well: replace reports it.
  if (!mongoc_collection_replace_one(coll->get(), filter.get(), replacement.get(), opts.get(), reply.get(), &error)) {
    return base::Unexpected(repository_detail::write_failure(error));
  }
  return repository_detail::update_result(*reply.get());
}

// Runs the stages in vector order and returns copies of all results. An error partway through
// discards the documents already read.
RepoResult<std::vector<model::BsonDocument>> RepositoryCore::aggregate(
    std::vector<model::BsonDocument> pipeline, std::optional<model::BsonDocument> options) const {
  auto coll = collection();
  if (!coll) return base::Unexpected(std::move(coll).error());
  StackBson stages;
  bson_t array;
  // The driver takes the stages as {"pipeline": [...]}, with array keys "0", "1" and so on.
  BSON_APPEND_ARRAY_BEGIN(stages.get(), "pipeline", &array);
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    const std::string key = std::to_string(i);
    bson_append_document(&array, key.c_str(), static_cast<int>(key.size()), pipeline[i].get());
  }
  bson_append_array_end(stages.get(), &array);
  CursorPtr cursor{mongoc_collection_aggregate(coll->get(), MONGOC_QUERY_NONE, stages.get(),
                                               options ? options->get() : nullptr, nullptr)};
  std::vector<model::BsonDocument> out;
  auto r =
      repository_detail::drain(cursor.cursor, [&](StoredDocument stored) { out.emplace_back(bson_copy(&stored.doc)); });
  if (!r) return base::Unexpected(std::move(r).error());
  return out;
}

// Logs only the "_id" of the document, so the record's other contents stay out of the log. A
// document without an "_id" shows as an empty document.
void RepositoryCore::warn_unreadable(const bson_t& doc, const model::DecodeError& error) const {
  StackBson id;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, "_id")) bson_append_iter(id.get(), "_id", 3, &it);
  std::size_t len = 0;
  char* text = bson_as_canonical_extended_json(id.get(), &len);
  db_log()->warn("Document {} of collection \"{}\" can't be read and is left out: {}",
                 std::string_view(text ? text : "{}", text ? len : 2), name_, error.display());
  // Freed after the log call, because the message is formatted from a view of this buffer.
  bson_free(text);
}

}  // namespace kiv_server::db
