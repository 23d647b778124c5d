/*
 * Checks how the server process starts, waits for a stop signal and shuts down, at two levels. The
 * first tests call run_entry with a fake router and server that append their steps to a shared
 * script, so the order of creation, start, stop and release can be compared as a list. The others
 * run the built kiv-server program as a child and compare its exit status and output. The fakes
 * reach the script through a global pointer that the fixture sets before a test and clears after
 * it; they must not run outside that span.
 */
#include "entry.hpp"

#include "router/server_link.hpp"

#include <sys/wait.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace kiv_server {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// What the stand-ins were asked to do, in order, and how they should answer.
struct Script {
  // An empty optional means the step succeeds; a text makes the step return it as its error after
  // the call was recorded, so failed steps show up in calls too.
  std::optional<std::string> router_create_error;
  std::optional<std::string> router_run_error;
  std::optional<std::string> server_create_error;
  std::optional<std::string> server_start_error;
  bool server_create_fatal = false;
  int signal_during_stop = 0;  // raised again by the server's stop when set
  std::vector<std::string> calls;
  // A set, so its size counts distinct threads and not tasks; filled under the mutex of
  // FakeServer::start.
  std::set<std::thread::id> runtime_threads;
};
// Global because create and stop are static functions and get no fixture to work with.
Script* script = nullptr;

// Released objects say so unless they were moved from.
struct Tracked {
  explicit Tracked(std::string name) : name(std::move(name)) {}
  // A moved-from std::string may still hold text, so the exchange empties the source explicitly;
  // otherwise one object could report its release several times as it travels through Result and
  // stop. Declaring the move also removes the copy, so there is one live name at a time.
  Tracked(Tracked&& o) noexcept : name(std::exchange(o.name, "")) {}
  ~Tracked() {
    if (!name.empty()) script->calls.push_back(name + ".released");
  }
  std::string name;
};

struct FakeRouter {
  Tracked tracked{"router"};
  static base::Result<FakeRouter, std::string> create(config::Config, boost::asio::any_io_executor,
                                                      std::shared_ptr<boost::asio::thread_pool>) {
    script->calls.push_back("router.create");
    if (script->router_create_error) return base::Unexpected(*script->router_create_error);
    return FakeRouter{};
  }
  base::Result<void, std::string> run() {
    script->calls.push_back("router.run");
    if (script->router_run_error) return base::Unexpected(*script->router_run_error);
    return {};
  }
  router::ServerLink server_link() const { return {}; }
  base::Result<void, std::string> register_server_interfaces(std::vector<tevrpc::TevRpcIfaceDef> defs) {
    script->calls.push_back("router.register " + defs.at(0).name);
    return {};
  }
  static void stop(FakeRouter&& r) {
    script->calls.push_back("router.stop");
    // Taking the value into a local ends its life when stop returns, which puts router.released
    // right after router.stop in the log. Leaving it in r would delay the release until the
    // caller's object dies.
    FakeRouter released = std::move(r);
  }
};

