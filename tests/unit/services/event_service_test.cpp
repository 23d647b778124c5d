/*
 * Checks how buffered audit events reach the database, with FakeWriter in the database's place.
 * The FlushEventBatch tests call one flush at a time on a local buffer, so no threads or timing
 * are involved. The EventServiceTest tests append to the buffer returned by pending_events() and
 * let the service flush it on its timer or in stop(), using a real runtime and a blocking pool.
 * Batches are compared by event ids, which shows both what was written and in which order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "services/event_service.hpp"
#include "services/pending_events.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::services {
namespace {

using namespace std::chrono_literals;

model::Event make_event() { return model::Event{model::ObjectId::generate(), model::now_datetime()}; }

// Keeps the order of the events, so comparing two results also compares their order.
std::vector<model::ObjectId> ids_of(const std::vector<model::Event>& events) {
  std::vector<model::ObjectId> ids;
  for (const auto& e : events) ids.push_back(e.id);
  return ids;
}

// A database stand-in for the writer seam: records every batch, fails while
// told to, and notices writes that overlap.
class FakeWriter {
 public:
  // The returned function holds a pointer to this object, so the FakeWriter must outlive whatever
  // keeps the writer.
  EventBatchWriter writer() {
    return [this](const std::vector<model::Event>& batch) -> base::Result<void, EventWriteError> {
      // Counted on entry, whereas calls_ goes up only after the delay; a test can thus tell that a
      // write is under way.
      ++entered_;
      // exchange returns the previous value: true means another write was still between here and
      // the reset below.
      if (busy_.exchange(true)) overlapped_ = true;
      // Sleeps without holding the mutex. Under the lock a second write would still be noticed,
      // but the tests could not read the counters meanwhile.
      std::this_thread::sleep_for(delay_.load());
      busy_ = false;
      std::lock_guard lock(mutex_);
      ++calls_;
      // A failed write counts as a call but leaves no batch, so calls() and batches().size()
      // differ after failures.
      if (failing_) {
        return base::Unexpected(
            EventWriteError(EventWriteError::Kind::Database, "Repository error: the database is down"));
      }
      batches_.push_back(batch);
      return {};
    };
  }
  void set_failing(bool f) {
    std::lock_guard lock(mutex_);
    failing_ = f;
  }
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }
  std::vector<std::vector<model::Event>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool overlapped() const { return overlapped_; }
  int entered() const { return entered_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<model::Event>> batches_;  // guarded by mutex_
  int calls_ = 0;                                   // guarded by mutex_
  bool failing_ = false;                            // guarded by mutex_
  std::atomic<bool> busy_{false}, overlapped_{false};
  std::atomic<int> entered_{0};
  std::atomic<std::chrono::milliseconds> delay_{0ms};
};

TEST(FlushEventBatch, EmptyBufferMakesNoWriteAndNoLogRecord) {
  support::LogCapture logs;
  PendingEvents buffer;
  FakeWriter db;
  EXPECT_EQ(flush_event_batch(buffer, db.writer()), FlushOutcome::Empty);
  EXPECT_EQ(db.calls(), 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(FlushEventBatch, FailedBatchIsKeptAheadOfLaterEvents) {
  support::LogCapture logs;
  PendingEvents buffer;
  FakeWriter db;
  std::vector<model::Event> all;
  for (int i = 0; i < 3; ++i) all.push_back(make_event());
  buffer.append(all[0]);
  buffer.append(all[1]);
  db.set_failing(true);
  EXPECT_EQ(flush_event_batch(buffer, db.writer()), FlushOutcome::Kept);
  EXPECT_EQ(logs.lines_with("Error inserting events."),
            std::vector<std::string>{"kiv_server::services::event error Error inserting events. Repository error: "
                                     "the database is down"});
  buffer.append(all[2]);  // arrives while the database is down

  db.set_failing(false);
  EXPECT_EQ(flush_event_batch(buffer, db.writer()), FlushOutcome::Written);
  ASSERT_EQ(db.batches().size(), 1u);
  // One batch holds the two events that failed and then the later one, in their order of arrival.
  EXPECT_EQ(ids_of(db.batches()[0]), ids_of(all));
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(FlushEventBatch, KeepsTheNewestEventsUpToTheBoundAndLogsTheDroppedOnce) {
  support::LogCapture logs;
  PendingEvents buffer;
  FakeWriter db;
  db.set_failing(true);
  std::vector<model::Event> all;
  // Five more than the buffer may hold. The first kMaxPending fail to be written and are kept,
  // then the last five push out the five oldest, so the batch written in the end starts at all[5].
  for (std::size_t i = 0; i < PendingEvents::kMaxPending + 5; ++i) all.push_back(make_event());
  for (std::size_t i = 0; i < PendingEvents::kMaxPending; ++i) buffer.append(all[i]);
  EXPECT_EQ(flush_event_batch(buffer, db.writer()), FlushOutcome::Kept);
  for (std::size_t i = PendingEvents::kMaxPending; i < all.size(); ++i) buffer.append(all[i]);
  EXPECT_EQ(buffer.size(), PendingEvents::kMaxPending);
  // Dropping by itself logs nothing; the count is reported with the next successful flush.
  EXPECT_TRUE(logs.lines_with("dropped").empty());

  db.set_failing(false);
  EXPECT_EQ(flush_event_batch(buffer, db.writer()), FlushOutcome::Written);
  ASSERT_EQ(db.batches().size(), 1u);
  EXPECT_EQ(ids_of(db.batches()[0]), ids_of({all.begin() + 5, all.end()}));
  EXPECT_EQ(logs.lines_with("dropped"),
            std::vector<std::string>{
                "kiv_server::services::event warning 5 audit events were dropped while they could not be written"});
  // Another successful flush must not repeat the warning, so the count of dropped events has to
  // start again from zero.
  buffer.append(make_event());
  EXPECT_EQ(flush_event_batch(buffer, db.writer()), FlushOutcome::Written);
  EXPECT_EQ(logs.lines_with("dropped").size(), 1u);
}

// The runtime (two threads, like the server's) and the blocking pool.
class EventServiceTest : public ::testing::Test {
 protected:
  // The buffer is shared with the other tests in the process; events left in it would turn up in
  // this test's first batch.
  void SetUp() override { pending_events().take_all(); }
  // The service's last write, then the runtime and the pool end, while the
  // writer still exists.
  void TearDown() override {
    service_.stop();
    test_runtime_.stop();
  }

  // The order of these members matters: runtime_ and blocking_ are initialised from test_runtime_,
  // and service_ comes last so that it is destroyed before the writer and the runtime it uses.
  support::TestRuntime test_runtime_{{.threads = 2, .blocking_threads = 1}};
  boost::asio::io_context& runtime_ = test_runtime_.context();
  std::shared_ptr<boost::asio::thread_pool> blocking_ = test_runtime_.pool();
  FakeWriter db_;
  EventService service_;
};

TEST_F(EventServiceTest, WritesEachPeriodStartingOnePeriodAfterTheStart) {
  auto e1 = make_event();
  pending_events().append(e1);
  // Taken before start(), so the measured time can only be longer than the service's own wait and
  // the 300ms check does not fail by a rounding of the start.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_.start(runtime_.get_executor(), blocking_, db_.writer(), 300ms));
  ASSERT_TRUE(service_.executor);
  ASSERT_TRUE(support::eventually([&] { return db_.calls() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);  // not at once

  auto e2 = make_event(), e3 = make_event();
  pending_events().append(e2);
  pending_events().append(e3);
  ASSERT_TRUE(support::eventually([&] { return db_.calls() == 2; }));
  auto batches = db_.batches();
  EXPECT_EQ(ids_of(batches[0]), ids_of({e1}));
  EXPECT_EQ(ids_of(batches[1]), ids_of({e2, e3}));
  // Longer than the 300ms period, so at least one tick falls within the sleep.
  std::this_thread::sleep_for(400ms);  // a tick with nothing buffered writes nothing
  EXPECT_EQ(db_.calls(), 2);
}

TEST_F(EventServiceTest, StopWritesWhatIsStillBufferedOnce) {
  // With a period of one hour no tick comes during the test, so the write seen below can only be
  // the one made by stop().
  ASSERT_TRUE(service_.start(runtime_.get_executor(), blocking_, db_.writer(), 1h));
  auto e1 = make_event();
  pending_events().append(e1);
  service_.stop();
  // Read without polling: stop() must have finished the write by the time it returns.
  ASSERT_EQ(db_.batches().size(), 1u);
  EXPECT_EQ(ids_of(db_.batches()[0]), ids_of({e1}));
  service_.stop();  // a second stop has nothing to do
  EXPECT_EQ(db_.calls(), 1);
}

TEST_F(EventServiceTest, BatchKeptWhileTheDatabaseIsDownIsWrittenWhenItReturns) {
  db_.set_failing(true);
  auto e1 = make_event();
  pending_events().append(e1);
  ASSERT_TRUE(service_.start(runtime_.get_executor(), blocking_, db_.writer(), 100ms));
  // Two failed attempts show that the batch is put back each time, not just after the first
  // failure.
  ASSERT_TRUE(support::eventually([&] { return db_.calls() >= 2; }));
  EXPECT_TRUE(db_.batches().empty());
  auto e2 = make_event();
  pending_events().append(e2);
  db_.set_failing(false);
  ASSERT_TRUE(support::eventually([&] { return !db_.batches().empty(); }));
  // The event kept from the failures comes first, ahead of the one added later, and both go out in
  // one write.
  EXPECT_EQ(ids_of(db_.batches()[0]), ids_of({e1, e2}));
}

TEST_F(EventServiceTest, StopWaitsForAFlushInProgressAndNeverOverlapsIt) {
  // One write lasts as long as six periods of 50ms, so further ticks fall due while it is running.
  db_.set_delay(300ms);
  pending_events().append(make_event());
  ASSERT_TRUE(service_.start(runtime_.get_executor(), blocking_, db_.writer(), 50ms));
  // Waits on entered() because calls() would change only once the write is over, too late to call
  // stop() during it.
  ASSERT_TRUE(support::eventually([&] { return db_.entered() == 1; }));  // the first flush is writing now
  auto late = make_event();
  pending_events().append(late);
  service_.stop();
  EXPECT_FALSE(db_.overlapped());
  auto batches = db_.batches();
  // The first batch was taken from the buffer before the late event arrived, so that event needs a
  // second write, which stop() makes after waiting for the first.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(ids_of(batches[1]), ids_of({late}));
}

}  // namespace
}  // namespace kiv_server::services
