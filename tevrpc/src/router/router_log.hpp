#pragma once
// The router's logger (target tevrpc::async_router), the printable form of
// names that peers choose, and the budget of lines one connection may cause.

#include <string>

#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "base/quoted.hpp"

namespace tevrpc {

inline KIV_LOGGER(router_log, "tevrpc::async_router")

// A name as it may appear in a log line: escaped and cut (base::printable),
// so that a name can never start a forged line.
using base::printable;

// The warning and error lines that one connection's traffic may cause (see
// base::LogBudget); the count lines go to the router's logger.
class LogBudget : public base::LogBudget {
 public:
  explicit LogBudget(std::string who = {}) : base::LogBudget(router_log(), std::move(who)) {}
};

}  // namespace tevrpc
