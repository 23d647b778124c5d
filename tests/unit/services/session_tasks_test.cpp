/*
 * Checks the upkeep of sessions: the poll request's text and the status parser first, then the
 * polling and clean-up passes over a fixture. The fixture's port lambdas stand in for the peers:
 * table_ says which sessions to poll, answers_ holds the replies by tev id, and sent_, ended_ and
 * forgotten_ record what a pass did. Session records go through the repository, so a test stores
 * records, fills table_ and answers_, runs a pass and reads the records back. Ages are counted
 * from the fixed kNow, which the settings' clock returns too.
 */
#include "services/session_tasks.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "support/async_harness.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::services {
namespace {

using namespace std::chrono_literals;
using support::shared_standin;

TEST(PollingRequest, ExactBytes) {
  auto id = model::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(id);
  // The empty line follows the request line at once: a header added to the request would break
  // this comparison.
  EXPECT_EQ(polling_request(*id), "GET /orvo/zem/sessions/00112233-4455-6677-8899-aabbccddeeff HTTP/1.1\r\n\r\n");
}

// Builds a head with exactly n header lines: with_headers(2) gives the status line, "X-H0: v",
// "X-H1: v" and the closing empty line. It lets the cases stand on both sides of the limit of 16.
std::string with_headers(int n) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < n; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

// A status is accepted from a head that is not complete, as long as the status line itself has its
// line end. One bad header line, or a seventeenth one, makes the whole head unreadable although
// its status line is fine.
TEST(ResponseStatus, ParsesTheHead) {
  struct Case {
    const char* name;
    // Owns its bytes, because with_headers returns a temporary that a stored pointer would
    // outlive.
    std::string bytes;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"200", "HTTP/1.1 200 OK\r\n\r\n", 200},
      {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 404},
      {"no reason", "HTTP/1.0 200\r\n\r\n", 200},
      {"bare line ends", "HTTP/1.1 200 OK\nServer: x\n\n", 200},
      {"head cut after a header", "HTTP/1.1 200 OK\r\nServer: x\r\n", 200},
      {"16 header lines", with_headers(16), 200},
      {"17 header lines", with_headers(17), std::nullopt},
      {"malformed header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", std::nullopt},
      {"header name with a blank", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", std::nullopt},
      {"other protocol", "HTTP/2 200 OK\r\n\r\n", std::nullopt},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", std::nullopt},
      {"status line not ended", "HTTP/1.1 200 OK", std::nullopt},
      {"not HTTP", "hello", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_response_status(c.bytes), c.code);
  }
}

const model::DateTime kNow = model::DateTime(std::chrono::milliseconds(1893456000000));  // 2030-01-01T00:00:00Z

// Pads n to the twelve digits of the last group: uuid(4) is 00000000-0000-4000-8000-000000000004.
// n must not be negative, since a minus sign would take the place of a digit.
model::Uuid uuid(int n) {
  auto id = model::Uuid::parse("00000000-0000-4000-8000-" + fmt::format("{:012}", n));
  return *id;
}

// A fake session table and peer network over the real session repository.
class SessionTasksTest : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    RepositoriesTest::SetUp();
    // Returns a copy made under the lock, so the caller can walk through it without holding
    // mutex_.
    ports_.sessions = [this] {
      std::lock_guard lock(mutex_);
      return table_;
    };
    // Records the call, then ends the session in the database. The inner block releases mutex_
    // before the database is reached. audit_trails is read from ports_ at the time of the call, so
    // a test may change it after SetUp.
    ports_.end_session = [this](const model::Uuid& id, bool graceful) -> base::Result<void, db::SessionEndError> {
      {
        std::lock_guard lock(mutex_);
        ended_.push_back({id, graceful});
      }
      return db::SessionRepository::end_session(repos_, id, graceful, !ports_.audit_trails);
    };
    ports_.forget_session = [this](const model::Uuid& id) {
      std::lock_guard lock(mutex_);
      forgotten_.push_back(id);
    };
    // Notes the request before looking for an answer, so polls that time out count in sent_ as
    // well. A tev id without an entry fails with a timeout at once, without any waiting. answers_
    // is read outside the lock and must be filled before a pass starts.
    ports_.call_http = [this](std::uint32_t tev_id, std::string request, std::chrono::steady_clock::duration)
        -> boost::asio::awaitable<base::Result<tevrpc::TevRpcAsyncHttpRsp, tevrpc::TevRpcError>> {
      {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(tev_id, request);
      }
      auto it = answers_.find(tev_id);
      if (it == answers_.end()) co_return base::Unexpected(tevrpc::TevRpcError::timeout());
      co_return it->second;
    };
    ports_.repositories = repos_;
    ports_.audit_trails = true;
    ports_.blocking_pool = runtime_.pool();
    settings_.clock = [] { return kNow; };
  }
  void TearDown() override { runtime_.stop(); }

  // A stored session; `age` since its last sign of life, or ended when absent.
  void store(int n, std::optional<std::chrono::seconds> age, std::int32_t kiv_version = 2) {
    model::Session s;
    s.id = model::ObjectId::generate();
    s.session_id = uuid(n);
    s.client_kiv_id = "c";
    s.server_kiv_id = "s";
    s.start_timestamp = kNow - 2h;
    // Exactly one of the two times is set: last_update on a running session, end_timestamp on an
    // ended one. The tests tell the two states apart by these fields.
    if (age) {
      s.last_update = kNow - *age;
    } else {
      s.end_timestamp = kNow - 1h;
      s.ended_gracefully = true;
    }
    s.kiv_version = kiv_version;
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(repos_.session->insert(s));
  }
  // Reads the record afresh on each call. A missing record fails the test but still gives an empty
  // Session, as a fatal assertion cannot be used in a function that returns a value.
  model::Session stored(int n) {
    auto s = repos_.session->find_one(db::filter_eq("session_id", uuid(n)));
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : model::Session{};
  }
  // A query that fails gives false too, the same as a missing record.
  bool exists(int n) {
    auto s = repos_.session->find_one(db::filter_eq("session_id", uuid(n)));
    return s && *s;
  }

  // Declared first among the test's own: goes after what runs on it.
  support::TestRuntime runtime_{{.threads = 0, .blocking_threads = 2}};
  // Taken by the port lambdas around table_, ended_, forgotten_ and sent_. Test bodies use these
  // without it while no pass is running.
  std::mutex mutex_;
  std::vector<PolledSession> table_;
  std::vector<std::pair<model::Uuid, bool>> ended_;
  std::vector<model::Uuid> forgotten_;
  std::vector<std::pair<std::uint32_t, std::string>> sent_;
  std::map<std::uint32_t, tevrpc::TevRpcAsyncHttpRsp> answers_;
  SessionTaskPorts ports_;
  SessionTaskSettings settings_;
};

