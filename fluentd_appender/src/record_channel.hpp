#pragma once
// The channel between a FluentdAppender (many producers) and its worker
// thread (one consumer): first in, first out, with a bound past which the
// oldest record is dropped and counted.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "fluentd_appender/fluentd_appender.hpp"

namespace fluentd_appender {

class RecordChannel {
 public:
  explicit RecordChannel(std::size_t limit) : limit_(limit) {}

  // Producer side. Fails once the receiver is gone.
  base::Result<void, Error> send(FluentdRecord&& record) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return base::Unexpected(Error::closed("sending on a closed channel"));
      if (queue_.size() >= limit_) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(std::move(record));
    }
    ready_.notify_one();
    return {};
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
    }
    ready_.notify_one();
  }

  // Consumer side: waits for the next record; nullopt once the sender is gone
  // and every record has been taken. `dropped` gets the records dropped since.
  std::optional<FluentdRecord> recv(std::uint64_t& dropped) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return sender_gone_ || !queue_.empty(); });
    dropped = std::exchange(dropped_, 0);
    if (queue_.empty()) return std::nullopt;
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FluentdRecord> queue_;  // guarded by mutex_
  std::uint64_t dropped_ = 0;        // guarded by mutex_
  bool sender_gone_ = false;         // guarded by mutex_
  bool receiver_gone_ = false;       // guarded by mutex_
};

}  // namespace fluentd_appender
