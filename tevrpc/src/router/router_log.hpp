#pragma once
// The router's logger (target tevrpc::async_router).

#include "base/log.hpp"

namespace tevrpc {

inline const base::LoggerPtr& router_log() {
  static const auto& log = base::logger("tevrpc::async_router");
  return log;
}

}  // namespace tevrpc
