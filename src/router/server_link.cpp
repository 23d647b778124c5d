/*
 * Carries calls into the router (connect, source_address) and notices of removed peers out of it.
 * Copies, Weak and the notifier all refer to one shared State. Its two callables are set at
 * construction and then read without the mutex, which guards the handler list alone; both ways of
 * raising a notice end in notify().
 */
#include "router/server_link.hpp"

#include "base/log.hpp"

namespace kiv_server::router {

ServerLink::ServerLink() : state_(std::make_shared<State>()) {}

ServerLink::ServerLink(Connect connect, SourceAddress source_address) : state_(std::make_shared<State>()) {
  state_->connect = std::move(connect);
  state_->source_address = std::move(source_address);
}

std::string ServerLink::source_address(std::uint32_t tev_id) const {
  if (!state_->source_address) return {};
  return state_->source_address(tev_id).value_or(std::string());
}

tevrpc::TevRpcResult<tevrpc::transport::TevRpcTransport> ServerLink::connect() const {
  if (!state_->connect) {
    return base::Unexpected(tevrpc::TevRpcError::internal("the server is not linked to a router host"));
  }
  return state_->connect();
}

void ServerLink::on_peer_removed(PeerRemoved handler) const {
  std::lock_guard lock(state_->mutex);
  state_->handlers.push_back(std::move(handler));
}

void ServerLink::notify_peer_removed(std::uint32_t tev_id, const std::string& source_address) const {
  notify(*state_, tev_id, source_address);
}

ServerLink::PeerRemoved ServerLink::removal_notifier() const {
  return [weak = std::weak_ptr<State>(state_)](std::uint32_t tev_id, const std::string& source_address) {
    // The locked pointer keeps the State alive until the last handler returns, even if the last
    // link goes meanwhile.
    if (auto state = weak.lock()) notify(*state, tev_id, source_address);
  };
}

ServerLink::Weak ServerLink::weak() const {
  Weak w;
  w.state_ = state_;
  return w;
}

std::optional<ServerLink> ServerLink::Weak::lock() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  return ServerLink(std::move(state));
}

void ServerLink::notify(State& state, std::uint32_t tev_id, const std::string& source_address) {
  // Handlers run from a copy, outside the lock, so one may call on_peer_removed() without
  // deadlock; what it adds is first called at the next removal.
  std::vector<PeerRemoved> handlers;
  {
    std::lock_guard lock(state.mutex);
    handlers = state.handlers;
  }
  for (const auto& h : handlers) {
    // One handler's exception is logged and the rest still run.
    try {
      h(tev_id, source_address);
    } catch (const std::exception& e) {
      static const auto& log = base::logger("kiv_server::router");
      log->error("A peer departure handler failed: {}", e.what());
    }
  }
}

}  // namespace kiv_server::router
