#pragma once
// Wakeup: a wait that any thread may end. The waiter awaits wait_for(); a
// wake() from any thread ends that wait, or the next one when none is under
// way (a wake is kept, not lost, and several count as one). Held by
// shared_ptr, so that what wakes it may outlive the wait.

#include <atomic>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include "base/async.hpp"

namespace tevrpc {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}

  // Any thread.
  void wake() {
    woken_.store(true);
    (void)channel_.try_send(boost::system::error_code{});
  }

  // Waits until woken or until `limit` has passed. One waiter at a time.
  boost::asio::awaitable<void> wait_for(std::chrono::steady_clock::duration limit) {
    if (woken_.exchange(false)) {
      channel_.reset();  // what that wake sent, if the channel took it
      co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto woken = channel_.async_receive(base::use_nothrow);
    auto expiry = timer.async_wait(base::use_nothrow);
    co_await base::first_of_on_strand(std::move(woken), std::move(expiry));
    // A receive cancelled by the time limit leaves Boost 1.81's channel
    // refusing a try_send, though its buffer is empty, until the next
    // receive waits: a wake in between would be lost. The flag keeps what
    // the channel may drop: a wake before this point is the one this wait
    // ends on; one after it ends the next wait at once.
    woken_.store(false);
    channel_.reset();
  }

 private:
  std::atomic<bool> woken_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tevrpc
