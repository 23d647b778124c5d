#include "analytics/keen_client.hpp"

namespace analytics {

KeenClient KeenClient::create(std::string project_id, std::string api_key) {
  KeenClient c;
  c.project_id_ = std::move(project_id);
  c.api_key_ = std::move(api_key);
  c.queue_ = std::make_shared<Queue>();
  c.started_ = std::make_shared<Started>();
  c.stop_ = std::make_shared<Stop>();
  return c;
}

KeenClient KeenClient::with_update_interval(std::optional<std::chrono::nanoseconds> interval) && {
  update_interval_ = interval;
  return std::move(*this);
}

KeenClient KeenClient::start() && { return std::move(*this); }

base::Result<void, std::string> KeenClient::add_event(std::string_view, std::string_view) const {
  return base::Unexpected(std::string("analytics events are not sent in this build"));
}

}  // namespace analytics
