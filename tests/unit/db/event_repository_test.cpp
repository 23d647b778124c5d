// The audit batch through the event repository to the MongoDB stand-in.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "services/event_service.hpp"
#include "support/database_fixture.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::db {
namespace {

using services::event_repository_writer;
using services::EventService;
using services::flush_event_batch;
using services::FlushOutcome;
using services::pending_events;
using support::dump;
using support::shared_standin;

class AuditEventsInDatabase : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    RepositoriesTest::SetUp();
    pending_events().take_all();
  }
  void TearDown() override { pending_events().take_all(); }

  model::Event append() {
    model::Event e{model::ObjectId::generate(), model::now_datetime()};
    pending_events().append(e);
    return e;
  }

  // The stored events, as canonical extended JSON, in stored order.
  std::vector<std::string> stored() { return dump(*pool_, "event"); }

  static std::string stored_form(const model::Event& e) {
    return R"({ "_id" : { "$oid" : ")" + e.id.to_hex() + R"(" }, "time" : { "$date" : { "$numberLong" : ")" +
           std::to_string(e.time.time_since_epoch().count()) + R"(" } }, "event_info" : "None" })";
  }
};

TEST_F(AuditEventsInDatabase, BatchIsWrittenInOneInsertInArrivalOrder) {
  auto a = append(), b = append();
  EXPECT_EQ(flush_event_batch(repos_), FlushOutcome::Written);
  EXPECT_EQ(stored(), (std::vector<std::string>{stored_form(a), stored_form(b)}));
  EXPECT_EQ(flush_event_batch(repos_), FlushOutcome::Empty);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(AuditEventsInDatabase, BatchIsKeptWhileTheDatabaseFailsOrIsDown) {
  use_quick_pool();
  auto a = append();
  shared_standin().fail_next(1, {"insert"});
  EXPECT_EQ(flush_event_batch(repos_), FlushOutcome::Kept);
  EXPECT_TRUE(stored().empty());

  shared_standin().stop();
  auto b = append();
  EXPECT_EQ(flush_event_batch(repos_), FlushOutcome::Kept);
  shared_standin().restart();

  auto c = append();
  EXPECT_EQ(flush_event_batch(repos_), FlushOutcome::Written);
  EXPECT_EQ(stored(), (std::vector<std::string>{stored_form(a), stored_form(b), stored_form(c)}));
}

// An earlier flush stored part of the batch before it failed: the next one
// completes it, instead of failing on the stored events at every try.
TEST_F(AuditEventsInDatabase, PartlyStoredBatchIsCompletedByTheNextFlush) {
  auto a = append(), b = append(), c = append(), d = append();
  for (const auto& e : {b, d}) support::insert_raw(*pool_, "event", stored_form(e));
  EXPECT_EQ(flush_event_batch(repos_), FlushOutcome::Written);
  EXPECT_EQ(pending_events().size(), 0u);
  auto all = stored();
  std::sort(all.begin(), all.end());
  std::vector<std::string> want{stored_form(a), stored_form(b), stored_form(c), stored_form(d)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
  EXPECT_EQ(flush_event_batch(repos_), FlushOutcome::Empty);
}

TEST_F(AuditEventsInDatabase, StopWritesWhatIsStillBuffered) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});  // not running: only the final write happens
  EventService service;
  ASSERT_TRUE(
      service.start(runtime.executor(), runtime.pool(), event_repository_writer(repos_), std::chrono::hours(1)));
  auto a = append();
  service.stop();
  EXPECT_EQ(stored(), std::vector<std::string>{stored_form(a)});
}

}  // namespace
}  // namespace kiv_server::db
