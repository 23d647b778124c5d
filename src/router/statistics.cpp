/*
 * Reports the process's connection gauge, read at the moment of the call, as one analytics event;
 * a failure ends in the log, so the caller has no result to check.
 */
#include "router/statistics.hpp"

#include <nlohmann/json.hpp>

#include "metrics/server_metrics.hpp"
#include "router/host_log.hpp"

namespace kiv_server::router {

void send_statistics(const std::optional<analytics::KeenClient>& keen, const std::string& statistics_id) {
  if (!keen) return;
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["router_id"] = statistics_id;
  event["connection_qty"] = metrics::kiv_router_current_connections().get();
  if (auto added = keen->add_event("Connection", event); !added) {
    host_log()->error("keen_client.add_event() failed: {}", added.error());
  }
}

}  // namespace kiv_server::router
