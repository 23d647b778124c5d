/*
 * Runs the job on a private thread that sleeps on a condition variable until the next due time or
 * cancellation. The mutex is released during a run, so the destructor can set the flag meanwhile.
 */
#include "router/job_timer.hpp"

#include "base/log.hpp"

namespace kiv_server::router {

JobTimer::JobTimer(std::chrono::milliseconds period, std::function<void()> job)
    : thread_([this, period, job = std::move(job)] {
        auto next = std::chrono::steady_clock::now() + period;
        std::unique_lock lock(mutex_);
        while (!wake_.wait_until(lock, next, [this] { return cancelled_; })) {
          lock.unlock();
          try {
            job();
          } catch (const std::exception& e) {
            static const auto& log = base::logger("kiv_server::router::router");
            log->error("A scheduled job failed: {}", e.what());
          }
          // With a 100 ms period, a run due at 0 that ends at 60 leaves next at 100; ending at 250
          // moves it to 350.
          next += period;
          const auto now = std::chrono::steady_clock::now();
          if (next < now) next = now + period;  // a run longer than the period: no catching up
          lock.lock();
        }
      }) {}

JobTimer::~JobTimer() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv_server::router
