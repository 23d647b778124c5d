#pragma once
// JobTimer: a thread of its own that runs one job at a fixed period, first
// one period after start. Destroying the timer cancels the job (a run in
// progress finishes first) and ends the thread.
//
// Thread-safety: constructed and destroyed by one owner; the job runs on the
// timer's thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kiv_server::router {

class JobTimer {
 public:
  JobTimer(std::chrono::milliseconds period, std::function<void()> job);
  ~JobTimer();
  JobTimer(const JobTimer&) = delete;
  JobTimer& operator=(const JobTimer&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;  // guarded by mutex_
  std::thread thread_;      // last: starts once the rest is set
};

}  // namespace kiv_server::router
