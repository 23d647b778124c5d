#pragma once
// EventChannel: the queue between KeenClient::add_event (many producers) and
// the client's sender thread (one consumer). Bounded: when it holds
// kCapacity events, a new event pushes the oldest out and the number pushed
// out is counted.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace analytics::keenio {

struct QueuedEvent {
  std::string collection;
  nlohmann::ordered_json event;
};

class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 10'000;

  enum class Received { Event, Timeout, Closed };

  // False when the receiving side has gone (the event is discarded).
  bool send(QueuedEvent e) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      if (queue_.size() >= kCapacity) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(std::move(e));
    }
    ready_.notify_one();
    return true;
  }

  // Takes the next event, waiting until `deadline` (none: no limit). An event
  // already queued is taken even when the deadline has passed. Closed once
  // the sending side has closed and the queue is empty.
  Received receive(std::optional<std::chrono::steady_clock::time_point> deadline, QueuedEvent& out) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return !queue_.empty() || closed_; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, ready)) return Received::Timeout;
    } else {
      ready_.wait(lock, ready);
    }
    if (queue_.empty()) return Received::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Received::Event;
  }

  // The sending side is done: the receiver drains what is queued, then sees Closed.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The receiving side has ended: later sends fail.
  void receiver_done() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

  // Events pushed out by the bound since the last call.
  std::size_t take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedEvent> queue_;  // guarded by mutex_
  std::size_t dropped_ = 0;        // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  bool receiver_gone_ = false;     // guarded by mutex_
};

}  // namespace analytics::keenio
