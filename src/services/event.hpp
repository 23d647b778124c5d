#pragma once
// EventService: the audit-event service as the service cell holds it. Writing
// the buffered audit events is not available in this build yet: start() fails
// with a clear error and keeps nothing.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"

namespace kiv_server::services::event {

class EventError {
 public:
  explicit EventError(std::string detail) : detail_(std::move(detail)) {}
  std::string display() const { return "Event service error: " + detail_; }

 private:
  std::string detail_;
};

struct EventService {
  std::optional<boost::asio::any_io_executor> executor;  // set once the flush task is scheduled

  // Schedules the audit-event flush every 60 seconds on `executor`.
  base::Result<void, EventError> start(boost::asio::any_io_executor executor);
};

}  // namespace kiv_server::services::event
