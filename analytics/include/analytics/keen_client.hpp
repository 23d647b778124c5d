#pragma once
// KeenClient: the analytics client. Built with new-style create(), given its
// update interval, then started; every copy shares the three state cells of
// the one event sender. Sending events is not served yet: add_event answers a
// clear error and queues nothing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace analytics {

class KeenClient {
 public:
  static KeenClient create(std::string project_id, std::string api_key);
  KeenClient with_update_interval(std::optional<std::chrono::nanoseconds> interval) &&;
  KeenClient start() &&;

  // Queues one event of `collection` (a JSON object text).
  base::Result<void, std::string> add_event(std::string_view collection, std::string_view event_json) const;

  const std::string& project_id() const { return project_id_; }
  const std::optional<std::chrono::nanoseconds>& update_interval() const { return update_interval_; }
  bool shares_sender_with(const KeenClient& other) const { return queue_ == other.queue_; }

 private:
  struct Queue {};
  struct Started {};
  struct Stop {};

  std::optional<std::string> base_url_;  // absent: the service's own address
  std::string project_id_;
  std::string api_key_;  // secret: never log
  std::optional<std::chrono::nanoseconds> update_interval_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Started> started_;
  std::shared_ptr<Stop> stop_;
};

}  // namespace analytics
