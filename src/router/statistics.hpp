#pragma once
// The router's periodic statistics event to the analytics service: its id and
// its current number of connections. Blocks (one HTTP exchange): call it off
// the runtime.

#include <optional>
#include <string>

#include "analytics/keen_client.hpp"

namespace kiv_server::router {

// Sends one "Connection" event; without a client nothing. A failure is logged.
void send_statistics(const std::optional<analytics::KeenClient>& keen, const std::string& statistics_id);

}  // namespace kiv_server::router
