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

bool WaitingRequests::push(std::uint32_t caller, TevRpcMessage msg, std::size_t bytes, std::uint64_t turns) {
  // (Looked up before the lock: the lookup may take another's.)
  const base::Source source = source_of_ ? source_of_(caller) : base::Source();
  std::lock_guard lock(mutex_);
  bytes_ += bytes;
  if (queue_.empty() && (alone_empty() || alone_caller_ == caller)) {
    if (alone_empty()) {
      alone_caller_ = caller;
      // A member keeps the source it was first queued with.
      alone_source_ = source;
    }
    alone_.push_back(Entry{std::move(msg), bytes, turns});
    alone_turns_ += turns;
  } else {
    spill_alone();
    queue_.push(source, caller, Entry{std::move(msg), bytes, turns}, turns);
  }
  return full_locked();
}

void WaitingRequests::spill_alone() {
  if (alone_empty()) return;
  if (alone_head_ > 0) {
    // Some were taken: in the queue, the source's turn would have begun
    // and its deficit be spent. Taking a placeholder of one turn ahead of
    // the rest leaves it so.
    queue_.push(alone_source_, alone_caller_, Entry{TevRpcMessage(TevRpcMessage::Terminate{}), 0, 1}, 1);
  }
  const bool placeholder = alone_head_ > 0;
  for (; alone_head_ < alone_.size(); ++alone_head_) {
    auto& e = alone_[alone_head_];
    const std::uint64_t turns = e.turns;
    queue_.push(alone_source_, alone_caller_, std::move(e), turns);
  }
  if (placeholder) (void)queue_.pop();
  alone_turns_ = 0;
  reset_alone();
}

void WaitingRequests::reset_alone() {
  // A read-ahead bound set high may have made it large: not kept once empty.
  constexpr std::size_t kKept = 1024;
  if (alone_.capacity() > kKept) {
    std::vector<Entry>().swap(alone_);
  } else {
    alone_.clear();
  }
  alone_head_ = 0;
}

std::size_t WaitingRequests::take(std::vector<TevRpcMessage>& batch, std::size_t most) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  const auto took = [&](Entry& e) {
    taken_turns_ += e.turns;
    batch.push_back(std::move(e.msg));
    // (Its bytes stay counted until served.)
    taken_bytes_ += e.bytes;
  };
  // The lone caller's requests first: the queue is empty while any waits.
  for (; n < most && !alone_empty(); ++n) {
    auto& e = alone_[alone_head_++];
    alone_turns_ -= e.turns;
    took(e);
  }
  if (alone_empty() && !alone_.empty()) reset_alone();
  for (; n < most; ++n) {
    auto e = queue_.pop();
    if (!e) break;
    took(*e);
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
  return queue_.empty() && alone_empty();
}

bool WaitingRequests::full_locked() const {
  return queue_.cost() + alone_turns_ + taken_turns_ >= limits_.waiting || bytes_ >= limits_.waiting_bytes;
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
    alone_turns_ = 0;
    reset_alone();
    bytes_ = taken_bytes_;
  }
  room_made();
}

}  // namespace tevrpc::peer_detail
