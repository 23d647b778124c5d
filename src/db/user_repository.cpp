#include "db/user_repository.hpp"

#include "db/indexes.hpp"

namespace kiv_server::db {

RepoResult<void> UserRepository::setup(DbPoolPtr pool) {
  if (auto r = Repository::setup(std::move(pool)); !r) return r;
  // {"deleted_at": null} matches a user without the member; the database
  // takes no {"$exists": false} in the filter of an index.
  model::BsonDocument not_deleted;
  BSON_APPEND_NULL(not_deleted.get(), "deleted_at");
  return ensure_unique_index(*this, {kUsernameIndexName, {"username"}, std::move(not_deleted), "usernames"});
}

RepoResult<std::optional<model::User>> UserRepository::find_by_id(const model::ObjectId& id) const {
  return find_one(filter_eq("_id", id));
}

}  // namespace kiv_server::db
