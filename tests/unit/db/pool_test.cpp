#include "db/pool.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <mongoc/mongoc.h>

#include <gtest/gtest.h>

#include "db/bounded_stream.hpp"
#include "db/repositories.hpp"
#include "model/group.hpp"
#include "support/database_fixture.hpp"
#include "support/eventually.hpp"
#include "support/mongo_fault_proxy.hpp"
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

// The work of a request admitted some time ago (queued for its thread since):
// its check-outs succeed within the check-out time counted from then, and
// fail at once afterwards, every one of them, with the pool's own time-out
// text; once the work ends, a check-out has its own time again.
TEST(DbPoolCheckout, AnAdmittedRequestsCheckoutsEndAtItsDeadline) {
  support::MongoStandin standin;
  auto settings = quick_settings();
  settings.checkout_timeout = std::chrono::milliseconds(300);
  auto pool = create_pool(standin.url(), settings);
  ASSERT_TRUE(pool) << pool.error();
  {
    AdmittedAt admitted(std::chrono::steady_clock::now() - std::chrono::milliseconds(100));
    EXPECT_TRUE((*pool)->get_connection());
  }
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::milliseconds(301);
  {
    AdmittedAt admitted(long_ago);
    for (int i = 0; i < 2; ++i) {
      auto late = (*pool)->get_connection();
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error(), "timed out waiting for connection");
    }
  }
  EXPECT_TRUE((*pool)->get_connection()) << "work of no request has its own time";
  // With the database gone the pool's text names its last failure; a late
  // check-out gives the same text, without trying the database.
  standin.stop();
  auto down = (*pool)->get_connection();
  ASSERT_FALSE(down);
  ASSERT_NE(down.error(), "timed out waiting for connection");
  AdmittedAt admitted(long_ago);
  const auto start = std::chrono::steady_clock::now();
  auto late = (*pool)->get_connection();
  // Without trying the database, which would take a check-out time-out (1.5 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), down.error());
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
  std::thread giver([&pool, lease = std::move(first).value()]() mutable {
    // Given back once the caller below waits for it (else it would find the client idle).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((*pool)->waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ((*pool)->waiting(), 1u);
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

// The system call poll() makes (machines without poll have only ppoll).
#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = SYS_ppoll;
#endif

// Whether thread `tid` of this process is blocked in system call `number`
// (its /proc syscall file starts with the number only while it is).
bool blocked_in(pid_t tid, long number) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return tid != 0 && call >> current && current == number;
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
  EXPECT_LT(took, milliseconds(5000));  // the check-out time-out, not the driver's own (30 s and more)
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
  std::atomic<pid_t> request_thread{0}, waiter_thread{0};
  Clock::time_point request_end, waiter_end;
  std::thread request([&] {
    request_thread = ::gettid();
    EXPECT_FALSE(ping_on(*lease));
    request_end = Clock::now();
  });
  std::thread waiter([&] {
    waiter_thread = ::gettid();
    EXPECT_FALSE((*pool)->get_connection());
    waiter_end = Clock::now();
  });
  // Both wait now: the request polls its socket to the hung server, the
  // waiter sleeps on the pool's condition until a client comes back.
  EXPECT_TRUE(support::eventually(
      [&] { return blocked_in(request_thread, kPollCall) && blocked_in(waiter_thread, SYS_futex); }));
  const auto deadline = Clock::now() + milliseconds(300);
  (*pool)->stop_by(deadline);
  request.join();
  waiter.join();
  // At the stop deadline, far before the check-out time-out (10 s).
  for (auto end : {request_end, waiter_end}) {
    EXPECT_GE(end, deadline);
    EXPECT_LT(end, deadline + milliseconds(2500));
  }

  const auto later = Clock::now();
  EXPECT_FALSE((*pool)->get_connection());
  EXPECT_LT(Clock::now() - later, milliseconds(2500));
  EXPECT_EQ((*pool)->dropped_by_stop(), 3u);
}

// A stop while a client checks again the server it knew (its last check
// older than heartbeatFrequencyMS, as any client's is after 60 s), on a server
// that hangs, ends at the stop deadline: the check is cut, and so is the
// connection the driver then makes again at once.
TEST(DbPoolStop, EndsTheCheckOfAKnownServerThatHangs) {
  support::MongoStandin standin;
  auto pool = create_pool(standin.url("heartbeatFrequencyMS=500"), one_client(milliseconds(10000)));
  ASSERT_TRUE(pool) << pool.error();
  {
    auto lease = (*pool)->get_connection();
    ASSERT_TRUE(lease) << lease.error();
    ASSERT_TRUE(ping_on(*lease));
  }
  std::this_thread::sleep_for(milliseconds(600));  // the server's last check is stale now
  standin.pause();
  auto checking = std::make_shared<std::atomic<pid_t>>(0);
  auto served = std::make_shared<std::promise<bool>>();
  auto ended = served->get_future();
  // It holds what it uses: a check-out that never ends is left to itself.
  std::thread checkout([pool = *pool, checking, served] {
    *checking = ::gettid();
    served->set_value(static_cast<bool>(pool->get_connection()));
  });
  EXPECT_TRUE(support::eventually([&] { return blocked_in(*checking, kPollCall); }));
  (*pool)->stop_by(Clock::now() + milliseconds(300));
  if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    checkout.detach();
    FAIL() << "the check-out still waits 10 s after the stop deadline";
  }
  checkout.join();
  EXPECT_FALSE(ended.get());
  standin.resume();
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

// Replies of the database spoiled on the way (a proxy between the pool and
// the stand-in): each spoiled reply fails its own operation, and the next
// healthy reply is served. Under the sanitizers, any read out of bounds of a
// reply fails the test.
using support::MongoFaultProxy;

std::string spoil_le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The reply to a find with `bytes` written at `offset` (counted back from its end with `from_end`).
MongoFaultProxy::Fault spoil_put(std::size_t offset, std::string bytes, bool from_end = false) {
  MongoFaultProxy::Fault f;
  f.marker = "find";
  f.offset = offset;
  f.bytes = std::move(bytes);
  f.from_end = from_end;
  return f;
}

// The reply to a find with byte `offset` XORed with `mask`.
MongoFaultProxy::Fault spoil_flip(std::size_t offset, std::uint8_t mask = 0xff) {
  auto f = spoil_put(offset, std::string(1, static_cast<char>(mask)));
  f.flip = true;
  return f;
}

class SpoiledReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_standin().reset();
    proxy_.emplace(shared_standin().port());
    // Without retried reads, so that the request the spoiled reply answers fails (the driver would
    // otherwise read once more on a fresh connection, past the proxy's one fault). A reply spoiled
    // into announcing more than comes ends at the socket time-out; connecting has the fixture's.
    auto pool = create_pool(proxy_->url("retryReads=false&socketTimeoutMS=3000"), support::fixture_settings());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    ASSERT_TRUE(roles_.setup(pool_));
    ASSERT_TRUE(roles_.insert(model::Role::create("ops")));
  }

  // Finds the one stored role.
  void expect_healthy() {
    auto found = roles_.find_all();
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].name, "ops");
  }

  std::optional<MongoFaultProxy> proxy_;
  DbPoolPtr pool_;
  Repository<model::Role> roles_{"role"};
};

