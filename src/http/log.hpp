#pragma once
// The logger of the REST server (target kiv_server::http::http_server, the
// name log configurations know it by).

#include "base/log.hpp"

namespace kiv_server::http {

inline const base::LoggerPtr& http_log() {
  static const auto& log = base::logger("kiv_server::http::http_server");
  return log;
}

}  // namespace kiv_server::http
