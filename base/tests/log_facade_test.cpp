/*
 * Exercises logging from routing to output: which logger settings a target gets, which
 * configurations are refused, how an installed configuration is replaced while loggers are in use,
 * and how a pattern turns a record into text. Small appenders defined here keep or count what
 * reaches them, and the tests read them after logging to see what was delivered. The installed
 * configuration is shared by the whole process, so a test that installs one ends with
 * set_logger_factory(nullptr), and its loggers have names of their own under "facade::".
 */
#include "base/log.hpp"
#include "base/log/framework.hpp"

#include <atomic>
#include <functional>
#include <thread>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

namespace {

using base::log::Level;
using base::log::LevelFilter;

// Keeps "LEVEL target message" of each record.
class MemoryAppender final : public base::log::Appender {
 public:
  base::Result<void, base::log::Error> append(const base::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {} {}", base::log::level_name(r.level), r.target, r.message));
    return {};
  }
  void flush() override {}
  std::string debug() const override { return "MemoryAppender"; }
  std::vector<std::string> lines() {
    // The copy is made under the lock, so the caller can compare it while other threads still
    // append.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Leaves the entry's filters as they are by default; a test that wants one adds it to the entry
// afterwards.
std::shared_ptr<base::log::AppenderEntry> entry(std::string name, std::shared_ptr<base::log::Appender> a) {
  auto e = std::make_shared<base::log::AppenderEntry>();
  e->name = std::move(name);
  e->appender = std::move(a);
  return e;
}

// The last field of each logger is its additivity: with true a record also goes on to the root's
// appenders, with false it stops at the logger's own. Each call makes new appenders, so a case may
// change its tree freely.
base::log::Configuration tree() {
  base::log::Configuration c;
  for (const char* n : {"a", "b", "r"}) c.appenders.push_back(entry(n, std::make_shared<MemoryAppender>()));
  c.loggers = {{"kiv_server", LevelFilter::Debug, {"a"}, true},
               {"kiv_server::tev", LevelFilter::Warn, {"b"}, false},
               {"tevrpc", LevelFilter::Trace, {}, true}};
  c.root_level = LevelFilter::Info;
  c.root_appenders = {"r"};
  return c;
}

TEST(LogRoute, MostSpecificLoggerByModulePathWithAdditivity) {
  struct Case {
    std::string_view target;
    LevelFilter level;
    std::vector<std::string> appenders;
  };
  const Case kCases[] = {
      {"kiv_server", LevelFilter::Debug, {"a", "r"}},
      {"kiv_server::config", LevelFilter::Debug, {"a", "r"}},
      {"kiv_serverx", LevelFilter::Info, {"r"}},  // same letters, not a child
      {"kiv_server::tev", LevelFilter::Warn, {"b"}},
      {"kiv_server::tev::conn", LevelFilter::Warn, {"b"}},  // not additive: stops there
      {"kiv_server::tevx", LevelFilter::Debug, {"a", "r"}},
      {"tevrpc::peer", LevelFilter::Trace, {"r"}},  // no appender of its own: the root's
      {"other", LevelFilter::Info, {"r"}},
  };
  auto config = tree();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto route = base::log::resolve(config, c.target);
    EXPECT_EQ(route.level, c.level);
    std::vector<std::string> names;
    // Names are compared in order: a logger's own appenders come first, then the root's, as in
    // "a", "r".
    for (const auto& a : route.appenders) names.push_back(a->name);
    EXPECT_EQ(names, c.appenders);
  }
}

TEST(LogCheck, RefusesDuplicateNamesAndMissingAppenders) {
  struct Case {
    std::string_view name;
    std::function<void(base::log::Configuration&)> change;
    std::string_view error;
  };
  const Case kCases[] = {
      {"consistent", [](auto&) {}, ""},
      {"appender twice", [](auto& c) { c.appenders.push_back(entry("a", std::make_shared<MemoryAppender>())); },
       "duplicate appender `a`"},
      {"logger twice", [](auto& c) { c.loggers.push_back({"tevrpc", LevelFilter::Info, {}, true}); },
       "duplicate logger `tevrpc`"},
      {"root names a missing appender", [](auto& c) { c.root_appenders.push_back("x"); },
       "the root references a nonexistent appender `x`"},
      {"logger names a missing appender", [](auto& c) { c.loggers[0].appenders.push_back("y"); },
       "logger `kiv_server` references a nonexistent appender `y`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from a consistent tree, so the one change a case makes is the sole cause of the error
    // it expects.
    auto config = tree();
    c.change(config);
    auto r = base::log::check(config);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(LogFacade, LoggersFollowTheInstalledConfiguration) {
  const auto& held = base::logger("facade::held");  // made before the configuration, as statics are
  auto first = std::make_shared<MemoryAppender>();
  base::log::Configuration c;
  c.appenders.push_back(entry("mem", first));
  c.root_level = LevelFilter::Warn;
  c.root_appenders = {"mem"};
  // Has no appender of its own, so its records reach "mem" through additivity. Its Debug level
  // decides alone: the child's debug record passes although the root's level is Warn.
  c.loggers = {{"facade::loud", LevelFilter::Debug, {}, true}};
  base::log::install(std::move(c));

  held->info("dropped: below the root's level");
  held->error("kept");
  base::logger("facade::loud::child")->debug("passed on to the root's appender whatever the root's level");
  base::logger("facade::loud")->trace("dropped: below its logger's level");
  EXPECT_EQ(first->lines(), (std::vector<std::string>{
                                "ERROR facade::held kept",
                                "DEBUG facade::loud::child passed on to the root's appender whatever the root's level"}));

  // Watches the first appender without keeping it alive. Once the test resets its own pointer
  // below, the appender can survive only if something in the logging still holds the replaced
  // configuration.
  std::weak_ptr<MemoryAppender> first_alive = first;
  auto second = std::make_shared<MemoryAppender>();
  base::log::Configuration d;
  d.appenders.push_back(entry("mem", second));
  // The root's Trace level lets the info record through, so it is this filter on the appender that
  // stops it.
  d.appenders.back()->filters.push_back(std::make_unique<base::log::ThresholdFilter>(LevelFilter::Warn));
  d.root_level = LevelFilter::Trace;
  d.root_appenders = {"mem"};
  base::log::install(std::move(d));
  held->info("dropped by the threshold filter");
  held->warn("after the switch");
  EXPECT_EQ(first->lines().size(), 2u);
  first.reset();
  EXPECT_TRUE(first_alive.expired()) << "the replaced configuration still holds its appenders";
  EXPECT_EQ(second->lines(), (std::vector<std::string>{"WARN facade::held after the switch"}));

  // The reference taken at the start must stay usable with nothing installed: the error is lost
  // without a crash, and the second appender still has its one line.
  base::set_logger_factory(nullptr);
  held->error("nothing installed: lost");
  EXPECT_EQ(second->lines().size(), 1u);
}

class FailingAppender final : public base::log::Appender {
 public:
  base::Result<void, base::log::Error> append(const base::log::Record&) override {
    return base::Unexpected(base::log::Error("sending on a closed channel"));
  }
  void flush() override {}
  std::string debug() const override { return "FailingAppender"; }
};

TEST(LogFacade, AnAppendersErrorIsReportedOnStandardErrorAndOthersStillGetTheRecord) {
  auto kept = std::make_shared<MemoryAppender>();
  base::log::Configuration c;
  // The failing appender comes first, so "mem" gets the record only if delivery goes on after an
  // error.
  c.appenders = {entry("bad", std::make_shared<FailingAppender>()), entry("mem", kept)};
  c.root_level = LevelFilter::Info;
  c.root_appenders = {"bad", "mem"};
  base::log::install(std::move(c));
  testing::internal::CaptureStderr();
  base::logger("facade::failing")->info("hello");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "log appender `bad` failed: sending on a closed channel\n");
  EXPECT_EQ(kept->lines(), (std::vector<std::string>{"INFO facade::failing hello"}));
  base::set_logger_factory(nullptr);
}

class CountingAppender final : public base::log::Appender {
 public:
  base::Result<void, base::log::Error> append(const base::log::Record&) override {
    // Relaxed order is enough: the total is read after the threads are joined, and join makes
    // their additions visible.
    count.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  void flush() override {}
  std::string debug() const override { return "CountingAppender"; }
  std::atomic<long> count{0};
};

TEST(LogFacade, SwitchingConfigurationsWhileOtherThreadsLogLosesAndDoublesNothing) {
  auto one = std::make_shared<CountingAppender>();
  auto two = std::make_shared<CountingAppender>();
  auto config_with = [](std::shared_ptr<base::log::Appender> a) {
    base::log::Configuration c;
    c.appenders.push_back(entry("count", std::move(a)));
    c.root_level = LevelFilter::Trace;
    c.root_appenders = {"count"};
    return c;
  };
  // Installed before the threads start, as a record logged with nothing installed would be lost
  // and spoil the total.
  base::log::install(config_with(one));
  constexpr int kThreads = 4, kRecords = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const auto& log = base::logger(fmt::format("facade::thread{}", t));
      for (int i = 0; i < kRecords; ++i) log->info("record {}", i);
    });
  }
  // Odd turns install "one", even turns "two". Both take every level, so no record may be refused,
  // and the two counts must add up to 4 * 5000 = 20000: less means a record lost, more means one
  // delivered twice.
  for (int i = 0; i < 100; ++i) base::log::install(config_with(i % 2 ? one : two));
  for (auto& t : threads) t.join();
  EXPECT_EQ(one->count + two->count, kThreads * kRecords);
  base::set_logger_factory(nullptr);
}

// Counts the records it gets, by level.
class LevelCountingAppender final : public base::log::Appender {
 public:
  base::Result<void, base::log::Error> append(const base::log::Record& r) override {
    // The level's numeric value is the index, so it must stay below the five slots of counts.
    counts[static_cast<int>(r.level)].fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  void flush() override {}
  std::string debug() const override { return "LevelCountingAppender"; }
  std::atomic<long> counts[5] = {};
};

TEST(LogFacade, ASwitchNeverHandsARecordToAppendersWhoseConfigurationRefusesIt) {
  // "loud" takes debug records, "quiet" only info and above: a debug record
  // reaches "loud" or nobody, never "quiet", however the switches fall.
  auto loud = std::make_shared<LevelCountingAppender>();
  auto quiet = std::make_shared<LevelCountingAppender>();
  auto config_with = [](std::shared_ptr<base::log::Appender> a, LevelFilter level) {
    base::log::Configuration c;
    c.appenders.push_back(entry("a", std::move(a)));
    c.root_level = level;
    c.root_appenders = {"a"};
    return c;
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &done] {
      const auto& log = base::logger(fmt::format("facade::switch{}", t));
      while (!done.load(std::memory_order_relaxed)) log->debug("probe");
    });
  }
  for (int i = 0; i < 3000; ++i) {
    // Level and appender change together. A debug record checked against the level of "loud" but
    // handed to the appenders of "quiet" would show up in the quiet count.
    base::log::install(i % 2 ? config_with(quiet, LevelFilter::Info) : config_with(loud, LevelFilter::Debug));
  }
  done = true;
  for (auto& t : threads) t.join();
  base::set_logger_factory(nullptr);
  // Shows that debug records did flow; without it the zero below would also hold if no probe had
  // been delivered at all.
  EXPECT_GT(loud->counts[static_cast<int>(Level::Debug)].load(), 0);
  EXPECT_EQ(quiet->counts[static_cast<int>(Level::Debug)].load(), 0);
}

TEST(PatternEncoder, FormatsElementsAndRefusesUnknownOnes) {
  struct Case {
    std::string_view pattern;
    std::string_view want;  // empty with `error` set
    std::string_view error = {};
  };
  const Case kCases[] = {
      {"{l} {t} - {m}{n}", "WARN a::b - hi\n"},
      {"[{T}] {{m}} }}", "[7] {m} }"},
      {"{d(%Y)}", "1970"},
      {"{x}", "", "invalid pattern `{x}`: unknown element `x`"},
      {"{m", "", "invalid pattern `{m`: unterminated `{`"},
      {"a}b", "", "invalid pattern `a}b`: unmatched `}`"},
  };
  // 13 hours after the epoch is in 1970 in every time zone: at -12:00 it is 01:00 on 1 January, at
  // +14:00 it is 03:00 on 2 January. The 7 is what {T} prints.
  base::log::Record r{Level::Warn, "a::b", "hi", std::chrono::system_clock::time_point(std::chrono::hours(13)), 7};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    auto e = base::log::PatternEncoder::make(c.pattern);
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().display();
    std::string out;
    ASSERT_TRUE((*e)->encode(out, r));
    EXPECT_EQ(out, c.want);
  }
}

TEST(PatternEncoder, DefaultDateIsLocalIso8601WithNanosecondsAndOffset) {
  std::string out;
  // 1'500'000'007 ns is 1 s and 500000007 ns, hence "01.500000007". Hour, minute and offset depend
  // on the local zone, and west of Greenwich the date is still 1969-12-31, so the pattern leaves
  // them open.
  base::log::format_local_time(out, std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'500'000'007)));
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(19(69|70)-\d\d-\d\dT\d\d:\d\d:01\.500000007[+-]\d\d:\d\d)"))) << out;
}

}  // namespace
