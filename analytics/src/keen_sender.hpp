#pragma once
// The sender thread's body and the request of one batch.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "analytics/keen_client.hpp"
#include "base/log.hpp"
#include "event_channel.hpp"

namespace analytics::keenio {

// The log of target analytics::keenio.
const base::LoggerPtr& log();

// Gathers events from `channel` and posts them in batches until the channel
// has closed; the events gathered before it closed go out in a last batch.
void run_sender(EventChannel& channel, const KeenSettings& settings,
                std::optional<std::chrono::nanoseconds> update_interval);

// The events URL of the settings: base URL + "/3.0/projects/" + project id +
// "/events?api_key=" + API key (both percent-encoded).
std::string events_url(const KeenSettings& settings);

// Posts one batch body; true when the service took it (a 2xx answer).
// Failures are logged, without the API key.
bool post_batch(const http_client::HttpClient& client, const KeenSettings& settings, const std::string& body);

}  // namespace analytics::keenio
