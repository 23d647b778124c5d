#include "db/user_repository.hpp"

namespace kiv_server::db {

RepoResult<std::optional<model::User>> UserRepository::find_by_id(const model::ObjectId& id) const {
  return find_one(filter_eq("_id", id));
}

}  // namespace kiv_server::db
