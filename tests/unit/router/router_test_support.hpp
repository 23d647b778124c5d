#pragma once
// What the router host tests share: a small runtime of their own and a
// bounded wait for a condition.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "entry.hpp"

namespace kiv_server::router::testing_support {

// A runtime of its own (threads like the entry's) and a pool for the router's
// blocking cache calls. Ends as the entry ends: the runtime's threads stop,
// then the pool finishes its work (which completes into the stopped runtime),
// then the runtime goes.
class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2) : runtime_(threads) {}
  ~TestRuntime() { shutdown(); }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::any_io_executor executor() { return runtime_.context().get_executor(); }
  const std::shared_ptr<boost::asio::thread_pool>& pool() const { return pool_; }
  void shutdown() {
    runtime_.shutdown();
    pool_->join();
  }

 private:
  std::shared_ptr<boost::asio::thread_pool> pool_ = std::make_shared<boost::asio::thread_pool>(2);
  entry_detail::Runtime runtime_;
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
