#include "db/outage_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::db {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A hundred failures a second for 25 s, then the database answers again.
TEST(OutageLog, LogsTheStartAtMostOneLinePerPeriodAndTheEnd) {
  support::LogCapture logs;
  OutageLog outage(10s);
  const auto t0 = OutageLog::Clock::time_point{} + 1h;
  outage.success(t0, t0);  // nothing was down: nothing to say
  for (int i = 0; i < 2500; ++i) outage.failure("connection refused " + std::to_string(i), t0 + i * 10ms);
  outage.success(t0 + 25s, t0 + 25s);
  outage.success(t0 + 26s, t0 + 26s);
  outage.failure("socket timeout", t0 + 30s);  // a new outage

  // Level and text of each line (the target is the database code's).
  std::vector<std::string> said;
  for (const auto& line : logs.lines()) said.push_back(line.substr(line.find(' ') + 1));
  EXPECT_THAT(said, ElementsAre("error Database connection failed: connection refused 0",
                                "warning Database still unreachable after 10 s: 1000 failed connections since the last "
                                "report; last: connection refused 1000",
                                "warning Database still unreachable after 20 s: 1000 failed connections since the last "
                                "report; last: connection refused 2000",
                                "info Database connection restored after 25 s (2500 failed connections)",
                                "error Database connection failed: socket timeout"));
}

// An attempt under way when the database went away can still succeed after
// the outage's first failure; only one begun since the outage started tells
// that the database is back. Each case: an earlier outage from t0 - 10 s to
// t0 - 8 s, then failures at t0 and t0 + 2 s, a success at t0 + 3 s of an
// attempt begun at t0 + `begun`, and one at t0 + 4 s begun then.
TEST(OutageLog, OnlyAnAttemptBegunSinceTheOutageStartedEndsIt) {
  struct Case {
    const char* what;
    std::chrono::milliseconds begun;
    const char* restored;
  };
  const Case cases[] = {
      {"begun during the earlier outage", -9s, "after 4 s"},
      {"begun between the outages", -1s, "after 4 s"},
      {"begun just before the first failure", -1ms, "after 4 s"},
      {"begun as the first failure came", 0ms, "after 3 s"},
      {"begun between the failures", 1s, "after 3 s"},
      {"begun after the last failure", 2500ms, "after 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::LogCapture logs;
    OutageLog outage(10s);
    const auto t0 = OutageLog::Clock::time_point{} + 1h;
    outage.failure("connection refused", t0 - 10s);
    outage.success(t0 - 8s, t0 - 8s);
    outage.failure("connection refused", t0);
    outage.failure("connection refused", t0 + 2s);
    outage.success(t0 + c.begun, t0 + 3s);
    outage.success(t0 + 4s, t0 + 4s);

    EXPECT_EQ(logs.lines_with("Database connection failed").size(), 2u);
    auto restored = logs.lines_with("Database connection restored");
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_THAT(restored[1], HasSubstr(std::string(c.restored) + " (2 failed connections)"));
  }
}

// The pool's callers fail over and over while the database is down: the log
// tells the outage once, and once more when it ends.
TEST(OutageLog, PoolLogsAnOutageOnceHoweverManyCallersFail) {
  support::MongoStandin standin;
  auto pool = create_pool(standin.url(), support::quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  support::LogCapture logs;
  standin.stop();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ping_database(**pool));
  standin.restart();
  EXPECT_TRUE(ping_database(**pool));

  EXPECT_EQ(logs.lines_with("Database connection failed").size(), 1u);
  EXPECT_TRUE(logs.lines_with("still unreachable").empty());
  auto restored = logs.lines_with("Database connection restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_THAT(restored[0], HasSubstr("failed connections)"));
}

}  // namespace
}  // namespace kiv_server::db