TEST_F(SessionTasksTest, PollingTickRefreshesVersion1InOneUpdateAndPollsVersion2) {
  store(1, 300s, 1);
  store(2, 300s, 1);
  store(3, std::nullopt, 1);  // ended: not revived
  store(4, 300s, 2);
  table_ = {{uuid(1), 11, 1}, {uuid(2), 12, 1}, {uuid(3), 13, 1}, {uuid(4), 14, 2}};
  answers_[14] = {"HTTP/1.1 200 OK\r\n\r\n", tevrpc::TevRpcErrorCode::Success};

  support::run_bounded(runtime_.context(), poll_sessions_in_progress(ports_, settings_));

  EXPECT_EQ(stored(1).last_update, kNow);
  EXPECT_EQ(stored(2).last_update, kNow);
  // Session 3 was stored without last_update, so a value here would mean that an ended session had
  // been refreshed.
  EXPECT_FALSE(stored(3).last_update);
  EXPECT_EQ(stored(4).last_update, kNow);
  // One request for four table entries: the version 1 sessions are refreshed without asking their
  // peers.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].first, 14u);
  EXPECT_EQ(sent_[0].second, polling_request(uuid(4)));
  EXPECT_TRUE(ended_.empty());
}

TEST_F(SessionTasksTest, WithoutVersion1NothingIsWrittenBeforeTheRequests) {
  support::LogCapture logs;
  store(4, 300s, 2);
  table_ = {{uuid(4), 14, 2}};
  shared_standin().fail_next(1, {"update"});  // a v1 write would fail and be logged
  update_v1_sessions(ports_, kNow);
  EXPECT_TRUE(logs.lines_with("Sessions v1 update failed").empty());
  update_v1_sessions(ports_, kNow);
  // Only the table entry changes to version 1, the stored record keeps version 2: the table
  // decides how a session is treated.
  table_ = {{uuid(4), 14, 1}};
  update_v1_sessions(ports_, kNow);  // the injected failure is still pending: this one meets it
  EXPECT_EQ(logs.lines_with("Sessions v1 update failed: MongoError").size(), 1u);
}

