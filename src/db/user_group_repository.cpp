#include "db/user_group_repository.hpp"

#include "db/indexes.hpp"

namespace kiv_server::db {
namespace {

model::BsonDocument membership_filter(const model::ObjectId& group_id, const model::ObjectId& user_id) {
  auto filter = filter_eq("group_id", group_id);
  model::codec::append(filter.get(), "user_id", user_id);
  return filter;
}

}  // namespace

RepoResult<void> UserGroupRepository::setup(DbPoolPtr pool) {
  if (auto r = Repository::setup(std::move(pool)); !r) return r;
  return ensure_unique_index(*this, {kPairIndexName, {"group_id", "user_id"}, std::nullopt, "memberships"});
}

RepoResult<model::ObjectId> UserGroupRepository::add_user(const model::ObjectId& group_id,
                                                          const model::ObjectId& user_id) const {
  auto existing = find_one_document(membership_filter(group_id, user_id));
  if (!existing) return base::Unexpected(std::move(existing).error());
  if (*existing) {
    auto read = model::from_bson<model::UserGroup>(*(*existing)->get());
    if (!read) return base::Unexpected(RepositoryError::bson_decode(read.error().display()));
    return base::Unexpected(RepositoryError::other("User already in group"));
  }
  model::UserGroup membership{model::ObjectId::generate(), group_id, user_id};
  auto inserted = insert(membership);
  if (!inserted) {
    // A concurrent addition of the same membership stored it first.
    if (inserted.error().kind() == RepositoryError::Kind::DuplicateKeyError) {
      return base::Unexpected(RepositoryError::other("User already in group"));
    }
    return base::Unexpected(std::move(inserted).error());
  }
  return membership.id;
}

RepoResult<DeleteResult> UserGroupRepository::remove_user(const model::ObjectId& group_id,
                                                          const model::ObjectId& user_id) const {
  // Every copy: records stored before the unique index may hold the pair twice.
  return delete_many(membership_filter(group_id, user_id));
}

}  // namespace kiv_server::db
