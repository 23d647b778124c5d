#include "db/machine_repository.hpp"

namespace kiv_server::db {

RepoResult<bool> MachineRepository::insert_if_absent(const model::Machine& machine) const {
  return Repository::insert_if_absent(filter_eq("machine_id", machine.machine_id), model::to_bson(machine));
}

}  // namespace kiv_server::db
