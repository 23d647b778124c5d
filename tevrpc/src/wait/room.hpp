#pragma once
// Room: the "wake me when there is room" signal of a bounded queue, and the
// wait on it. A reader that finds the queue full gives a wake (on_room) and
// waits (wait_for_room); whoever takes something out (room_made) calls the
// wake given, once, on its own thread. The queue's owner calls room_made()
// right after on_room() when there is room already, so that room made
// before the wake was in place is never missed.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "wait/wakeup.hpp"

namespace tevrpc {

// Any thread.
class RoomSignal {
 public:
  // Calls `wake` once, on whatever thread, at the next room_made(); replaces
  // a wake given before and not called.
  void on_room(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  // Calls the wake given, if any (with no lock held).
  void room_made() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      wake.swap(wake_);
    }
    if (wake) wake();
  }

 private:
  std::mutex mutex_;
  std::function<void()> wake_;  // guarded by mutex_
};

// Waits while `full()` holds: each time gives `arm` a wake to call once
// there is room (the queue's on_room), and looks again once woken or after
// `check` at the latest.
template <class Full, class Arm>
boost::asio::awaitable<void> wait_for_room(Full full, Arm arm, std::chrono::steady_clock::duration check) {
  auto wakeup = std::make_shared<Wakeup>(co_await boost::asio::this_coro::executor);
  while (full()) {
    arm([wakeup] { wakeup->wake(); });
    co_await wakeup->wait_for(check);
  }
}

}  // namespace tevrpc
