#include "db/role_repository.hpp"

#include "db/indexes.hpp"
#include "db/log.hpp"

namespace kiv_server::db {

RepoResult<void> RoleRepository::setup(DbPoolPtr pool) {
  if (auto r = Repository::setup(std::move(pool)); !r) return r;
  const auto admin = model::Role::default_admin();
  auto found = find(filter_eq("_id", admin.id));
  if (!found) return base::Unexpected(RepositoryError::uninitialized());
  if (found->empty()) {
    auto inserted = insert(admin);
    if (!inserted && inserted.error().kind() != RepositoryError::Kind::DuplicateKeyError) {
      return base::Unexpected(std::move(inserted).error());
    }
    // Another role holds the name "admin": its holders stay administrators.
    if (!inserted) db_log()->warn("The default role can't be stored: {}", inserted.error().display());
  }
  // After the default role: records stored before the index may hold a
  // second "admin", which leaves the index out rather than the default role.
  return ensure_unique_index(*this, {kNameIndexName, {"name"}, std::nullopt, "role names"});
}

}  // namespace kiv_server::db
