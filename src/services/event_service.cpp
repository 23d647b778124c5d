#include "services/event_service.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"

namespace kiv_server::services {

namespace net = boost::asio;

// The periodic flush: a fixed-rate timer on its own strand; each flush runs on
// the blocking pool, and flushes never overlap (flush_mutex_).
class EventBatchTask : public std::enable_shared_from_this<EventBatchTask> {
 public:
  EventBatchTask(net::any_io_executor executor, std::shared_ptr<net::thread_pool> blocking, EventBatchWriter write,
                 net::steady_timer::duration period)
      : strand_(net::make_strand(std::move(executor))),
        timer_(strand_),
        blocking_(std::move(blocking)),
        write_(std::move(write)),
        period_(period) {}

  void spawn() {
    net::co_spawn(strand_, run(shared_from_this()), base::log_exceptions(event_log(), "Audit event task"));
  }

  void stop() {
    stopped_ = true;
    net::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    flush();
  }

 private:
  static net::awaitable<void> run(std::shared_ptr<EventBatchTask> self) {
    auto next = net::steady_timer::clock_type::now();
    while (!self->stopped_) {
      next += self->period_;  // fixed rate: the k-th tick is due k periods after the start
      self->timer_.expires_at(next);
      auto [ec] = co_await self->timer_.async_wait(base::use_nothrow);
      if (self->stopped_ || ec == net::error::operation_aborted) co_return;
      if (ec) {
        event_log()->error("error inserting event batch Error({})", ec.message());
        co_return;
      }
      auto flush = [self] {
        self->flush();
        return 0;
      };
      co_await base::run_blocking(*self->blocking_, std::move(flush));
    }
  }

  void flush() {
    std::lock_guard lock(flush_mutex_);
    flush_event_batch(pending_events(), write_);
  }

  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;  // used on strand_ only
  const std::shared_ptr<net::thread_pool> blocking_;
  const EventBatchWriter write_;
  const net::steady_timer::duration period_;
  std::atomic<bool> stopped_{false};
  std::mutex flush_mutex_;  // held across one flush
};

EventBatchWriter event_repository_writer(db::Repositories repositories) {
  return [repos = std::move(repositories)](const std::vector<model::Event>& batch) -> base::Result<void, EventWriteError> {
    if (!repos.event) {
      return base::Unexpected(EventWriteError(EventWriteError::Kind::Unavailable, "the event repository is not available"));
    }
    // Unordered, so that a batch an earlier flush stored in part is completed
    // on the next try instead of stopping at its first stored event.
    auto r = repos.event->insert_many_unordered(batch);
    if (!r) return base::Unexpected(EventWriteError(EventWriteError::Kind::Database, r.error().display()));
    if (!r->refused.empty()) {
      // Refused for what they hold: another try would be refused again.
      event_log()->error("{} audit events were refused by the database and dropped: {}", r->refused.size(),
                         r->first_refusal);
    }
    return {};
  };
}

FlushOutcome flush_event_batch(const db::Repositories& repositories) {
  return flush_event_batch(pending_events(), event_repository_writer(repositories));
}

base::Result<void, EventError> EventService::start(net::any_io_executor executor, const ServerContext& context) {
  if (!context.blocking_pool) return base::Unexpected(EventError("no pool for blocking work"));
  return start(std::move(executor), context.blocking_pool, event_repository_writer(context.repositories));
}

base::Result<void, EventError> EventService::start(net::any_io_executor executor,
                                                   std::shared_ptr<net::thread_pool> blocking, EventBatchWriter write,
                                                   std::chrono::steady_clock::duration period) {
  if (task) return {};
  task = std::make_shared<EventBatchTask>(executor, std::move(blocking), std::move(write), period);
  task->spawn();
  this->executor = std::move(executor);
  return {};
}

void EventService::stop() {
  if (!task) return;
  task->stop();
  task.reset();
}

}  // namespace kiv_server::services
