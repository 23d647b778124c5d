#include "db/role_repository.hpp"

namespace kiv_server::db {
namespace {

model::BsonDocument role_membership(const model::ObjectId& group_id, const model::ObjectId& user_id) {
  auto filter = filter_eq("group_id", group_id);
  model::codec::append(filter.get(), "user_id", user_id);
  return filter;
}

}  // namespace

RepoResult<void> RoleRepository::setup(DbPoolPtr pool) {
  if (auto r = Repository::setup(std::move(pool)); !r) return r;
  const auto admin = model::Role::default_admin();
  auto found = find(filter_eq("_id", admin.id));
  if (!found) return base::Unexpected(RepositoryError::uninitialized());
  if (!found->empty()) return {};
  auto inserted = insert(admin);
  if (!inserted) return base::Unexpected(std::move(inserted).error());
  return {};
}

RepoResult<model::ObjectId> UserGroupRepository::add_user(const model::ObjectId& group_id,
                                                          const model::ObjectId& user_id) const {
  auto existing = find_one_document(role_membership(group_id, user_id));
  if (!existing) return base::Unexpected(std::move(existing).error());
  if (*existing) {
    auto read = model::from_bson<model::UserGroup>(*(*existing)->get());
    if (!read) return base::Unexpected(RepositoryError::bson_decode(read.error().display()));
    return base::Unexpected(RepositoryError::other("User already in group"));
  }
  model::UserGroup membership{model::ObjectId::generate(), group_id, user_id};
  auto inserted = insert(membership);
  if (!inserted) return base::Unexpected(std::move(inserted).error());
  return membership.id;
}

RepoResult<DeleteResult> UserGroupRepository::remove_user(const model::ObjectId& group_id,
                                                          const model::ObjectId& user_id) const {
  return delete_one(role_membership(group_id, user_id));
}

}  // namespace kiv_server::db
