#pragma once
// The logger of the KivServer procedures (target kiv_server::tev::interfaces,
// the name log configurations know it by).

#include "base/log.hpp"

namespace kiv_server::tev::procedures {

inline const base::LoggerPtr& interfaces_log() {
  static const auto& log = base::logger("kiv_server::tev::interfaces");
  return log;
}

}  // namespace kiv_server::tev::procedures