// Only a readable 200 keeps a session alive. A 404, a timeout, bytes that are not HTTP and an RPC
// error code each end it, as not graceful.
TEST_F(SessionTasksTest, PollAnswersDecideEachSession) {
  support::LogCapture logs;
  for (int n = 1; n <= 5; ++n) store(n, 300s);
  store(6, std::nullopt);  // already closed, yet its peer answers 200
  table_ = {{uuid(1), 21, 2}, {uuid(2), 22, 2}, {uuid(3), 23, 2}, {uuid(4), 24, 2}, {uuid(5), 25, 2},
            {uuid(6), 26, 2}};
  answers_[21] = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", tevrpc::TevRpcErrorCode::Success};
  answers_[22] = {"HTTP/1.1 404 Not Found\r\n\r\n", tevrpc::TevRpcErrorCode::Success};
  // 23: no answer in time
  answers_[24] = {"not http at all", tevrpc::TevRpcErrorCode::Success};
  answers_[25] = {"", tevrpc::TevRpcErrorCode::NotFound};
  answers_[26] = {"HTTP/1.1 200 OK\r\n\r\n", tevrpc::TevRpcErrorCode::Success};

  support::run_bounded(runtime_.context(), poll_session(ports_, settings_));

  EXPECT_EQ(sent_.size(), 6u);
  EXPECT_EQ(stored(1).last_update, kNow);
  EXPECT_FALSE(stored(1).end_timestamp);
  for (int n : {2, 3, 4, 5}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(stored(n).end_timestamp);
    EXPECT_EQ(stored(n).ended_gracefully, false);
  }
  // The 200 from peer 26 changes nothing: a refresh does not touch a record that has already
  // ended.
  EXPECT_EQ(stored(6).end_timestamp, kNow - 1h);
  EXPECT_FALSE(stored(6).last_update);
  EXPECT_EQ(ended_.size(), 4u);
  for (const auto& e : ended_) EXPECT_FALSE(e.second);
  auto errors = logs.lines_with("HTTP request sent via tev returned an error : ");
  // Of the four polls that end a session, two log this line; one of them is the timeout of peer
  // 23.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(logs.lines_with("kiv_server::server error HTTP request sent via tev returned an error : Operation timed out")
                .size(),
            1u);
  EXPECT_EQ(logs.lines_with("kiv_server::server debug Session " + uuid(2).to_string() +
                            " seems to be finished. Terminating the session...")
                .size(),
            1u);
}

// The cut-off is kNow - 1200s and is inclusive: a last_update exactly on it is stale, one second
// later is not.
TEST_F(SessionTasksTest, CleanupClosesOnlyWhatStoppedReporting) {
  store(1, 1200s);   // exactly two polling periods: closed
  store(2, 1199s);   // within reach: left alone
  store(3, 601s);    // one missed poll: still alive
  store(4, 1s);      // refreshed just before the tick
  store(5, std::nullopt);
  store(6, 5000s);
  cleanup_running_sessions(ports_, kNow, 1200s);

  auto one = stored(1);
  // The end time is the last sign of life, not the time of the tick, and last_update is removed in
  // exchange.
  EXPECT_EQ(one.end_timestamp, kNow - 1200s);
  EXPECT_FALSE(one.last_update);
  EXPECT_EQ(one.ended_gracefully, false);
  EXPECT_EQ(stored(6).end_timestamp, kNow - 5000s);
  for (int n : {2, 3, 4}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(stored(n).last_update);
    EXPECT_FALSE(stored(n).end_timestamp);
  }
  EXPECT_EQ(stored(5).end_timestamp, kNow - 1h);
  EXPECT_EQ(stored(5).ended_gracefully, true);
  // Only the sessions closed by this pass are forgotten; session 5 had ended before and is not
  // among them.
  EXPECT_EQ(forgotten_, (std::vector<model::Uuid>{uuid(1), uuid(6)}));
}

