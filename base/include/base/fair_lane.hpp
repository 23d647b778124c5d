#pragma once
// FairLane: the share of a pool that one kind of blocking work may hold at
// once (at most `at_once` jobs on the pool together, running or queued
// there), with the jobs that wait for a turn served in turns by source, then
// by member (base::FairQueue): any number of callers of one source take one
// turn against another source's one, so that an honest caller waits a turn
// of each other source, never behind one source's backlog. A pool's own queue
// is served in arrival order: work that enters it only with a turn stays out
// of that order.
//
// A turn is given back when its job is done, or dropped unrun (the pool
// stopped), on whatever thread that happens. Thread-safe. Held by
// shared_ptr: a job on the pool keeps the lane.
//
// A waiter waits on a channel of its own, made on its coroutine's executor,
// so that the waiting operation belongs to that executor's context: when the
// host shuts its runtime down, waits still queued are dropped with it. (A
// channel owned by the lane would keep them, and with them the coroutines
// that hold the lane's owner, which holds the lane: none would ever be
// freed.) A wait that is cancelled takes no turn.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async.hpp"
#include "base/fair_queue.hpp"
#include "base/source.hpp"

namespace base {

class FairLane : public std::enable_shared_from_this<FairLane> {
 public:
  // A turn in the lane; gives it back when destroyed. Move-only.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<FairLane> lane) : lane_(std::move(lane)) {}
    Turn(Turn&&) noexcept = default;
    // Gives back the turn held, then holds `other`'s.
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        if (lane_) lane_->give_back();
        lane_ = std::move(other.lane_);
      }
      return *this;
    }
    ~Turn() {
      if (lane_) lane_->give_back();
    }

   private:
    std::shared_ptr<FairLane> lane_;
  };

  explicit FairLane(std::size_t at_once) : free_(at_once == 0 ? 1 : at_once) {}

  // A turn at once when one is free and no one waits for one; else nullopt
  // (take_turn() waits for one in turn). Never waits.
  std::optional<Turn> try_turn() {
    {
      std::lock_guard lock(mutex_);
      if (free_ == 0 || !queue_.empty()) return std::nullopt;
      --free_;
    }
    return Turn(shared_from_this());
  }

  // Waits for a turn of `member` of `source` (a caller's id: its waits keep
  // their order); nullopt when the wait was cancelled. Without a source, all
  // waits are of one, and those of one member are served in their order.
  boost::asio::awaitable<std::optional<Turn>> take_turn(const Source& source = {}, std::uint64_t member = 0) {
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    if (enter(source, member, waiter)) co_return Turn(shared_from_this());
    auto [ec] = co_await waiter->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return Turn(shared_from_this());
    if (withdraw(*waiter)) give_back();  // a turn came as the wait was cancelled
    co_return std::nullopt;
  }

  // Waits for a turn as take_turn() does, until `deadline`: nullopt once it
  // passed first. The wait is ended by the lane itself, under its lock, and
  // not by cancelling the wait on the waiter's channel: a cancellation
  // emitted on one thread while a turn given on another resumed the waiter,
  // which freed the channel the cancellation was still in. It cannot be
  // cancelled otherwise.
  boost::asio::awaitable<std::optional<Turn>> take_turn_until(const Source& source, std::uint64_t member,
                                                              std::chrono::steady_clock::time_point deadline) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    if (enter(source, member, waiter)) co_return Turn(shared_from_this());
    boost::asio::steady_timer timer(ex, deadline);
    // The handler keeps the waiter (and its channel) while it runs.
    timer.async_wait([lane = shared_from_this(), waiter](boost::system::error_code ec) {
      if (!ec) lane->expire(*waiter);
    });
    auto [ec] = co_await waiter->wake.async_receive(
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    timer.cancel();
    if (!ec) co_return Turn(shared_from_this());
    co_return std::nullopt;
  }

  // Waits queued now (those cancelled meanwhile included until their turn comes).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
    // Receives one value: the turn. Thread-safe.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool withdrawn = false;  // guarded by the lane's mutex_
  };

  // Takes a free turn when no one waits; else joins the queue.
  bool enter(const Source& source, std::uint64_t member, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return true;
    }
    queue_.push(source, member, waiter);
    return false;
  }

  // A cancelled waiter leaves for good; true when a turn reached it first,
  // which it then gives back.
  bool withdraw(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiter.withdrawn = true;
    return waiter.wake.try_receive([](boost::system::error_code) {});
  }

  // A waiter whose deadline passed leaves, unless a turn reached it first.
  void expire(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter.withdrawn) return;
    waiter.withdrawn = true;
    (void)waiter.wake.try_send(boost::asio::error::timed_out);
  }

  // The next waiter in turn still waiting gets the turn; with none, it is free.
  void give_back() {
    std::vector<std::shared_ptr<Waiter>> passed;  // released after the lock
    std::lock_guard lock(mutex_);
    while (auto next = queue_.pop()) {
      auto w = next->lock();
      if (w && !w->withdrawn && w->wake.try_send(boost::system::error_code{})) return;
      passed.push_back(std::move(w));
    }
    ++free_;
  }

  mutable std::mutex mutex_;
  std::size_t free_;  // guarded by mutex_
  // Guarded by mutex_; each waiter is owned by its waiting coroutine.
  FairQueue<std::weak_ptr<Waiter>> queue_;
};

// Runs `job` on `pool` like base::run_blocking, once it has a turn in `lane`
// for `member` of `source`; the turn goes with the job. A cancelled wait for
// the turn throws operation_aborted, as any other wait of a cancelled
// coroutine does.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_in_lane(std::shared_ptr<FairLane> lane,
                                                             boost::asio::thread_pool& pool, F job, Source source = {},
                                                             std::uint64_t member = 0) {
  auto taken = co_await lane->take_turn(source, member);
  if (!taken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  auto in_turn = [job = std::move(job), turn = std::move(*taken)]() mutable { return job(); };
  co_return co_await run_blocking(pool, std::move(in_turn));
}

}  // namespace base
