#pragma once
// The logger of the REST server (target kiv_server::http::http_server, the
// name log configurations know it by).

#include "base/log.hpp"

namespace kiv_server::http {

inline KIV_LOGGER(http_log, "kiv_server::http::http_server")

}  // namespace kiv_server::http
