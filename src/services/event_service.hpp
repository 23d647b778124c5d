#pragma once
// EventService: the audit-event service as the service cell holds it. Once
// started, a task on the runtime writes the buffered audit events
// (pending_events()) to the database every period (60 s; the first write one
// period after the start), on the blocking pool. stop() ends the task and
// writes what is still buffered once more, so events buffered at shutdown are
// not lost.
//
// Thread-safety: start() and stop() from the server's start and stop (main
// thread); the task serialises its flushes with the one of stop().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "server_context.hpp"
#include "services/pending_events.hpp"

namespace kiv_server::services {

class EventError {
 public:
  explicit EventError(std::string detail) : detail_(std::move(detail)) {}
  std::string display() const { return "Event service error: " + detail_; }

 private:
  std::string detail_;
};

class EventBatchTask;

// The writer over the event repository of `repositories`: one unordered
// insert-many per batch. A missing repository or a failed request is a
// failure (the batch is kept); events stored by an earlier try count as
// written; events the database refuses for what they hold are dropped with
// one error line.
EventBatchWriter event_repository_writer(db::Repositories repositories);

// One flush of pending_events() into the event repository (blocking).
FlushOutcome flush_event_batch(const db::Repositories& repositories);

struct EventService {
  static constexpr std::chrono::seconds kFlushPeriod{60};

  std::optional<boost::asio::any_io_executor> executor;  // set once the flush task is scheduled
  std::shared_ptr<EventBatchTask> task;                  // the running flush task

  // Schedules the audit-event flush every 60 seconds on `executor`, writing
  // through the context's event repository on its blocking pool. The rest of
  // the context is released.
  base::Result<void, EventError> start(boost::asio::any_io_executor executor, const ServerContext& context);

  // Schedules the flush of pending_events() through `write` every `period` on
  // `executor`; each write runs on `blocking`. A second start replaces
  // nothing: the running task stays.
  base::Result<void, EventError> start(boost::asio::any_io_executor executor,
                                       std::shared_ptr<boost::asio::thread_pool> blocking, EventBatchWriter write,
                                       std::chrono::steady_clock::duration period = kFlushPeriod);

  // Ends the task and writes what is still buffered, once, on the calling
  // thread (after a flush in progress has finished). Nothing without a task.
  void stop();
};

}  // namespace kiv_server::services
