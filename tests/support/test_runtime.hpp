#pragma once
// TestRuntime: the one owner of what a test runs in the background: an
// io_context served by threads of its own, optional connection lanes (single-
// threaded io_contexts), and a pool for blocking work (the ServerContext's
// blocking pool, the router's cache pool). Every fixture that starts a
// router, a server's peer, a REST server or anything else that runs on an
// executor or a pool builds it on one of these, declared before the objects
// that use it, so that it is destroyed after them.
//
// stop(), also run by the destructor, ends everything in the one safe order:
//   1. the stop hooks (on_stop), latest first, while everything still runs:
//      the owners stop what they started (TevServer::stop, HttpServer::stop,
//      Router::stop, a peer's exit);
//   2. the io_context and the lanes stop and their threads are joined;
//   3. the pool stops and is joined: running work finishes, queued work is
//      left (it may complete into the stopped io_context, never run there);
//   4. the pending work of the io_context, the lanes and the pool is
//      destroyed while all of them still exist (work of one may own objects
//      of another: a cache job holding a peer's socket, a suspended task
//      holding a pool's handle).
// After stop() no thread of the runtime runs and no work of its is left, so
// the objects the fixture destroys afterwards (and the io_context itself)
// are touched by nobody.
//
// With threads = 0 nobody runs the io_context in the background: the test
// runs it in its own thread (support::run_bounded(runtime.context(), ...)),
// and nothing holds it open: a run returns once no work of it is left.
//
// Thread-safety: construct, on_stop, stop and destroy on the test's thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/io_lanes.hpp"
#include "support/async_harness.hpp"

namespace support {

class TestRuntime {
 public:
  struct Options {
    int threads = 4;           // threads that run the io_context (0: the test runs it)
    int blocking_threads = 2;  // threads of the blocking pool
    std::size_t lanes = 0;     // connection lanes (0: none)
  };

  TestRuntime() : TestRuntime(Options{}) {}
  explicit TestRuntime(Options options);
  ~TestRuntime() { stop(); }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
  // The lanes' executors (RouterOptions::connection_executors); empty without lanes.
  std::vector<boost::asio::any_io_executor> lanes() const;
  // The blocking pool; copies may outlive the runtime, its threads never do.
  const std::shared_ptr<boost::asio::thread_pool>& pool() const { return pool_; }

  // Adds a hook that stop() runs before it stops anything; hooks run latest
  // first (an owner added after what it uses is stopped before it). A hook
  // owns what it stops (a copy of a shared handle, a moved owner): the
  // destructor may run it after the fixture's later members are gone.
  void on_stop(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

  // Runs `op` on the io_context's threads and waits for its value (or
  // exception) from this thread; throws support::TimedOut after `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    return block_on(ioc_, std::move(op), limit);
  }

  // Ends everything in the order above. Idempotent.
  void stop();

 private:
  class Pool;

  base::IoContext ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<base::IoLanes> lanes_;
  std::shared_ptr<Pool> owned_pool_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> hooks_;
  bool stopped_ = false;
};

}  // namespace support
