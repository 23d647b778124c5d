#pragma once
// KeenClient: sends analytics events to the Keen events service.
//
// A caller hands add_event() one JSON event and the name of its collection;
// the client stamps an object event with a "keen" member (the time of the
// call) and queues it. A sender thread of the client's own gathers queued
// events by collection and posts each batch in one HTTPS request:
//   - with an update interval, every interval (a batch of 5000 events goes
//     out at once);
//   - without one, each event alone, as soon as it is queued.
// Delivery is best effort: a batch that cannot be sent is logged and dropped.
// Callers never wait for the network. The queue is bounded (10,000 events);
// past that the oldest are dropped, and their number is logged once a batch
// goes out again.
//
// Requests verify the service's certificate and host name and are bounded by
// a connect and a total time-out; a non-2xx answer counts as a failure. The
// API key travels in the query string and never appears in a log line.
//
// Made in three steps: create() (the settings), with_update_interval() (the
// client, not started), start(). Copies share the one sender: the queue
// closes when the last copy is destroyed; the sender thread then posts what
// it has gathered and ends, and that last copy's destructor waits for it
// (bounded by the total time-out).
//
// Thread-safety: add_event() from any thread on any copy; start() needs
// exclusive access to the client. Log target: analytics::keenio.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http_client/http_client.hpp"

namespace analytics {

struct KeenSettings {
  std::optional<std::string> base_url;  // absent: the Keen events service's HTTPS origin
  std::string project_id;
  std::string api_key;  // secret: never logged
  // Limits and trust of each request: connect 10 s and total 30 s by
  // default; TLS is always verified (against `ca_file` when set).
  http_client::Options http;
};

class KeenClient {
 public:
  // The service's origin, used when the settings have no base URL.
  static constexpr std::string_view kDefaultBaseUrl = "https://api.keen.io";
  // A batch this large goes out at once, before the interval ends.
  static constexpr std::uint32_t kMaxBatch = 5000;

  static KeenSettings create(std::optional<std::string> base_url, std::string project_id, std::string api_key);

  // The client, not started. Without an interval every event is posted alone.
  static KeenClient with_update_interval(KeenSettings settings,
                                         std::optional<std::chrono::nanoseconds> update_interval);

  // Creates the queue and starts the sender thread; does nothing when this
  // client (or a copy) is started already.
  void start();

  // Stamps and queues one event of `collection` (the client works on a copy).
  // Errors: "Thread is not running. Function \"start\" has to be called first"
  // before start(); "sending on a closed channel" once the sender has ended.
  base::Result<void, std::string> add_event(std::string_view collection, const nlohmann::ordered_json& event) const;

  const KeenSettings& settings() const { return settings_; }
  const std::optional<std::chrono::nanoseconds>& update_interval() const { return update_interval_; }
  bool shares_sender_with(const KeenClient& other) const { return shared_ == other.shared_; }

  // The "keen" member for an event added at `now`:
  // {"timestamp": "YYYY-MM-DDTHH:MM:SS.sssZ", "addons": []}.
  static nlohmann::ordered_json keen_info(std::chrono::system_clock::time_point now);

  class Shared;  // the sender and thread cells shared by all copies

 private:
  KeenClient(KeenSettings settings, std::optional<std::chrono::nanoseconds> update_interval);

  KeenSettings settings_;
  std::optional<std::chrono::nanoseconds> update_interval_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace analytics
