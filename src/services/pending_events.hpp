#pragma once
// PendingEvents: the process-wide buffer of audit events waiting to be
// written, oldest first, and flush_event_batch, which writes everything
// buffered as one batch.
//
// Nothing is lost silently: a batch that cannot be written goes back to the
// front of the buffer for the next flush. The buffer is bounded (kMaxPending);
// past that the oldest events are dropped and their number is logged once a
// batch is written again.
//
// Thread-safety: append() from any thread; the lock is held only to move
// events in or out, never across the write of a batch. Flushes must not run
// at the same time (the caller serialises them; EventService does).

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text_error.hpp"
#include "model/connection.hpp"

namespace kiv_server::services {

class PendingEvents {
 public:
  static constexpr std::size_t kMaxPending = 10'000;

  // Appends a complete event; drops the oldest one when the buffer is full.
  void append(model::Event event);

  // Moves every buffered event out, in buffer order.
  std::vector<model::Event> take_all();

  // Puts a batch that could not be written back in front of what arrived
  // since it was taken, keeping the newest kMaxPending events.
  void put_back(std::vector<model::Event> batch);

  // Events dropped to keep the bound since the last call.
  std::size_t take_dropped();

  std::size_t size() const;

 private:
  void trim();  // mutex_ held

  mutable std::mutex mutex_;
  std::deque<model::Event> events_;  // guarded by mutex_
  std::size_t dropped_ = 0;          // guarded by mutex_
};

// The log of the audit-event service (target kiv_server::services::event).
const base::LoggerPtr& event_log();

// The buffer of the process, created empty on first use; never released.
PendingEvents& pending_events();

// Why a batch could not be written; its display text is for the log.
enum class EventWriteErrorKind {
  Unavailable,  // no event repository
  Database,     // the database refused or failed the write
};
using EventWriteError = base::TextError<EventWriteErrorKind>;

// Writes one batch to the database.
using EventBatchWriter = std::function<base::Result<void, EventWriteError>(const std::vector<model::Event>& batch)>;

enum class FlushOutcome { Empty, Written, Kept };

// One flush: takes everything buffered and writes it with `write`. An empty
// buffer makes no write and no log record. A failed write is logged (target
// kiv_server::services::event) and its batch put back for the next flush.
FlushOutcome flush_event_batch(PendingEvents& buffer, const EventBatchWriter& write);

}  // namespace kiv_server::services
