#pragma once
// The logger of the KivServer procedures (target kiv_server::tev::interfaces,
// the name log configurations know it by).

#include "base/log.hpp"

namespace kiv_server::tev::procedures {

inline KIV_LOGGER(interfaces_log, "kiv_server::tev::interfaces")

}  // namespace kiv_server::tev::procedures