struct FakeServer {
  Tracked tracked{"server"};
  static base::Result<FakeServer, std::string> create(config::Config, std::shared_ptr<boost::asio::thread_pool>,
                                                      router::ServerLink) {
    script->calls.push_back("server.create");
    if (script->server_create_fatal) throw config::FatalStop("Cannot start Kiv-Server without a database", "refused");
    if (script->server_create_error) return base::Unexpected(*script->server_create_error);
    return FakeServer{};
  }
  // Meets every runtime thread: four tasks that each wait for the others.
  base::Result<void, std::string> start(boost::asio::io_context& runtime) {
    script->calls.push_back("server.start");
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    int done = 0;
    // One task per expected thread. A task keeps its thread blocked until all have arrived, so
    // with 4 threads the 4 tasks land on 4 ids. With fewer threads the 5 second wait runs out, a
    // thread takes a second task and the set stays smaller than 4.
    for (int i = 0; i < kRuntimeThreads; ++i) {
      boost::asio::post(runtime, [&] {
        std::unique_lock lock(m);
        script->runtime_threads.insert(std::this_thread::get_id());
        ++arrived;
        cv.notify_all();
        // Holds its thread until every task has one of its own.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == kRuntimeThreads; });
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(m);
    // Waits for done and not for arrived because the tasks use these locals by reference until
    // their last line. The limit is longer than the tasks' own 5 seconds, which leaves them time
    // to give up first.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == kRuntimeThreads; });
    if (script->server_start_error) return base::Unexpected(*script->server_start_error);
    return {};
  }
  static void stop(FakeServer&& s) {
    script->calls.push_back("server.stop");
    // Raised before the release, so a default action would end the process with server.released
    // still missing from the log.
    if (script->signal_during_stop != 0) std::raise(script->signal_during_stop);
    FakeServer released = std::move(s);
  }
};

// A server that names its interfaces: the entry registers them with the
// router before the router runs.
struct FakeServerWithInterfaces : FakeServer {
  static std::vector<tevrpc::TevRpcIfaceDef> server_interfaces() { return {{0, 0, "KivServer", {}}}; }
  static base::Result<FakeServerWithInterfaces, std::string> create(config::Config c,
                                                                    std::shared_ptr<boost::asio::thread_pool> p,
                                                                    router::ServerLink l) {
    auto made = FakeServer::create(std::move(c), std::move(p), std::move(l));
    if (!made) return base::Unexpected(made.error());
    return FakeServerWithInterfaces{std::move(*made)};
  }
  // Binds the derived object to the base's reference; the tracked name lives in the base part, so
  // the release is still recorded.
  static void stop(FakeServerWithInterfaces&& s) { FakeServer::stop(std::move(s)); }
};

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    script = &script_;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(records_);
    sink->set_pattern("%l %n - %v");
    // Loggers made from here on write to records_ through one shared sink, in the form "info
    // kiv_server - text", which the expected records spell out in full.
    base::set_logger_factory([sink](const std::string& target) {
      auto l = std::make_shared<spdlog::logger>(target, sink);
      l->set_level(spdlog::level::info);
      return l;
    });
  }
  void TearDown() override {
    // The factory holds a sink that writes to records_, a member of this fixture, so it must be
    // dropped before the fixture is destroyed.
    base::set_logger_factory(nullptr);
    script = nullptr;
  }
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::istringstream in(records_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Script script_;
  std::ostringstream records_;
};

TEST_F(Entry, TheServersInterfacesAreRegisteredBeforeTheRouterRuns) {
  // The callback stands for the moment when the start is complete; raising the signal there makes
  // run_entry go on to its stop.
  int status = run_entry<FakeRouter, FakeServerWithInterfaces>(config::Config{}, [] { std::raise(SIGTERM); });
  EXPECT_EQ(status, 0);
  ASSERT_GE(script_.calls.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(script_.calls.begin(), script_.calls.begin() + 3),
              ElementsAreArray({"router.create", "router.register KivServer", "router.run"}));
}

TEST_F(Entry, EachSignalStopsTheServerThenTheRouterWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Assigned in place: the global pointer keeps pointing at script_, and the calls of the
    // previous signal are gone.
    script_ = Script{};
    records_.str("");
    int status = run_entry<FakeRouter, FakeServer>(config::Config{}, [sig] { std::raise(sig); });
    EXPECT_EQ(status, 0);
    EXPECT_THAT(script_.calls,
                ElementsAreArray({"router.create", "router.run", "server.create", "server.start", "server.stop",
                                  "server.released", "router.stop", "router.released"}));
    EXPECT_THAT(records(), ElementsAreArray({"info kiv_server - Shutting down kiv-server...",
                                             "info kiv_server - Shutting down router..."}));
    EXPECT_EQ(script_.runtime_threads.size(), 4u);
  }
}

// A stop signal that comes while the server stops (a second Ctrl-C, a
// supervisor's SIGTERM after the terminal's SIGHUP) does not cut the stop
// short: the process would end at once by the signal's default action.
TEST_F(Entry, ASignalDuringTheStopLetsTheStopEndInOrder) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    script_ = Script{};
    script_.signal_during_stop = sig;
    int status = run_entry<FakeRouter, FakeServer>(config::Config{}, [] { std::raise(SIGTERM); });
    EXPECT_EQ(status, 0);
    EXPECT_THAT(script_.calls, ElementsAreArray({"router.create", "router.run", "server.create", "server.start",
                                                 "server.stop", "server.released", "router.stop", "router.released"}));
  }
}

