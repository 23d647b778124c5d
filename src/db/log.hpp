#pragma once
// The logger of the database code (target kiv_server::model, the name log
// configurations know it by).

#include "base/log.hpp"

namespace kiv_server::db {

inline const base::LoggerPtr& db_log() {
  static const auto& log = base::logger("kiv_server::model");
  return log;
}

}  // namespace kiv_server::db
