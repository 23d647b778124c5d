#pragma once
// Helpers of the router tests: the shared raw peer, and an interceptor that
// stands in for the bridge between routers.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "support/raw_peer.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/transport/interceptor.hpp"

namespace router_test {

using namespace std::chrono_literals;
namespace net = boost::asio;

// A raw peer for router tests: one TCP connection to a router on 127.0.0.1
// that sends and receives whole messages, with bounded waits.
using RawPeer = support::BlockingRawPeer;

// Behaves like a bridge between routers: takes every message for another
// router (`own_base` is this one's) and gives back Handshakes and local ones.
class CapturingInterceptor : public tevrpc::transport::MessageInterceptor {
 public:
  struct Seen {
    std::mutex mutex;
    std::vector<tevrpc::TevRpcMessage> taken;  // guarded by mutex
  };
  explicit CapturingInterceptor(std::shared_ptr<Seen> s, tevrpc::TevId own_base = 0x10000)
      : seen_(std::move(s)), own_base_(own_base) {}
  std::optional<tevrpc::TevRpcMessage> intercept_outgoing(tevrpc::TevRpcMessage m) override {
    return take(std::move(m));
  }
  std::optional<tevrpc::TevRpcMessage> intercept_incoming(tevrpc::TevRpcMessage m) override {
    return take(std::move(m));
  }
  std::unique_ptr<tevrpc::transport::MessageInterceptor> box_clone() const override {
    return std::make_unique<CapturingInterceptor>(seen_, own_base_);
  }

 private:
  std::optional<tevrpc::TevRpcMessage> take(tevrpc::TevRpcMessage m) {
    if (m.get_if<tevrpc::TevRpcMessage::Handshake>() || (m.hdr().dst_id & 0xFFFF0000u) == own_base_) return m;
    std::lock_guard lock(seen_->mutex);
    seen_->taken.push_back(std::move(m));
    return std::nullopt;
  }
  std::shared_ptr<Seen> seen_;
  tevrpc::TevId own_base_;
};

}  // namespace router_test