TEST_F(Entry, NormalStopAtLevelWarnWritesNoRecord) {
  // The factory creates loggers at level info, so the level has to be raised on the logger
  // afterwards; both shutdown records are info and fall below warn.
  base::logger("kiv_server")->set_level(spdlog::level::warn);
  int status = run_entry<FakeRouter, FakeServer>(config::Config{}, [] { std::raise(SIGTERM); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(script_.calls.back(), "router.released");
  EXPECT_TRUE(records().empty());
}

// Takes a pointer to one of the four error members, so a case can set one error and leave the rest
// of the script at its defaults.
Script script_with(std::optional<std::string> Script::*error, std::string text) {
  Script s;
  s.*error = std::move(text);
  return s;
}

struct FailureCase {
  std::string_view name;
  Script script;
  std::vector<std::string> calls;
  std::string record;
};

TEST_F(Entry, FailedStartLogsItsErrorReleasesWithoutStoppingAndEndsWithStatusOne) {
  // What was created is released in reverse order and no stop is called: a failed server.start
  // gives server.released and then router.released. Of the four errors the server create one alone
  // is written in quoted form, where a line break becomes a backslash and an n, so its record
  // stays on one line.
  const FailureCase kCases[] = {
      {"router create", script_with(&Script::router_create_error, "no redis"), {"router.create"},
       "error kiv_server - Unable to initialize router: no redis"},
      {"router run", script_with(&Script::router_run_error, "Failed to spawn router: x"),
       {"router.create", "router.run", "router.released"},
       "error kiv_server - Unable to launch the router: Failed to spawn router: x"},
      {"server create, error quoted", script_with(&Script::server_create_error, "No \"morsk\" url\\\n"),
       {"router.create", "router.run", "server.create", "router.released"},
       R"(error kiv_server - Unable to initialize KivServer: "No \"morsk\" url\\\n")"},
      {"server start, no colon", script_with(&Script::server_start_error, "the HTTP server failed"),
       {"router.create", "router.run", "server.create", "server.start", "server.released", "router.released"},
       "error kiv_server - Unable to launch kiv-server the HTTP server failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script_ = c.script;
    records_.str("");
    bool waited = false;
    int status = run_entry<FakeRouter, FakeServer>(config::Config{}, [&] { waited = true; });
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(waited);
    EXPECT_THAT(script_.calls, ElementsAreArray(c.calls));
    EXPECT_THAT(records(), ElementsAreArray({c.record}));
  }
}

TEST_F(Entry, FatalStopLeavesWithoutTheShutdownSteps) {
  script_.server_create_fatal = true;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. The router is still released because the exception unwinds the stack of run_entry;
  // no error record is written for it.
  EXPECT_THROW((run_entry<FakeRouter, FakeServer>(config::Config{})), config::FatalStop);
  EXPECT_THAT(script_.calls, ElementsAreArray({"router.create", "router.run", "server.create", "router.released"}));
  EXPECT_TRUE(records().empty());
}

// The built program, run as a child with a clean environment.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Blocks until the child ends; timeout sends it SIGTERM after 30 seconds. Without KIV_BUILD_DIR,
// or when the shell didn't exit normally, status is -1, which no case expects.
Run run_program(const std::vector<std::string>& args) {
  const char* build = std::getenv("KIV_BUILD_DIR");
  if (build == nullptr) return {};
  auto dir = std::filesystem::temp_directory_path() / ("kiv_main_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Without shared-memory counters the driver never warns about a stale counter file of a reused pid.
  std::string cmd = "env -i MONGOC_DISABLE_SHM=1 timeout 30 '" + std::string(build) + "/kiv-server'";
  // Single quotes keep the shell from interpreting spaces and other characters, as in "no url"; an
  // argument must not contain a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  int raw = std::system(cmd.c_str());
  // The initializers all finish before the next statement, so both files are read before the
  // directory is removed.
  Run r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
  std::filesystem::remove_all(dir);
  return r;
}

struct ProgramCase {
  std::string_view name;
  std::vector<std::string> args;
  int status;
  std::string_view out;  // a part of standard output; empty: nothing at all
  std::string_view err;  // a part of standard error; empty: nothing at all
};
// Rejected options end with 105 or 101 and write to standard error; failures after the options
// were accepted end with 1 and go to the log on standard output. Port 0 lets the system choose a
// free port, so these cases don't collide with a running server.
const ProgramCase kProgramCases[] = {
    {"version", {"--version"}, 0, "kiv-server 1.8.0\n", ""},
    {"short help", {"-h"}, 0, "Usage: kiv-server [OPTIONS]", ""},
    {"refused option", {"--mode", "OnPrem"}, 105, "", "--mode: OnPrem not in {onprem,cloud}"},
    {"defaults: the cluster router needs redis", {}, 1,
     " ERROR kiv_server - Unable to initialize router: Cannot configure router. Redis informations are needed in "
     "cluster mode\n",
     ""},
    {"onprem: a tls listener without a certificate cannot start",
     {"--mode", "onprem", "--kiv-router-listener-url", "wss://127.0.0.1:0"}, 1,
     " ERROR kiv_server - Unable to launch the router: Failed to spawn router: ", ""},
    {"server create: its error quoted", {"--mode", "onprem", "--kiv-router-listener-url", "ws://127.0.0.1:0"}, 1,
     " ERROR kiv_server - Unable to initialize KivServer: \"No morsk url supplied in the configurations\"\n", ""},
    {"level off hides the error record", {"-l", "off"}, 1, "", ""},
    {"listener url that does not parse", {"--kiv-router-listener-url", "no url"}, 101, "",
     "Invalid router listener url"},
    {"zero interval", {"--ldap-sync-interval", "0"}, 101, "",
     "Invalid ldap.sync_interval: the interval must be greater than zero"},
};

TEST(Program, StartsAndEndsWithTheExpectedTextsAndStatus) {
  if (std::getenv("KIV_BUILD_DIR") == nullptr) GTEST_SKIP() << "KIV_BUILD_DIR is not set";
  for (const auto& c : kProgramCases) {
    SCOPED_TRACE(c.name);
    auto r = run_program(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, HasSubstr(std::string(c.out)));
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(std::string(c.err)));
    }
    EXPECT_THAT(r.out, Not(HasSubstr("Shutting down")));
  }
}

// Files read at start that open but cannot be read (directories): each gets
// its message, and the start goes on or ends with its error, never a crash.
TEST(Program, StartUpFilesThatCannotBeReadAreReportedWithoutACrash) {
  if (std::getenv("KIV_BUILD_DIR") == nullptr) GTEST_SKIP() << "KIV_BUILD_DIR is not set";
  // A different directory from the one run_program uses, which is deleted at the end of each run;
  // the folder must last for all cases.
  const auto dir = std::filesystem::temp_directory_path() / ("kiv_main_test_dirs_" + std::to_string(::getpid()));
  const std::string folder = (dir / "folder.yaml").string();
  std::filesystem::create_directories(folder);
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string out;  // a part of standard output; nothing on standard error
  };
  const Case kCases[] = {
      {"configuration file", {"-c", folder}, "Default configuration loaded, Invalid config file\n"},
      {"log configuration file", {"--log-config", folder},
       "Can't init kiv-log: error reading `" + folder + "`: Is a directory\n"},
      {"tls identity",
       {"--mode", "onprem", "--kiv-router-listener-url", "wss://127.0.0.1:0", "--certificate", folder, folder},
       "Cannot load the TLS identity of the router: cannot read the certificate file \"" + folder + "\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = run_program(c.args);
    EXPECT_EQ(r.status, 1);  // the start failed on what followed (no Redis, no certificate)
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_EQ(r.err, "");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv_server
