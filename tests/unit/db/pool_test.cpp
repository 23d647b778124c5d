#include "db/pool.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/repositories.hpp"
#include "db_test_support.hpp"
#include "support/test_tls.hpp"

namespace kiv_server::db {
namespace {

using testing::quick_settings;
using testing::shared_standin;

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

  // A client given back wakes a caller that waits for one.
  std::thread giver([lease = std::move(first).value()]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  auto fourth = (*pool)->get_connection();
  giver.join();
  EXPECT_TRUE(fourth) << fourth.error();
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

class TlsDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = test_support::TestPki::make();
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
    auto settings = quick_settings();
    settings.checkout_timeout = std::chrono::milliseconds(500);
    auto pool = create_pool(standin_->url(c.options), settings);
    EXPECT_EQ(static_cast<bool>(pool), c.accepted) << (pool ? "" : pool.error());
    if (pool) {
      EXPECT_TRUE(ping_database(**pool));
    }
  }
}

}  // namespace
}  // namespace kiv_server::db
