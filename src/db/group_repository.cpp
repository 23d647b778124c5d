#include "db/group_repository.hpp"

#include "db/indexes.hpp"

namespace kiv_server::db {

RepoResult<void> GroupRepository::setup(DbPoolPtr pool) {
  if (auto r = Repository::setup(std::move(pool)); !r) return r;
  return ensure_unique_index(*this, {kNameIndexName, {"name"}, std::nullopt, "group names"});
}

}  // namespace kiv_server::db
