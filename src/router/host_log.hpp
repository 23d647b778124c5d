#pragma once
// The router host's logger ("kiv_server::router::router"), shared by the
// host's files. Thread-safe.

#include "base/log.hpp"

namespace kiv_server::router {

const base::LoggerPtr& host_log();

}  // namespace kiv_server::router
