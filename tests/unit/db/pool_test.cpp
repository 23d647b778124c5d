#include "db/pool.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <mongoc/mongoc.h>

#include <gtest/gtest.h>

#include "db/repositories.hpp"
#include "support/database_fixture.hpp"
#include "support/test_tls.hpp"

namespace kiv_server::db {
namespace {

using support::quick_settings;
using support::shared_standin;

bool mentions(const std::string& text, std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

TEST(CreatePool, RefusesAUrlItCannotParseWithoutShowingItsCredentials) {
  for (const char* url : {"postgres://alice:s3cret@127.0.0.1/", "mongodb://alice:s3cret@127.0.0.1:99999999/",
                          "mongodb://alice:s3cret@127.0.0.1/?tls=maybe"}) {
    SCOPED_TRACE(url);
    auto pool = create_pool(url, quick_settings());
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().rfind("couldn't parse connection string: ", 0), 0u) << pool.error();
    EXPECT_FALSE(mentions(pool.error(), {"alice", "s3cret"})) << pool.error();
  }
}

TEST(CreatePool, FailsAfterTheCheckoutTimeWhenNoDatabaseAnswers) {
  support::MongoStandin gone;
  const auto url = gone.url();
  gone.stop();
  const auto start = std::chrono::steady_clock::now();
  auto pool = create_pool("mongodb://alice:s3cret@127.0.0.1:" + std::to_string(gone.port()) + "/", quick_settings());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().rfind("couldn't create the connection pool: timed out waiting for connection: ", 0), 0u)
      << pool.error();
  EXPECT_FALSE(mentions(pool.error(), {"alice", "s3cret"})) << pool.error();
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(CreatePool, WorksOnItsOwnDatabaseWhateverTheUrlNames) {
  auto& standin = shared_standin();
  standin.reset();
  auto pool = create_pool("mongodb://127.0.0.1:" + std::to_string(standin.port()) + "/elsewhere", quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  Repository<model::Role> roles("role");
  ASSERT_TRUE(roles.setup(*pool));
  ASSERT_TRUE(roles.insert(model::Role::create("ops")));
  auto in_working = standin.command("rudurar", R"({"count": "role"})");
  EXPECT_NE(in_working.find(R"("n" : { "$numberInt" : "1" })"), std::string::npos) << in_working;
  auto in_named = standin.command("elsewhere", R"({"count": "role"})");
  EXPECT_NE(in_named.find(R"("n" : { "$numberInt" : "0" })"), std::string::npos) << in_named;
}

TEST(PingDatabase, AnswersNothingOrTheFailure) {
  auto& standin = shared_standin();
  standin.reset();
  auto pool = create_pool(standin.url(), quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_TRUE(ping_database(**pool));
  standin.fail_next(1, {"ping"});
  auto failed = ping_database(**pool);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "couldn't ping: mongo-standin: injected failure");
}

TEST(DbPoolCheckout, WaitsForAFreeClientThenTimesOut) {
  auto settings = quick_settings();
  settings.max_size = 2;
  settings.checkout_timeout = std::chrono::milliseconds(300);
  auto pool = create_pool(shared_standin().url(), settings);
  ASSERT_TRUE(pool) << pool.error();
  auto first = (*pool)->get_connection();
  auto second = (*pool)->get_connection();
  ASSERT_TRUE(first && second);
  auto third = (*pool)->get_connection();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "timed out waiting for connection");
}

// A client given back wakes a caller that waits for one. The waiter then
// checks the client (a round trip): it has the fixture's check-out time for
// that, not what a short one leaves after the wait.
TEST(DbPoolCheckout, AClientGivenBackWakesACallerThatWaits) {
  auto settings = quick_settings();
  settings.max_size = 1;
  auto pool = create_pool(shared_standin().url(), settings);
  ASSERT_TRUE(pool) << pool.error();
  auto first = (*pool)->get_connection();
  ASSERT_TRUE(first) << first.error();
  std::thread giver([lease = std::move(first).value()]() mutable {
    // Given back once the caller below most likely waits (else it finds the client idle).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  auto second = (*pool)->get_connection();
  giver.join();
  EXPECT_TRUE(second) << second.error();
}

// The database goes away and comes back: operations fail within the check-out
// time with the pool's text, and work again once it answers.
TEST(DbPoolCheckout, TimesOutWhileTheDatabaseIsDownAndRecoversWhenItReturns) {
  support::MongoStandin standin;
  auto pool = create_pool(standin.url(), quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  auto repos = Repositories::create(*pool);
  ASSERT_TRUE(repos) << repos.error().display();
  ASSERT_TRUE(repos->group->insert(model::Group{model::ObjectId::generate(), "ops", std::nullopt}));

  standin.stop();
  const auto start = std::chrono::steady_clock::now();
  auto down = repos->group->find_all();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), RepositoryError::Kind::Other);
  EXPECT_EQ(down.error().display().rfind("Other error: timed out waiting for connection: ", 0), 0u)
      << down.error().display();
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_FALSE(ping_database(**pool));
  // An administrator check while the database is down finds no role.
  model::User user{};
  user.role_id = model::ObjectId{};
  EXPECT_TRUE(repos->find_user_roles(user).empty());

  standin.restart();  // empty again
  auto back = repos->group->find_all();
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->empty());
  EXPECT_TRUE(ping_database(**pool));
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs {"ping": 1} straight on a leased client (no check-out, no check).
bool ping_on(DbPool::Lease& lease) {
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_INT32(&command, "ping", 1);
  bson_error_t error;
  const bool ok =
      mongoc_client_command_simple(lease.get().get(), kDatabaseName.data(), &command, nullptr, nullptr, &error);
  bson_destroy(&command);
  return ok;
}

// A pool of one client with the given check-out time-out.
base::PoolSettings one_client(milliseconds checkout) {
  auto settings = quick_settings();
  settings.max_size = 1;
  settings.checkout_timeout = checkout;
  return settings;
}

// A frozen stand-in accepts connections and never answers.
TEST(CreatePool, GivesUpWithinTheCheckoutTimeWhenTheServerNeverAnswers) {
  support::MongoStandin hung;
  hung.pause();
  auto settings = quick_settings();
  settings.checkout_timeout = milliseconds(1000);
  const auto start = Clock::now();
  auto pool = create_pool(hung.url(), settings);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().rfind("couldn't create the connection pool: timed out waiting for connection", 0), 0u)
      << pool.error();
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(1500));
}

// An idle client of a server that hangs: the check-out, its check and the
// opening of new clients all end with the check-out time-out; a check after
// a wait for a free client gets only the time left.
TEST(DbPoolCheckout, AHungServerHoldsACheckoutNoLongerThanItsTimeout) {
  support::MongoStandin standin;
  auto pool = create_pool(standin.url(), one_client(milliseconds(1000)));
  ASSERT_TRUE(pool) << pool.error();
  standin.pause();

  auto start = Clock::now();
  auto lease = (*pool)->get_connection();
  auto took = Clock::now() - start;
  EXPECT_FALSE(lease);
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_FALSE(ping_database(**pool));

  // The only client is leased: the next caller waits 600 ms for it, then
  // checks it on the hung server with the 400 ms left.
  standin.resume();
  auto held = (*pool)->get_connection();
  ASSERT_TRUE(held) << held.error();
  standin.pause();
  std::thread giver([lease = std::move(held).value()]() mutable { std::this_thread::sleep_for(milliseconds(600)); });
  start = Clock::now();
  auto after_wait = (*pool)->get_connection();
  took = Clock::now() - start;
  giver.join();
  EXPECT_FALSE(after_wait);
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(1500));
}

