#include "metrics/server_metrics.hpp"

#include <memory>

namespace kiv_server::metrics {

namespace {

// Creates the metric and registers it in the default registry. The names are
// fixed and distinct, so registration cannot fail.
template <class M, class... Args>
std::shared_ptr<M> registered(Args&&... args) {
  auto m = std::make_shared<M>(std::forward<Args>(args)...);
  auto r = default_registry().register_collector(m);
  (void)r;
  return m;
}

}  // namespace

IntGauge& kiv_router_current_connections() {
  static const auto m =
      registered<IntGauge>("KivRouter_CurrentConnections", "Current number of peer connected to the router");
  return *m;
}

Histogram& kiv_server_session_duration() {
  static const auto m = registered<Histogram>(
      "KivServer_Session_Duration", "Observation of every session duration time", Histogram::default_buckets());
  return *m;
}

CounterVec& kiv_server_session_initiate_count() {
  static const auto m = registered<CounterVec>(
      "KivServer_SessionInitiate_Count", "Time based count of the number of session initiated on Kiv-Server by peer",
      "peer", kMaxPeerLabelValues);
  return *m;
}

std::string render_default_registry() { return encode_text(default_registry().gather()); }

}  // namespace kiv_server::metrics
