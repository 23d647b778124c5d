#include "router/host_queue.hpp"

#include <algorithm>

#include "tevrpc/message_memory.hpp"

namespace tevrpc {

std::uint64_t HostQueue::turns(const TevRpcMessage& m) { return serving_turns(m); }

bool HostQueue::push(QueueLedger::Account& sender, TevRpcMessage& m) {
  auto hold = sender.host_hold(waiting_, shared_from_this());
  if (hold->gave_way()) return true;  // dropped: its connection is closing
  const std::uint64_t memory = memory_size(m);
  // A source at its share of a full queue: within it, the connection holding
  // the most gives way (it is closed) rather than this one being refused.
  if (waiting_.admit(*hold, memory) == base::Shares::Admission::Refused) return false;
  (void)hold->add(memory);
  const TevId member = m.hdr().src_id;
  const std::uint64_t cost = turns(m);
  std::lock_guard lock(mutex_);
  queue_.push(sender.source(), member, Item{std::move(m), std::move(hold), memory}, cost);
  return true;
}

std::vector<TevRpcMessage> HostQueue::take(std::uint64_t turns_at_most) {
  std::vector<TevRpcMessage> out;
  std::uint64_t taken = 0;
  std::lock_guard lock(mutex_);
  while (taken < turns_at_most) {
    auto item = queue_.pop();
    if (!item) break;
    taken += turns(item->msg);
    item->hold->take_back(item->memory);
    // Served: progress for its connection; one closing has its messages dropped.
    item->hold->set_standing(base::Shares::now_standing());
    if (!item->hold->gave_way()) out.push_back(std::move(item->msg));
  }
  return out;
}

void HostQueue::drop(TevId member) {
  std::lock_guard lock(mutex_);
  queue_.drop(member, [](Item&& item) { item.hold->take_back(item.memory); });
}

bool HostQueue::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

}  // namespace tevrpc