// A request on a leased client waits for a hung server as long as the
// socket time-out: the check-out time-out unless the URL sets its own.
TEST(DbPoolCheckout, SocketTimeoutIsTheCheckoutTimeoutUnlessTheUrlSetsIt) {
  struct Case {
    std::string_view name;
    std::string options;
    milliseconds at_least, below;
  };
  const Case kCases[] = {
      {"from the check-out time-out", "", milliseconds(1400), milliseconds(2300)},
      {"from the URL", "socketTimeoutMS=300", milliseconds(250), milliseconds(900)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::MongoStandin standin;
    auto settings = quick_settings();
    settings.checkout_timeout = milliseconds(1500);
    auto pool = create_pool(standin.url(c.options), settings);
    ASSERT_TRUE(pool) << pool.error();
    auto lease = (*pool)->get_connection();
    ASSERT_TRUE(lease) << lease.error();
    standin.pause();
    const auto start = Clock::now();
    EXPECT_FALSE(ping_on(*lease));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

// An orderly stop: a request waiting on a hung server, a caller waiting for a
// free client and every later check-out end at the stop deadline, and each
// is counted as dropped.
TEST(DbPoolStop, EndsEveryWaitAtTheStopDeadline) {
  support::MongoStandin standin;
  auto pool = create_pool(standin.url(), one_client(milliseconds(10000)));
  ASSERT_TRUE(pool) << pool.error();
  auto lease = (*pool)->get_connection();
  ASSERT_TRUE(lease) << lease.error();
  standin.pause();

  // Each wait's end is measured from the stop deadline: how late the test's
  // own threads start or wake is not what is measured.
  std::atomic<int> waiting{0};
  Clock::time_point request_end, waiter_end;
  std::thread request([&] {
    ++waiting;
    EXPECT_FALSE(ping_on(*lease));
    request_end = Clock::now();
  });
  std::thread waiter([&] {
    ++waiting;
    EXPECT_FALSE((*pool)->get_connection());
    waiter_end = Clock::now();
  });
  while (waiting.load() < 2) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(200));  // both wait now
  const auto deadline = Clock::now() + milliseconds(300);
  (*pool)->stop_by(deadline);
  request.join();
  waiter.join();
  for (auto end : {request_end, waiter_end}) {
    EXPECT_GE(end, deadline);
    EXPECT_LT(end, deadline + milliseconds(500));
  }

  const auto later = Clock::now();
  EXPECT_FALSE((*pool)->get_connection());
  EXPECT_LT(Clock::now() - later, milliseconds(100));
  EXPECT_EQ((*pool)->dropped_by_stop(), 3u);
}

class TlsDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = support::TestPki::make();
    dir_ = std::filesystem::temp_directory_path() / ("kiv-db-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
    write(dir_ / "ca.pem", pki.ca_pem);
    write(dir_ / "server.pem", pki.server_cert_pem);
    write(dir_ / "server.key", pki.server_key_pem);
    standin_ = new support::MongoStandin(support::MongoStandin::Tls{
        (dir_ / "server.pem").string(), (dir_ / "server.key").string(), (dir_ / "ca.pem").string()});
  }
  static void TearDownTestSuite() {
    delete standin_;
    std::filesystem::remove_all(dir_);
  }

  static std::string ca_file() { return (dir_ / "ca.pem").string(); }

  static inline std::filesystem::path dir_;
  static inline support::MongoStandin* standin_ = nullptr;
};

TEST_F(TlsDatabase, VerifiesTheServerCertificateUnlessTheUrlTurnsItOff) {
  struct Case {
    std::string_view name;
    std::string options;
    bool accepted;
  };
  const Case kCases[] = {
      {"tls, system CAs only", "tls=true", false},
      {"ssl=true verifies as well", "ssl=true", false},
      {"ssl=TRUE verifies as well", "ssl=TRUE", false},
      {"the URL's CA file", "tls=true&tlsCAFile=" + ca_file(), true},
      {"checks turned off in the URL", "tls=true&tlsAllowInvalidCertificates=true", true},
      {"plain TCP to a TLS server", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A refused connection is tried again until the check-out time is up: a
    // short one for the refused cases. An accepted TLS connection without a CA
    // file of its own loads the system's CA bundle first, within that time:
    // the default leaves room for it in a slow (instrumented) build too. What
    // is checked here is the verification, not the time.
    auto settings = quick_settings();
    settings.checkout_timeout =
        c.accepted ? base::PoolSettings{}.checkout_timeout : std::chrono::milliseconds(500);
    auto pool = create_pool(standin_->url(c.options), settings);
    EXPECT_EQ(static_cast<bool>(pool), c.accepted) << (pool ? "" : pool.error());
    if (pool) {
      EXPECT_TRUE(ping_database(**pool));
    }
  }
}

}  // namespace
}  // namespace kiv_server::db
