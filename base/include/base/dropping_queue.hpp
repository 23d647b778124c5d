#pragma once
// DroppingQueue<T>: items from any number of producers to one consumer
// thread, first in, first out, where a producer never waits for the
// consumer: past the bound (the cost of what waits: items, or bytes) the
// oldest items are dropped and counted, and the consumer learns how many
// with what it takes next. For work that must not hold up the threads that
// make it (log records on their way to a console or a collector).
//
// Either side may end it: once the producers are done, the consumer takes
// what is left and then nothing; once the consumer is gone, what waits is
// dropped and push() fails.
//
// Thread-safety: every member from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class DroppingQueue {
 public:
  explicit DroppingQueue(std::uint64_t bound) : bound_(bound) {}

  // Queues `item`, which costs `cost` of the bound (one at the least counts
  // as waiting); the oldest items waiting go while the cost of what waits
  // would pass the bound (the new item stays, whatever its cost). False
  // once the consumer is gone: `item` is dropped.
  bool push(T item, std::uint64_t cost = 1) {
    {
      std::lock_guard lock(mutex_);
      if (consumer_gone_) return false;
      while (!queue_.empty() && waiting_cost_ + cost > bound_) {
        waiting_cost_ -= queue_.front().cost;
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(Entry{std::move(item), cost, ++pushed_});
      waiting_cost_ += cost;
    }
    ready_.notify_all();
    return true;
  }
  // The producers are done: take() returns what is left, then nothing.
  void close_producers() {
    {
      std::lock_guard lock(mutex_);
      producers_gone_ = true;
    }
    ready_.notify_all();
  }
  // The consumer is gone: what waits is dropped and push() fails from now on.
  void close_consumer() {
    {
      std::lock_guard lock(mutex_);
      consumer_gone_ = true;
      queue_.clear();
      waiting_cost_ = 0;
    }
    ready_.notify_all();
  }

  // Waits for an item and takes it; `dropped` gets the number of items
  // dropped since the last take. Nullopt once the producers are done and
  // nothing is left.
  std::optional<T> take(std::uint64_t& dropped) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return producers_gone_ || !queue_.empty(); });
    return take_locked(dropped);
  }
  // As take(), waiting until `deadline` at the most: nullopt also when it
  // passed with nothing waiting (`ended` tells which: true once the
  // producers are done and nothing is left). An item already waiting is
  // taken also when the deadline has passed.
  std::optional<T> take_until(std::chrono::steady_clock::time_point deadline, std::uint64_t& dropped, bool& ended) {
    std::unique_lock lock(mutex_);
    ended = false;
    if (!ready_.wait_until(lock, deadline, [&] { return producers_gone_ || !queue_.empty(); })) {
      dropped = 0;
      return std::nullopt;
    }
    ended = queue_.empty();
    return take_locked(dropped);
  }
  // The same for every item waiting, appended to `out` in order; false once
  // the producers are done and nothing is left. The consumer tells when it
  // has dealt with them (handled()), before it takes again.
  bool take_all(std::deque<T>& out, std::uint64_t& dropped) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return producers_gone_ || !queue_.empty(); });
    dropped = std::exchange(dropped_, 0);
    if (queue_.empty()) return false;
    batch_first_ = queue_.front().order;
    for (auto& e : queue_) out.push_back(std::move(e.item));
    queue_.clear();
    waiting_cost_ = 0;
    return true;
  }
  // The consumer has dealt with what take_all() gave it last.
  void handled() {
    {
      std::lock_guard lock(mutex_);
      batch_first_ = 0;
    }
    ready_.notify_all();
  }
  // Waits until every item pushed before the call was dealt with (taken by
  // take_all() and handled, or dropped), or the consumer is gone.
  void wait_handled() {
    std::unique_lock lock(mutex_);
    const std::uint64_t last = pushed_;
    // What waits, and the batch under way, are newer than what was dropped.
    ready_.wait(lock, [&] {
      return consumer_gone_ ||
             ((queue_.empty() || queue_.front().order > last) && (batch_first_ == 0 || batch_first_ > last));
    });
  }

 private:
  // With mutex_ held, once waiting is over.
  std::optional<T> take_locked(std::uint64_t& dropped) {
    dropped = std::exchange(dropped_, 0);
    if (queue_.empty()) return std::nullopt;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    waiting_cost_ -= e.cost;
    return std::move(e.item);
  }

  struct Entry {
    T item;
    std::uint64_t cost;
    std::uint64_t order;  // its place among all pushed, from 1
  };
  const std::uint64_t bound_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> queue_;         // guarded by mutex_
  std::uint64_t waiting_cost_ = 0;  // guarded by mutex_
  std::uint64_t dropped_ = 0;       // guarded by mutex_: since the last take
  std::uint64_t pushed_ = 0;        // guarded by mutex_: in all
  std::uint64_t batch_first_ = 0;   // guarded by mutex_: the order of the first item of the batch under way, 0: none
  bool producers_gone_ = false;     // guarded by mutex_
  bool consumer_gone_ = false;      // guarded by mutex_
};

}  // namespace base
