#pragma once
// Runs a provider's fetch to its end on a private io_context and blocking pool.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <string>

#include "base/result.hpp"
#include "support/async_harness.hpp"
#include "webrtc/webrtc_provider.hpp"

namespace kiv_server::webrtc {

struct ProviderHarness {
  base::Result<std::string, WebrtcError> fetch(const WebrtcProvider& provider) {
    return support::run_bounded(ioc, get_ice_servers(provider, pool), std::chrono::seconds(20));
  }

  boost::asio::io_context ioc;
  boost::asio::thread_pool pool{2};
};

}  // namespace kiv_server::webrtc
