#pragma once
// SetupLane: the share of the router's cache pool that the peers' set-up work
// may hold at once. A peer's admission (its tev id), the claims of its
// Register and of its Identify or proven name run in the lane: at most
// `at_once` such jobs are on the pool together, running or queued there; the
// others wait for a turn, in the order they asked. With the cache over Redis
// every cache job holds its thread for all its round trips, so a burst of
// peers setting up at once (16 Registers) took every thread of the pool and a
// connected peer's Resolve, or the router's liveness refresh, queued behind
// all of them. With the lane narrower than the pool, the rest of the pool
// stays free for that work.
//
// A turn is given back when its job is done, or dropped unrun (the pool
// stopped), on whatever thread that happens. Thread-safe. Held by shared_ptr:
// a job on the pool keeps the lane.
//
// A waiter waits on a channel of its own, made on its coroutine's executor,
// so that the waiting operation belongs to that executor's context: when the
// host shuts its runtime down, waits still queued are dropped with it. (A
// channel owned by the lane would keep them, and with them the coroutines
// that hold the router, which holds the lane: none would ever be freed.)

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async.hpp"

namespace tevrpc {

namespace net = boost::asio;

// The lane's width on the router's pool: the program's pool has 4 threads
// (kRouterCacheThreads), one of which the set-up work leaves to the rest. A
// host's pool of this many threads or fewer gets no such reserve.
inline constexpr std::size_t kSetupJobsAtOnce = 3;

class SetupLane : public std::enable_shared_from_this<SetupLane> {
 public:
  // A turn in the lane; gives it back when destroyed. Move-only.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<SetupLane> lane) : lane_(std::move(lane)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (lane_) lane_->give_back();
    }

   private:
    std::shared_ptr<SetupLane> lane_;
  };

  explicit SetupLane(std::size_t at_once) : free_(at_once) {}

  // Waits for a turn, first come first served; nullopt when the wait was
  // cancelled.
  net::awaitable<std::optional<Turn>> take_turn() {
    auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
    if (enter(waiter)) co_return Turn(shared_from_this());
    auto [ec] = co_await waiter->wake.async_receive(net::as_tuple(net::use_awaitable));
    if (!ec) co_return Turn(shared_from_this());
    if (withdraw(*waiter)) give_back();  // a turn came as the wait was cancelled
    co_return std::nullopt;
  }

 private:
  struct Waiter {
    explicit Waiter(const net::any_io_executor& ex) : wake(ex, 1) {}
    // Receives one value: the turn. Thread-safe.
    net::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool withdrawn = false;  // guarded by the lane's mutex_
  };

  // Takes a free turn when no one waits; else joins the queue.
  bool enter(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return true;
    }
    queue_.push_back(waiter);
    return false;
  }

  // A cancelled waiter leaves the queue for good; true when a turn reached
  // it first, which it then gives back.
  bool withdraw(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiter.withdrawn = true;
    return waiter.wake.try_receive([](boost::system::error_code) {});
  }

  // The oldest waiter still waiting gets the turn; with none, it is free.
  void give_back() {
    std::vector<std::shared_ptr<Waiter>> passed;  // released after the lock
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
      auto next = queue_.front().lock();
      queue_.pop_front();
      if (next && !next->withdrawn && next->wake.try_send(boost::system::error_code{})) return;
      passed.push_back(std::move(next));
    }
    ++free_;
  }

  std::mutex mutex_;
  std::size_t free_;                         // guarded by mutex_
  std::deque<std::weak_ptr<Waiter>> queue_;  // guarded by mutex_; each owned by its waiting coroutine
};

// Runs `job` on `pool` like base::run_blocking, once it has a turn in `lane`;
// the turn goes with the job. A cancelled wait for the turn throws
// operation_aborted, as any other wait of a cancelled coroutine does.
template <class F>
net::awaitable<std::invoke_result_t<F&>> run_in_lane(std::shared_ptr<SetupLane> lane, net::thread_pool& pool, F job) {
  auto taken = co_await lane->take_turn();
  if (!taken) throw boost::system::system_error(net::error::operation_aborted);
  auto in_turn = [job = std::move(job), turn = std::move(*taken)]() mutable { return job(); };
  co_return co_await base::run_blocking(pool, std::move(in_turn));
}

}  // namespace tevrpc
