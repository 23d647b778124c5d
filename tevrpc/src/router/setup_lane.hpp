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

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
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

  explicit SetupLane(std::size_t at_once) : turns_(home_.get_executor(), at_once) {}

  // Waits for a turn, first come first served; nullopt when the wait was
  // cancelled. The turns are the places of a buffered channel: taking one
  // sends into it (waiting while it is full), giving one back receives, which
  // lets the oldest waiting sender in. That is a fair counting semaphore,
  // which Asio 1.81 has under no other name.
  net::awaitable<std::optional<Turn>> take_turn() {
    auto [ec] = co_await turns_.async_send(boost::system::error_code{}, net::as_tuple(net::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return Turn(shared_from_this());
  }

 private:
  void give_back() {
    (void)turns_.try_receive([](boost::system::error_code) {});
  }

  // The channel's own context, never run: a channel must not outlive the
  // context it was made on, and the pool or the runtime may go before the
  // last job that holds the lane. Completions go to each waiter's executor.
  // Declared first: destroyed after the channel.
  net::io_context home_;
  net::experimental::concurrent_channel<void(boost::system::error_code)> turns_;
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
