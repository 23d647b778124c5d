#pragma once
// FairQueue: items waiting in one bounded queue (bytes and items), kept per
// flow (a key: the local peer that sent them, the peer they are for) and
// taken out one flow at a time in turns, so that one flow's backlog never
// delays another's items by more than a turn. When the queue is full, the
// flow holding the most gives way (its newest item goes), never one holding
// less than the newcomer's flow would; a newcomer whose own flow holds the
// most is refused. Within a flow items keep their order.
//
// Not thread-safe: its owner guards it.

#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv_server::router {

template <class Key, class Item>
class FairQueue {
 public:
  FairQueue(std::size_t max_bytes, std::size_t max_items) : max_bytes_(max_bytes), max_items_(max_items) {}

  // Adds `item` (`size` bytes) to the flow `key`; the items that gave way
  // for it are added to `shed`. False when `item` itself is refused (it is
  // then left as it was).
  bool push(const Key& key, Item& item, std::size_t size, std::vector<Item>& shed) {
    while (bytes_ + size > max_bytes_ || items_ + 1 > max_items_) {
      auto largest = flows_.end();
      for (auto it = flows_.begin(); it != flows_.end(); ++it) {
        if (largest == flows_.end() || it->second.bytes > largest->second.bytes) largest = it;
      }
      const auto own = flows_.find(key);
      const std::size_t held = own == flows_.end() ? 0 : own->second.bytes;
      if (largest == flows_.end() || largest->first == key || largest->second.bytes <= held + size) return false;
      auto& victim = largest->second.items;
      shed.push_back(std::move(victim.back().first));
      const std::size_t gone = victim.back().second;
      victim.pop_back();
      forget(largest, gone);
    }
    auto& flow = flows_[key];
    if (flow.items.empty()) turns_.push_back(key);
    flow.items.emplace_back(std::move(item), size);
    flow.bytes += size;
    bytes_ += size;
    ++items_;
    return true;
  }

  // The next item, its flow's turn; none when empty.
  std::optional<Item> pop() {
    while (!turns_.empty()) {
      const Key key = turns_.front();
      turns_.pop_front();
      auto it = flows_.find(key);
      if (it == flows_.end()) continue;  // emptied since it queued for its turn
      auto [item, size] = std::move(it->second.items.front());
      it->second.items.pop_front();
      const bool more = !it->second.items.empty();
      forget(it, size);
      if (more) turns_.push_back(key);
      return std::move(item);
    }
    return std::nullopt;
  }

  // Takes out, into `out`, the oldest items of each flow while
  // `expired(item)` holds.
  template <class Pred>
  void take_expired(Pred expired, std::vector<Item>& out) {
    for (auto it = flows_.begin(); it != flows_.end();) {
      auto& q = it->second.items;
      while (!q.empty() && expired(q.front().first)) {
        out.push_back(std::move(q.front().first));
        const std::size_t gone = q.front().second;
        q.pop_front();
        it->second.bytes -= gone;
        bytes_ -= gone;
        --items_;
      }
      it = q.empty() ? flows_.erase(it) : std::next(it);
    }
  }

  std::size_t bytes() const { return bytes_; }
  std::size_t items() const { return items_; }
  bool empty() const { return items_ == 0; }

 private:
  struct Flow {
    std::deque<std::pair<Item, std::size_t>> items;
    std::size_t bytes = 0;
  };
  using Flows = std::unordered_map<Key, Flow>;

  // `size` bytes of one item of `it` left the queue.
  void forget(typename Flows::iterator it, std::size_t size) {
    it->second.bytes -= size;
    bytes_ -= size;
    --items_;
    if (it->second.items.empty()) flows_.erase(it);
  }

  const std::size_t max_bytes_;
  const std::size_t max_items_;
  Flows flows_;
  // Flows with items, in turn (one entry each; a flow emptied meanwhile is skipped).
  std::deque<Key> turns_;
  std::size_t bytes_ = 0;
  std::size_t items_ = 0;
};

}  // namespace kiv_server::router
