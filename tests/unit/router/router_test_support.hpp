#pragma once
// What the router host tests share: a small runtime of their own and a
// bounded wait for a condition.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "support/test_runtime.hpp"

namespace kiv_server::router::testing_support {

// A runtime of its own and a pool for the router's blocking cache calls,
// ended in the order the router states (support::TestRuntime): the runtime's
// threads stop, the pool stops and is joined, then the pending work of both
// is destroyed while both exist.
class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2) : runtime_({.threads = threads, .blocking_threads = 2}) {}
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::any_io_executor executor() { return runtime_.executor(); }
  const std::shared_ptr<boost::asio::thread_pool>& pool() const { return runtime_.pool(); }
  void shutdown() { runtime_.stop(); }

 private:
  support::TestRuntime runtime_;
};

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace kiv_server::router::testing_support
