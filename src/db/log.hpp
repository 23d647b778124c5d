#pragma once
// The logger of the database code (target kiv_server::model, the name log
// configurations know it by).

#include "base/log.hpp"

namespace kiv_server::db {

inline KIV_LOGGER(db_log, "kiv_server::model")

}  // namespace kiv_server::db
