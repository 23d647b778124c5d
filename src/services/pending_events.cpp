/*
 * Buffers audit events between the threads that append them and the flush that writes them. A
 * flush empties the buffer under the lock, writes with the lock released, and returns the batch to
 * the front on failure, so appends never wait for the database.
 */
#include "services/pending_events.hpp"

#include <iterator>

#include "base/log.hpp"

namespace kiv_server::services {

KIV_LOGGER(event_log, "kiv_server::services::event")

void PendingEvents::append(model::Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  trim();
}

std::vector<model::Event> PendingEvents::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<model::Event> batch(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return batch;
}

// With 10,000 events returned and 5 appended meanwhile, trim drops the 5 oldest of the returned
// batch.
void PendingEvents::put_back(std::vector<model::Event> batch) {
  std::lock_guard lock(mutex_);
  events_.insert(events_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  trim();
}

std::size_t PendingEvents::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

std::size_t PendingEvents::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

// Drops from the front, where the oldest events are; the caller must hold mutex_, which is not
// recursive.
void PendingEvents::trim() {
  while (events_.size() > kMaxPending) {
    events_.pop_front();
    ++dropped_;
  }
}

PendingEvents& pending_events() {
  static PendingEvents buffer;
  return buffer;
}

FlushOutcome flush_event_batch(PendingEvents& buffer, const EventBatchWriter& write) {
  auto batch = buffer.take_all();
  if (batch.empty()) return FlushOutcome::Empty;
  if (auto r = write(batch); !r) {
    event_log()->error("Error inserting events. {}", r.error());
    buffer.put_back(std::move(batch));
    return FlushOutcome::Kept;
  }
  // Read only after a successful write, so the count adds up across failed flushes and is reported
  // once.
  if (auto dropped = buffer.take_dropped()) {
    event_log()->warn("{} audit events were dropped while they could not be written", dropped);
  }
  return FlushOutcome::Written;
}

}  // namespace kiv_server::services
