#pragma once
// BlockingHttpClient: the blocking HTTP client as the relay client holds it:
// every request ends within the time-out given at construction (connect
// included). Copies share one client and so its reusable connections.
//
// Thread-safety: send() may be called from any number of threads at once.

#include <chrono>
#include <memory>

#include "base/result.hpp"
#include "http_client/http_client.hpp"

namespace kiv_server::webrtc {

class BlockingHttpClient {
 public:
  explicit BlockingHttpClient(std::chrono::seconds timeout)
      : timeout_(timeout),
        state_(std::make_shared<const http_client::HttpClient>(
            http_client::Options{.connect_timeout = timeout, .total_timeout = timeout})) {}

  std::chrono::seconds timeout() const { return timeout_; }
  // The client every copy shares.
  const std::shared_ptr<const http_client::HttpClient>& state() const { return state_; }

  // Blocks the calling thread until the answer or the failure.
  base::Result<http_client::Response, http_client::Error> send(const http_client::Request& request) const {
    return state_->send(request);
  }

 private:
  std::chrono::seconds timeout_;
  std::shared_ptr<const http_client::HttpClient> state_;
};

}  // namespace kiv_server::webrtc
