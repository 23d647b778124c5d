#pragma once
// The logger of the database code (target kiv_server::db).

#include "base/log.hpp"

namespace kiv_server::db {

inline const base::LoggerPtr& db_log() {
  static const auto& log = base::logger("kiv_server::db");
  return log;
}

}  // namespace kiv_server::db
