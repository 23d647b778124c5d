// The requests waiting for their turn: a queue per caller, the callers taken
// in turn (a caller goes to the back of the line after each request of its
// own), and how much the peer reads ahead.

#include "peer/peer_shared.hpp"

namespace tevrpc::peer_detail {

void WaitingRequests::set_limits(const TevRpcServedLimits& limits) {
  const auto at_least_one = [](std::size_t n) { return n == 0 ? std::size_t{1} : n; };
  std::lock_guard lock(mutex_);
  limits_ = limits;
  limits_.waiting = at_least_one(limits.waiting);
  limits_.waiting_bytes = at_least_one(limits.waiting_bytes);
}

void WaitingRequests::push(std::uint32_t caller, TevRpcMessage msg, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto [it, first] = queues_.try_emplace(caller);
  if (first) turns_.push_back(caller);
  it->second.push_back(Entry{std::move(msg), bytes});
  ++count_;
  bytes_ += bytes;
}

std::optional<TevRpcMessage> WaitingRequests::pop() {
  std::optional<TevRpcMessage> out;
  {
    std::lock_guard lock(mutex_);
    if (turns_.empty()) return std::nullopt;
    const std::uint32_t caller = turns_.front();
    turns_.pop_front();
    auto it = queues_.find(caller);
    Entry e = std::move(it->second.front());
    it->second.pop_front();
    --count_;
    bytes_ -= e.bytes;
    if (it->second.empty()) {
      queues_.erase(it);
    } else {
      turns_.push_back(caller);
    }
    out.emplace(std::move(e.msg));
  }
  room_made();
  return out;
}

bool WaitingRequests::empty() const {
  std::lock_guard lock(mutex_);
  return turns_.empty();
}

bool WaitingRequests::full_locked() const { return count_ >= limits_.waiting || bytes_ >= limits_.waiting_bytes; }

bool WaitingRequests::full() const {
  std::lock_guard lock(mutex_);
  return full_locked();
}

void WaitingRequests::on_room(std::function<void()> wake) {
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    on_room_ = std::move(wake);
    room = !full_locked();
  }
  // Room made before the wake was in place would have woken nobody.
  if (room) room_made();
}

void WaitingRequests::room_made() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (full_locked()) return;
    wake.swap(on_room_);
  }
  if (wake) wake();
}

void WaitingRequests::clear() {
  {
    std::lock_guard lock(mutex_);
    queues_.clear();
    turns_.clear();
    count_ = 0;
    bytes_ = 0;
  }
  room_made();
}

}  // namespace tevrpc::peer_detail
