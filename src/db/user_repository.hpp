#pragma once
// UserRepository: the user accounts (collection "user"); no two users that
// are not marked deleted share a username. Apart from find_by_id it builds no
// filter or update of its own. Threads and errors: as Repository
// (db/repository.hpp); an update document that is not made of update
// operators is refused by the database (MongoError); insert() of a username
// that a user not deleted holds is a DuplicateKeyError, and a replace or
// update that would give one to a second such user a MongoError.

#include "db/repository.hpp"
#include "model/user.hpp"

namespace kiv_server::db {

class UserRepository : private Repository<model::User> {
 public:
  static constexpr std::string_view kUsernameIndexName = "username_1";

  UserRepository() : Repository("user") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::find;
  using Repository::find_one;
  using Repository::insert;

  // The generic setup, then the unique index {"username": 1} over the users
  // without "deleted_at" (see ensure_unique_index).
  RepoResult<void> setup(DbPoolPtr pool);
  using Repository::update_many;
  using Repository::update_one;  // with an optional upsert flag

  RepoResult<std::optional<model::User>> find_by_id(const model::ObjectId& id) const;

  // Inserts `user` unless a document matches `filter`, in one step (see
  // RepositoryCore::insert_if_absent). True when this call inserted.
  RepoResult<bool> insert_if_absent(model::BsonDocument filter, const model::User& user) const {
    return Repository::insert_if_absent(std::move(filter), model::to_bson(user));
  }

  // Replaces the whole stored document (no upsert); the stored _id stays.
  RepoResult<void> replace(model::BsonDocument filter, model::User user) const {
    return Repository::replace(std::move(filter), std::move(user));
  }
};

}  // namespace kiv_server::db
