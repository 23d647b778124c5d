/*
 * Builds roles in memory, one under a generated _id, one under an _id that never varies.
 */
#include "model/group.hpp"

namespace kiv_server::model {

Role Role::create(std::string name) { return Role{ObjectId::generate(), std::move(name)}; }

Role Role::default_admin() { return Role{ObjectId{}, "admin"}; }

}  // namespace kiv_server::model
