#pragma once
// EventChannel: the queue between KeenClient::add_event (many producers) and
// the client's sender thread (one consumer). Bounded: when it holds
// kCapacity events, a new event pushes the oldest out and the number pushed
// out is counted (the receiver learns it with the next event it takes).
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/dropping_queue.hpp"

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
  bool send(QueuedEvent e) { return queue_.push(std::move(e)); }

  // Takes the next event, waiting until `deadline` (none: no limit). An event
  // already queued is taken even when the deadline has passed. Closed once
  // the sending side has closed and the queue is empty.
  Received receive(std::optional<std::chrono::steady_clock::time_point> deadline, QueuedEvent& out) {
    std::uint64_t dropped = 0;
    bool ended = true;
    auto e = deadline ? queue_.take_until(*deadline, dropped, ended) : queue_.take(dropped);
    dropped_ += dropped;
    if (!e) return ended ? Received::Closed : Received::Timeout;
    out = std::move(*e);
    return Received::Event;
  }

  // The sending side is done: the receiver drains what is queued, then sees Closed.
  void close() { queue_.close_producers(); }

  // The receiving side has ended: later sends fail.
  void receiver_done() { queue_.close_consumer(); }

  // Events pushed out by the bound, as far as the receiver learnt of them,
  // since the last call.
  std::size_t take_dropped() { return dropped_.exchange(0); }

 private:
  base::DroppingQueue<QueuedEvent> queue_{kCapacity};
  std::atomic<std::size_t> dropped_{0};
};

}  // namespace analytics::keenio