// An OP_MSG reply: the header (16 bytes), the flag bits (16-19), the section
// kind (20), the body's length (21-24), the body's first element: its type
// (25), its key "cursor" (26-32), its own length (33-36).
TEST_F(SpoiledReplies, AFindWhoseReplyIsSpoiledFailsAndTheNextIsServed) {
  struct Case {
    std::string_view name;
    MongoFaultProxy::Fault fault;
  };
  const Case kCases[] = {
      {"section kind", spoil_flip(20)},
      {"body length, low byte", spoil_flip(21)},
      {"body length, low byte off by one", spoil_flip(21, 0x01)},
      {"body length, high byte", spoil_flip(24)},
      {"section longer than the message", spoil_put(21, spoil_le32(4096))},
      {"first element's type", spoil_flip(25)},
      {"first element's type a document's end", spoil_put(25, std::string(1, '\0'))},
      {"first element's key unterminated", spoil_put(26, std::string(64, 'x'))},
      {"first element's own length, low byte", spoil_flip(33)},
      {"first element's own length, high byte", spoil_flip(36)},
      {"body's terminator", spoil_put(1, "x", true)},
      {"message length", spoil_flip(0, 0x01)},
      {"opcode", spoil_flip(12)},
      {"flag bits: checksum present", spoil_flip(16, 0x01)},
      {"flag bits: more to come", spoil_flip(16, 0x02)},
      {"a document sequence for the body", spoil_put(20, std::string(1, '\x01'))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    proxy_->arm(c.fault);
    const int before = proxy_->faults_done();
    auto spoiled = roles_.find_all();
    ASSERT_EQ(proxy_->faults_done(), before + 1);
    ASSERT_FALSE(spoiled) << "a spoiled reply was taken as a result";
    EXPECT_EQ(spoiled.error().kind(), RepositoryError::Kind::MongoError) << spoiled.error().display();
    proxy_->disarm();
    expect_healthy();
  }
}

// A database that stalls inside its replies: the check of the client answers
// late, then the request's own reply stops half-way. The operation ends by
// the check-out time-out counted from its check-out, not that plus a socket
// time-out of its own.
TEST(DbPoolDeadline, OneCheckoutTimeoutCoversTheCheckAndTheRequest) {
  auto& standin = shared_standin();
  standin.reset();
  MongoFaultProxy proxy(standin.port());
  // The check answers after three quarters of the check-out time: with a
  // time-out of its own, the request would end a check-out time after that.
  constexpr auto kCheckout = milliseconds(8000);
  auto pool = create_pool(proxy.url(), one_client(kCheckout));
  ASSERT_TRUE(pool) << pool.error();
  Repository<model::Role> roles("role");
  ASSERT_TRUE(roles.setup(*pool));
  ASSERT_TRUE(roles.insert(model::Role::create("ops")));

  proxy.stall_next("buildinfo", 10, kCheckout * 3 / 4);
  proxy.stall_next("find", 10, std::chrono::seconds(60));
  const auto start = Clock::now();
  auto stalled = roles.find_all();
  const auto took = Clock::now() - start;
  EXPECT_EQ(proxy.faults_done(), 2);
  EXPECT_FALSE(stalled) << "answered after " << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  EXPECT_GE(took, kCheckout - milliseconds(100));
  EXPECT_LT(took, kCheckout + kCheckout * 3 / 8) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";

  proxy.disarm();
  auto healthy = roles.find_all();
  ASSERT_TRUE(healthy) << healthy.error().display();
  EXPECT_EQ(healthy->size(), 1u);
}

// The database work of one request has one deadline, the check-out time
// counted from the request's admission, whatever it waits on: two operations
// whose replies stall end by it together, and the wait for a client that
// another caller holds counts against it.
TEST(DbPoolDeadline, TheWorkOfOneRequestEndsByOneDeadline) {
  // A check-out time far above what load can add to a wait, and requests
  // admitted long ago, whose deadline is kLeft away: work that took a time
  // of its own would take a whole check-out time.
  constexpr auto kCheckout = milliseconds(20000);
  constexpr auto kLeft = milliseconds(1000);
  auto& standin = shared_standin();
  standin.reset();
  MongoFaultProxy proxy(standin.port());
  auto pool = create_pool(proxy.url(), one_client(kCheckout));
  ASSERT_TRUE(pool) << pool.error();
  Repository<model::Role> roles("role");
  ASSERT_TRUE(roles.setup(*pool));

  proxy.stall_next("find", 10, std::chrono::seconds(60));
  proxy.stall_next("find", 10, std::chrono::seconds(60));
  {
    const auto start = Clock::now();
    AdmittedAt admitted(start - (kCheckout - kLeft));
    EXPECT_FALSE(roles.find_all());
    EXPECT_FALSE(roles.find_all());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kLeft - milliseconds(100));
    EXPECT_LT(took, kCheckout / 2) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
  proxy.disarm();

  // The only client is held elsewhere: the request waits for it only until
  // its deadline.
  auto held = (*pool)->get_connection();
  ASSERT_TRUE(held) << held.error();
  const auto start = Clock::now();
  AdmittedAt admitted(start - (kCheckout - kLeft));
  auto waited = (*pool)->get_connection();
  const auto took = Clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().rfind("timed out waiting for connection", 0), 0u) << waited.error();
  EXPECT_GE(took, kLeft - milliseconds(100));
  EXPECT_LT(took, kCheckout / 2) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

// A sound reply: one body section holding `body`.
std::string spoil_op_msg(const bson_t* body) {
  std::string out = spoil_le32(0) + spoil_le32(7) + spoil_le32(1) + spoil_le32(2013) + spoil_le32(0) + '\0';
  out.append(reinterpret_cast<const char*>(bson_get_data(body)), body->len);
  const auto length = spoil_le32(static_cast<std::uint32_t>(out.size()));
  out.replace(0, 4, length);
  return out;
}

std::optional<std::string_view> spoil_fault(const std::string& message) {
  return reply_fault({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}

// Every one-byte change of a reply whose body holds each kind of nested
// value: what the check takes, libbson's own validation takes as well, and
// nothing is read out of bounds (the sanitizers would say).
TEST(ReplyFault, TakesNoReplyWithAnUnsoundBody) {
  auto body = support::doc(R"json({"cursor": {"firstBatch": [{"_id": {"$oid": "0123456789ab0123456789ab"}, "name": "ops",
      "tags": ["a", "b"], "code": {"$code": "f()", "$scope": {"x": 1}}, "when": {"$date": 1},
      "blob": {"$binary": {"base64": "AAEC", "subType": "00"}}, "re": {"$regularExpression": {"pattern": "a", "options": "i"}}}],
      "id": 0, "ns": "rudurar.role"}, "ok": 1.0})json");
  const auto sound = spoil_op_msg(body.get());
  ASSERT_FALSE(spoil_fault(sound)) << *spoil_fault(sound);
  int refused = 0;
  for (std::size_t at = 0; at < sound.size(); ++at) {
    for (const std::uint8_t mask : {0xff, 0x01, 0x80, 0x7f}) {
      auto spoiled = sound;
      spoiled[at] = static_cast<char>(spoiled[at] ^ mask);
      if (spoil_fault(spoiled)) {
        ++refused;
        continue;
      }
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      // The request id and the id answered (bytes 4 to 11) are the driver's to match, and
      // flag bits 16 to 31 (bytes 18 and 19) may be set by a server.
      if ((at >= 4 && at < 12) || at == 18 || at == 19) continue;
      ASSERT_GE(at, 21u) << "a changed header or section was taken";
      bson_t view;
      ASSERT_TRUE(bson_init_static(&view, reinterpret_cast<const std::uint8_t*>(spoiled.data()) + 21,
                                   spoiled.size() - 21));
      EXPECT_TRUE(bson_validate(&view, BSON_VALIDATE_NONE, nullptr));
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(ReplyFault, KnowsTheRepliesThisClientReads) {
  auto body = support::doc(R"({"ok": 1.0})");
  const std::string msg = spoil_op_msg(body.get());
  const std::string doc_bytes(reinterpret_cast<const char*>(bson_get_data(body.get())), body.get()->len);
  // A legacy reply: flags, cursor id, starting from, number returned, the documents.
  auto legacy = [&](std::uint32_t returned, int documents) {
    std::string out = spoil_le32(0) + spoil_le32(7) + spoil_le32(1) + spoil_le32(1) + spoil_le32(0) +
                      std::string(8, '\0') + spoil_le32(0) + spoil_le32(returned);
    for (int i = 0; i < documents; ++i) out += doc_bytes;
    out.replace(0, 4, spoil_le32(static_cast<std::uint32_t>(out.size())));
    return out;
  };
  // `depth` documents, each the only member of the one around it.
  auto nested = [](int depth) {
    std::string d = std::string("\x05\0\0\0\0", 5);
    for (int i = 1; i < depth; ++i) {
      std::string outer = spoil_le32(0) + '\x03' + "a" + '\0' + d + '\0';
      outer.replace(0, 4, spoil_le32(static_cast<std::uint32_t>(outer.size())));
      d = outer;
    }
    bson_t b;
    bson_init_static(&b, reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    return spoil_op_msg(&b);
  };
  auto with = [](std::string m, std::size_t at, std::string bytes) { return m.replace(at, bytes.size(), bytes); };
  struct Case {
    std::string_view name;
    std::string message;
    bool taken;
  };
  const Case kCases[] = {
      {"a body", msg, true},
      {"a legacy reply", legacy(1, 1), true},
      {"a legacy reply without documents", legacy(0, 0), true},
      {"a legacy reply counting another number of documents", legacy(2, 1), false},
      {"a compressed reply", with(msg, 12, spoil_le32(2012)), false},
      {"a query", with(msg, 12, spoil_le32(2004)), false},
      {"a checksum", with(msg, 16, spoil_le32(1)), false},
      {"an optional flag bit", with(msg, 16, spoil_le32(1u << 16)), true},
      {"two bodies", with(msg + '\0' + doc_bytes, 0, spoil_le32(static_cast<std::uint32_t>(msg.size() + 1 + doc_bytes.size()))), false},
      {"no section", with(msg.substr(0, 20), 0, spoil_le32(20)), false},
      {"a length that is not the message's", with(msg, 0, spoil_le32(static_cast<std::uint32_t>(msg.size() + 1))), false},
      {"as deep as allowed", nested(kMaxReplyDepth), true},
      {"deeper than allowed", nested(kMaxReplyDepth + 1), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto fault = spoil_fault(c.message);
    EXPECT_EQ(!fault, c.taken) << (fault ? *fault : "taken");
  }
}

// A URL that asks for compression gets none: compressed replies are not read.
TEST(CreatePool, AsksForNoCompressionWhateverTheUrlSays) {
  auto pool = create_pool(shared_standin().url("compressors=zlib,snappy,zstd"), quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  auto lease = (*pool)->get_connection();
  ASSERT_TRUE(lease) << lease.error();
  const bson_t* compressors = mongoc_uri_get_compressors(mongoc_client_get_uri(lease->get().get()));
  EXPECT_TRUE(compressors == nullptr || bson_empty(compressors));
  EXPECT_TRUE(ping_on(*lease));
}

}  // namespace
}  // namespace kiv_server::db