// Without audit trails a stale record is deleted instead of closed. Session 3, which ended
// earlier, keeps its record because the pass looks only for stale running ones.
TEST_F(SessionTasksTest, CleanupWithoutAuditTrailsDeletes) {
  ports_.audit_trails = false;
  store(1, 1200s);
  store(2, 1199s);
  store(3, std::nullopt);
  cleanup_running_sessions(ports_, kNow, 1200s);
  EXPECT_FALSE(exists(1));
  EXPECT_TRUE(exists(2));
  EXPECT_TRUE(exists(3));
  EXPECT_EQ(forgotten_, (std::vector<model::Uuid>{uuid(1)}));
}

TEST_F(SessionTasksTest, ASessionRefreshedAfterItWasFoundStaleIsKept) {
  store(1, 1500s);
  auto stale = repos_.session->find_stale(kNow - 1200s);
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->size(), 1u);
  ASSERT_TRUE(repos_.session->refresh_sessions({uuid(1)}, kNow));  // the poll got there first
  // close_stale tests the cut-off again by itself, so a refresh that comes between the search and
  // the closing wins.
  auto closed = repos_.session->close_stale(uuid(1), kNow - 1200s, false);
  ASSERT_TRUE(closed);
  // The call succeeded but closed nothing, which is not an error.
  EXPECT_FALSE(*closed);
  EXPECT_EQ(stored(1).last_update, kNow);
  EXPECT_FALSE(stored(1).end_timestamp);
}

TEST_F(SessionTasksTest, CleanupDatabaseFailureIsLogged) {
  support::LogCapture logs;
  store(1, 2000s);
  shared_standin().fail_next(1, {"find"});
  cleanup_running_sessions(ports_, kNow, 1200s);
  EXPECT_EQ(logs.lines_with("kiv_server::server error Session cleanup failed: MongoError").size(), 1u);
  // The session is 2000 s old and past the cut-off, but a failed search closes nothing.
  EXPECT_TRUE(stored(1).last_update);
  cleanup_running_sessions(ports_, model::DateTime::min(), 1200s);
  EXPECT_TRUE(stored(1).last_update);  // a tick whose cut-off falls out of range is skipped
}

TEST_F(SessionTasksTest, ScheduledTasksCleanAtOnceAndPollEveryPeriod) {
  store(1, 2000s);  // stale: closed by the first clean-up tick
  store(2, 0s);
  table_ = {{uuid(2), 31, 2}};
  answers_[31] = {"HTTP/1.1 200 OK\r\n\r\n", tevrpc::TevRpcErrorCode::Success};
  settings_.poll_period = 30ms;
  // Too long for a second tick within the test, so session 1 can be closed only by the tick that
  // runs at the start.
  settings_.cleanup_period = 1h;
  auto& ioc = runtime_.context();
  auto tasks = SessionTasks::start(ioc.get_executor(), ports_, settings_);
  EXPECT_TRUE(support::run_until(ioc, [&] {
    std::lock_guard lock(mutex_);
    return sent_.size() >= 3;
  }));
  tasks->stop();
  // Both tasks end (a pass in progress completes first): the runtime runs out
  // of work, bounded, so that no timer is left to poll again.
  ioc.restart();
  // run_for returns early and leaves the context stopped once no work is left. A timer still armed
  // would keep it busy for the whole 5 s, and stopped() would be false.
  ioc.run_for(5s);
  EXPECT_TRUE(ioc.stopped()) << "the tasks did not end";
  EXPECT_TRUE(stored(1).end_timestamp);
  EXPECT_FALSE(stored(2).end_timestamp);
}

}  // namespace
}  // namespace kiv_server::services
