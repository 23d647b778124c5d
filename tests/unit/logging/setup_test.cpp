#include "logging/setup.hpp"

#include "logging/config_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis_cache/redis_cache.hpp"
#include "support/loopback.hpp"

namespace {

using base::log::LevelFilter;
using ::testing::HasSubstr;
using spdlog::level::level_enum;

TEST(ConsoleConfiguration, PassesItsOwnCheck) {
  for (auto level : {LevelFilter::Off, LevelFilter::Info, LevelFilter::Trace}) {
    EXPECT_TRUE(base::log::check(kiv_server::logging::console_configuration(level)));
  }
}

TEST(ConsoleConfiguration, WritesLinesOfDateLevelTargetAndMessage) {
  base::log::install(kiv_server::logging::console_configuration(LevelFilter::Info));
  testing::internal::CaptureStdout();
  base::logger("kiv_server")->info("Shutting down kiv-server...");
  base::logger("kiv_server")->flush();  // the console's lines are written by a thread of its own
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}[+-]\d\d:\d\d INFO kiv_server - Shutting down kiv-server\.\.\.\n)")))
      << out;
}

TEST(ConsoleConfiguration, RootLevelAndTheQuietLibraries) {
  struct Case {
    LevelFilter root;
    std::string_view target;
    level_enum level;
    bool shown;
  };
  const Case kCases[] = {
      {LevelFilter::Info, "kiv_server", level_enum::info, true},
      {LevelFilter::Info, "kiv_server::config", level_enum::warn, true},
      {LevelFilter::Info, "kiv_server", level_enum::debug, false},
      {LevelFilter::Warn, "kiv_server", level_enum::info, false},
      {LevelFilter::Off, "kiv_server", level_enum::err, false},
      // Limited to warn, passed on to "stdout" whatever the root's level.
      {LevelFilter::Off, "boost::beast::websocket", level_enum::warn, true},
      {LevelFilter::Off, "redis_cache::pool", level_enum::err, true},
      {LevelFilter::Trace, "boost::beast::websocket", level_enum::info, false},
      {LevelFilter::Trace, "kiv_server", level_enum::trace, true},
      // Switched off, whatever the root's level.
      {LevelFilter::Trace, "fluentd_appender::client", level_enum::err, false},
      {LevelFilter::Trace, "boost::asio::reactor", level_enum::err, false},
      {LevelFilter::Trace, "boost::beast::http", level_enum::err, false},
      {LevelFilter::Trace, "ldap::ber", level_enum::err, false},
      {LevelFilter::Trace, "ldap", level_enum::err, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("root {} {} {}", base::log::level_filter_name(c.root), c.target,
                             spdlog::level::to_string_view(c.level)));
    base::log::install(kiv_server::logging::console_configuration(c.root));
    testing::internal::CaptureStdout();
    base::logger(c.target)->log(c.level, "probe");
    base::logger(c.target)->flush();
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(" - probe\n") != std::string::npos, c.shown) << out;
  }
}

// The pool logs its failures itself: at level off they still reach the console.
TEST(ConsoleConfiguration, ShowsTheRedisPoolsFailuresAtLevelOff) {
  base::log::install(kiv_server::logging::console_configuration(LevelFilter::Off));
  support::PortReservation refusing;  // bound, never listening: every connection is refused
  redis_cache::PoolOptions options;
  options.max_size = 1;
  options.connection_timeout = std::chrono::milliseconds(300);
  testing::internal::CaptureStdout();
  auto cache = redis_cache::RedisCache::new_redis(fmt::format("127.0.0.1:{}", refusing.port()), std::nullopt,
                                                  std::nullopt, options);
  base::logger("redis_cache::pool")->flush();
  auto out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(cache);
  // The failure the pool kept is one it had logged before keeping it.
  ASSERT_THAT(cache.error().display(), HasSubstr("Unable to connect to redis server"));
  EXPECT_THAT(out, HasSubstr(" ERROR redis_cache::pool - Unable to connect to redis server\n"));
}

// A log configuration that cannot be used: one line on standard output gives
// the framework's reason, and the console takes the records at the level
// asked for, the first of them naming the file and the reason. Logging is set
// up once per process: setup() runs with the first case, the others show the
// reason their line would give.
TEST(LoggingSetup, UnusableFilePrintsOneLineAndFallsBackToTheConsole) {
  // Its setup() installs the process's logger, which is done once: a repeat in
  // the same process (--gtest_repeat) has nothing left to show.
  static bool ran = false;
  if (std::exchange(ran, true)) GTEST_SKIP() << "logging is set up once per process";
  base::set_logger_factory(nullptr);
  struct Case {
    std::string path;
    std::string_view reason;
  };
  // A directory opens, and its first read fails.
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("kiv-log-{}.yaml", ::getpid());
  std::filesystem::create_directory(folder);
  const std::string folder_reason = fmt::format("error reading `{}`: Is a directory", folder.string());
  const Case kCases[] = {
      {folder.native(), folder_reason},
      {"/tmp/kiv-log.json", "unsupported file format `json`"},
      {"/tmp/kiv-log", "the file `/tmp/kiv-log` has no extension"},
      {"/nonexistent/kiv-log.yaml", "error reading `/nonexistent/kiv-log.yaml`: No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto file = kiv_server::logging::read_config_file(c.path, kiv_server::logging::file_kinds());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().display(), c.reason);
  }

  testing::internal::CaptureStdout();
  kiv_server::logging::setup(LevelFilter::Info, folder.native());
  base::logger("kiv_server")->error("kept");
  base::logger("kiv_server")->debug("below the level");
  base::logger("kiv_server")->flush();
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith(fmt::format("Can't init kiv-log: {}\n", folder_reason)));
  EXPECT_THAT(out, HasSubstr(fmt::format(" WARN kiv_server - The log configuration {} cannot be used ({}): logging to "
                                         "the console at level info\n",
                                         folder.string(), folder_reason)));
  EXPECT_THAT(out, HasSubstr(" ERROR kiv_server - kept\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("below the level")));
  std::filesystem::remove(folder);
}

}  // namespace

namespace {

TEST(LevelFilterFrom, ConfigLevels) {
  const std::pair<level_enum, LevelFilter> kCases[] = {
      {level_enum::trace, LevelFilter::Trace}, {level_enum::debug, LevelFilter::Debug},
      {level_enum::info, LevelFilter::Info},   {level_enum::warn, LevelFilter::Warn},
      {level_enum::err, LevelFilter::Error},   {level_enum::critical, LevelFilter::Error},
      {level_enum::off, LevelFilter::Off}};
  for (const auto& [from, want] : kCases) {
    SCOPED_TRACE(static_cast<int>(from));
    EXPECT_EQ(base::log::level_filter_from(from), want);
  }
}

}  // namespace
