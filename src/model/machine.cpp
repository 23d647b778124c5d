/*
 * Builds records by aggregate initialisation, so the arguments must follow the members'
 * declaration order; the texts are moved in from by-value parameters, and the clock is read once
 * per record.
 */
#include "model/machine.hpp"

namespace kiv_server::model {

Machine Machine::create(std::string machine_id, std::string certificate, std::string user_id) {
  return Machine{ObjectId::generate(), std::move(machine_id), std::move(certificate), std::move(user_id),
                 now_datetime()};
}

OrvoId OrvoId::create(std::string identity, std::string token, std::optional<std::string> user_id) {
  return OrvoId{ObjectId::generate(), std::move(identity), std::move(token), std::move(user_id), now_datetime()};
}

}  // namespace kiv_server::model
