// The requests waiting for their turn: served in turns by source, then by
// caller (base::FairQueue), and how much the peer reads ahead.

#include "peer/peer_shared.hpp"

namespace tevrpc::peer_detail {

void WaitingRequests::set_limits(const TevRpcServedLimits& limits) {
  const auto at_least_one = [](std::size_t n) { return n == 0 ? std::size_t{1} : n; };
  std::lock_guard lock(mutex_);
  limits_ = limits;
  limits_.waiting = at_least_one(limits.waiting);
  limits_.waiting_bytes = at_least_one(limits.waiting_bytes);
}

void WaitingRequests::push(std::uint32_t caller, TevRpcMessage msg, std::size_t bytes, std::uint64_t turns) {
  // (Looked up before the lock: the lookup may take another's.)
  const base::Source source = source_of_ ? source_of_(caller) : base::Source();
  std::lock_guard lock(mutex_);
  queue_.push(source, caller, Entry{std::move(msg), bytes, turns}, turns);
  bytes_ += bytes;
}

std::size_t WaitingRequests::take(std::vector<TevRpcMessage>& batch, std::size_t most) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (; n < most; ++n) {
    auto e = queue_.pop();
    if (!e) break;
    taken_turns_ += e->turns;
    batch.push_back(std::move(e->msg));
    // (Its bytes stay counted until served.)
    taken_bytes_ += e->bytes;
  }
  return n;
}

void WaitingRequests::served() {
  {
    std::lock_guard lock(mutex_);
    if (taken_turns_ == 0 && taken_bytes_ == 0) return;
    bytes_ -= taken_bytes_;
    taken_bytes_ = 0;
    taken_turns_ = 0;
  }
  room_made();
}

bool WaitingRequests::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

bool WaitingRequests::full_locked() const {
  return queue_.cost() + taken_turns_ >= limits_.waiting || bytes_ >= limits_.waiting_bytes;
}

bool WaitingRequests::full() const {
  std::lock_guard lock(mutex_);
  return full_locked();
}

void WaitingRequests::on_room(std::function<void()> wake) {
  room_.on_room(std::move(wake));
  // Room made before the wake was in place would have woken nobody.
  room_made();
}

void WaitingRequests::room_made() {
  {
    std::lock_guard lock(mutex_);
    if (full_locked()) return;
  }
  room_.room_made();
}

void WaitingRequests::clear() {
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    bytes_ = taken_bytes_;
  }
  room_made();
}

}  // namespace tevrpc::peer_detail
