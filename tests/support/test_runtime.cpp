#include "support/test_runtime.hpp"

#include <algorithm>
#include <exception>

#include <gtest/gtest.h>

namespace support {

// A pool whose queued work can be destroyed before the pool itself, while the
// objects that work holds still exist.
class TestRuntime::Pool : public boost::asio::thread_pool {
 public:
  using boost::asio::execution_context::shutdown;
  using boost::asio::thread_pool::thread_pool;
};

TestRuntime::TestRuntime(Options options)
    : ioc_(options.threads > 1 ? options.threads : 1),
      owned_pool_(std::make_shared<Pool>(static_cast<std::size_t>(std::max(options.blocking_threads, 1)))),
      pool_(owned_pool_) {
  if (options.threads > 0) work_.emplace(boost::asio::make_work_guard(ioc_));
  if (options.lanes > 0) lanes_.emplace(options.lanes);
  for (int i = 0; i < options.threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

std::vector<boost::asio::any_io_executor> TestRuntime::lanes() const {
  return lanes_ ? lanes_->executors() : std::vector<boost::asio::any_io_executor>{};
}

void TestRuntime::stop() {
  if (stopped_) return;
  stopped_ = true;
  while (!hooks_.empty()) {
    auto hook = std::move(hooks_.back());
    hooks_.pop_back();
    // A hook that fails is a test failure; the runtime still stops in order.
    try {
      hook();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a stop hook of the test runtime failed: " << e.what();
    }
  }
  work_.reset();
  ioc_.stop();
  if (lanes_) lanes_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  owned_pool_->stop();
  owned_pool_->join();
  // Destroying the work of one context may hand new work to another (a
  // destructor that posts): a second round destroys that too.
  for (int round = 0; round < 2; ++round) {
    ioc_.shutdown();
    if (lanes_) lanes_->shutdown_work();
    owned_pool_->shutdown();
  }
}

}  // namespace support
