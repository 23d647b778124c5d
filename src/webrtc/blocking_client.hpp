#pragma once
// BlockingHttpClient: the handle of a blocking HTTP client as the relay
// client holds it: a request time-out (copied with the handle) and
// connection state shared by every copy. Requests are not served yet: the
// transport behind this handle comes with the clients that use it.

#include <chrono>
#include <memory>

namespace kiv_server::webrtc {

class BlockingHttpClient {
 public:
  struct State {};  // connection state shared by all copies

  explicit BlockingHttpClient(std::chrono::seconds timeout) : timeout_(timeout), state_(std::make_shared<State>()) {}

  std::chrono::seconds timeout() const { return timeout_; }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::chrono::seconds timeout_;
  std::shared_ptr<State> state_;
};

}  // namespace kiv_server::webrtc
