#pragma once
// The server's three process-wide metrics and the "/metrics" response.
//
// Each metric is created (at 0, empty, without children) and registered in
// default_registry() on its first use anywhere in the process; later uses
// reach the same object. A metric nothing has used yet is absent from the
// scrape. Safe to use from any thread, the first use included.

#include <cstddef>
#include <string>

#include "metrics/collectors.hpp"
#include "metrics/text_encoder.hpp"

namespace kiv_server::metrics {

// Distinct "peer" values kept by kiv_server_session_initiate_count(); the
// values are peers' Kiv ids, chosen by the peers.
inline constexpr std::size_t kMaxPeerLabelValues = 10'000;

// "KivRouter_CurrentConnections": peers connected to this process's router.
IntGauge& kiv_router_current_connections();
// "KivServer_Session_Duration": one observation (seconds) per ended session.
Histogram& kiv_server_session_duration();
// "KivServer_SessionInitiate_Count": sessions initiated, by the label "peer".
CounterVec& kiv_server_session_initiate_count();

// The default registry in the text format.
std::string render_default_registry();

// The "/metrics" handler body: replaces the response's body with the default
// registry's text and sets its Content-Type; the status is left to the route.
// `Response` is the REST framework's response (a `body` text and `headers`
// with set(name, value)); the request is not used.
template <class Request, class Response>
void metrics_response(const Request& /*request*/, Response& response) {
  response.body = render_default_registry();
  response.headers.set("Content-Type", std::string(kTextContentType));
}

}  // namespace kiv_server::metrics
