#include "redis_cache/redis_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "redis_cache/redis_cache.hpp"
#include "support/eventually.hpp"
#include "support/redis_server.hpp"

namespace {

using redis_cache::CacheError;
using redis_cache::RedisCache;

redis_cache::PoolOptions quick_pool() {
  redis_cache::PoolOptions o;
  o.max_size = 3;
  o.connection_timeout = std::chrono::milliseconds(1000);
  return o;
}

// For a creation that must fail with the server's own refusal: the time-out
// also bounds each command's I/O, and a loaded machine can keep a refusal
// (AUTH, SELECT) from arriving within the quick pool's second, which would
// fail the creation for another reason. The creation then waits it out.
redis_cache::PoolOptions refusal_pool() {
  redis_cache::PoolOptions o = quick_pool();
  o.connection_timeout = std::chrono::milliseconds(10'000);
  return o;
}

TEST(RedisUrlForHost, BuildsUrlFromFirstIpv4Address) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {{"localhost", "redis://127.0.0.1"},
                        {"127.0.0.1:6380", "redis://127.0.0.1:6380"},
                        {"localhost:7000:extra", "redis://127.0.0.1:7000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto url = redis_cache::redis_url_for_host(c.host);
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(RedisUrlForHost, UnresolvableHostIsOther) {
  auto url = redis_cache::redis_url_for_host("no-such-host.invalid:1");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().kind(), CacheError::Kind::Other);
}

TEST(RedisCacheCreation, RefusesPortThatIsNotANumber) {
  auto made = RedisCache::new_redis("127.0.0.1:abc", std::nullopt, std::nullopt, quick_pool());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), CacheError::Kind::Other);
}

TEST(RedisCacheCreation, PasswordAndDatabaseAreChecked) {
  support::RedisServer server({}, std::string("s3cret"));
  struct Case {
    const char* name;
    std::optional<std::string> password;
    std::optional<std::uint16_t> database;
    std::string want_suffix;  // empty: creation succeeds
  };
  const Case cases[] = {
      {"right password", std::string("s3cret"), std::nullopt, ""},
      {"right password and database", std::string("s3cret"), std::uint16_t{3}, ""},
      {"wrong password", std::string("nope"), std::nullopt,
       "Password authentication failed: Bad password: WRONGPASS invalid username-password pair or user is disabled."},
      {"no such database", std::string("s3cret"), std::uint16_t{999},
       "Redis server refused to switch database: Bad index (999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = RedisCache::new_redis(server.host(), c.password, c.database,
                                      c.want_suffix.empty() ? quick_pool() : refusal_pool());
    if (c.want_suffix.empty()) {
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_TRUE(made->hset("h", "f", "v"));
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(), "Unknown error: timed out waiting for connection: " + c.want_suffix);
  }
}

// A server without a password: no password and an empty one are the same;
// a password is refused in Redis's own words.
TEST(RedisCacheCreation, AnEmptyPasswordIsNone) {
  support::RedisServer server;
  for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto made = RedisCache::new_redis(server.host(), password, std::nullopt, quick_pool());
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(made->hset("h", "f", "v"));
  }
  auto refused = RedisCache::new_redis(server.host(), std::string("s3cret"), std::nullopt, refusal_pool());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Bad password: ERR AUTH <password> called without any password configured"),
            std::string::npos)
      << refused.error().display();
}

TEST(RedisCacheCreation, SelectedDatabaseIsUsed) {
  support::RedisServer server;
  auto made = RedisCache::new_redis(server.host(), std::nullopt, std::uint16_t{2}, quick_pool());
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(made->hset("h", "f", "v"));
  EXPECT_EQ(server.command({"EXISTS", "h"}), ":0");  // database 0 is untouched
}

// The server's port stays reserved after the stop, so that every opening the
// check-out tries is refused.
TEST(RedisCacheOperations, ServerGoneGivesConnectionErrorWithinTimeout) {
  support::RedisServer server;
  auto made = RedisCache::new_redis(server.host(), std::nullopt, std::nullopt, quick_pool());
  ASSERT_TRUE(made) << made.error().display();
  server.stop();
  auto started = std::chrono::steady_clock::now();
  auto r = made->hget<std::string>("h", "f");
  ASSERT_FALSE(r);
  // One check-out time-out (1 s), with room for a busy machine; not a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(r.error().kind(), CacheError::Kind::ConnectionError);
  EXPECT_EQ(r.error().display(),
            "Connection error: timed out waiting for connection: Unable to connect to redis server");
}

// The server goes and something else answers on its port: the check-out finds
// every idle connection dead and opens a new one, which is handed out without
// a check; the command it carries is cut by a reset. Once a connection has
// been handed out, its failure is the client's error (the command may or may
// not have been carried out), not the pool's; the next operation, with the
// server back, gets a working connection.
TEST(RedisCacheOperations, AConnectionCutDuringItsCommandGivesTheClientsError) {
  support::RedisServer server;
  auto made = RedisCache::new_redis(server.host(), std::nullopt, std::nullopt, quick_pool());
  ASSERT_TRUE(made) << made.error().display();
  server.stop();

  // The stand-in reads the start of one command and closes with the rest
  // unread, which makes the kernel reset the connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread stand_in([listener] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;  // bounds a failing test
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    pollfd q{c, POLLIN, 0};
    char start[4];
    if (::poll(&q, 1, 5000) == 1) {
      [[maybe_unused]] auto n = ::recv(c, start, sizeof start, 0);
    }
    ::close(c);
  });
  auto r = made->hget<std::string>("h", "f");
  stand_in.join();
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CacheError::Kind::RedisCacheError);
  EXPECT_EQ(r.error().display(), "Connection reset by peer");

  server.restart();
  auto again = made->hset("h", "f", "v");
  EXPECT_TRUE(again) << again.error().display();
}

// A server that hangs (stopped, connections open): every operation ends
// within its check-out time plus one command's time, however many idle
// connections fail their check on the way.
TEST(RedisCacheOperations, AHungServerCannotStretchAnOperation) {
  support::RedisServer server;
  redis_cache::PoolOptions o;
  o.max_size = 6;
  o.connection_timeout = std::chrono::milliseconds(2000);
  auto cache = redis_cache::RedisCache::new_redis(server.host(), std::nullopt, std::nullopt, o);
  ASSERT_TRUE(cache) << cache.error().display();
  server.freeze();
  const auto start = std::chrono::steady_clock::now();
  auto r = cache->scard("k");
  const auto took = std::chrono::steady_clock::now() - start;
  server.resume();
  EXPECT_FALSE(r);
  // At most one check-out time-out and one command time-out, 4 s (a wait per
  // idle connection would take six, 12 s); what lies between is for a busy
  // machine.
  EXPECT_LT(took, std::chrono::milliseconds(8000));
}

TEST(RedisCacheOperations, ConnectionsClosedByTheServerAreReplacedUnnoticed) {
  support::RedisServer server;
  auto made = RedisCache::new_redis(server.host(), std::nullopt, std::nullopt, quick_pool());
  ASSERT_TRUE(made) << made.error().display();
  server.command({"CLIENT", "KILL", "TYPE", "normal"});
  auto r = made->hset("h", "f", "v");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.command({"HGET", "h", "f"}), "$1");
}

// The kernel's state of this machine's IPv4 TCP socket from 127.0.0.1:`local`
// to `remote` (as /proc/net/tcp numbers them: 8 is CLOSE_WAIT), or nothing
// once it is closed.
std::optional<int> tcp_state(std::uint16_t local, std::uint16_t remote) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (std::stoi(from.substr(from.find(':') + 1), nullptr, 16) == local &&
        std::stoi(to.substr(to.find(':') + 1), nullptr, 16) == remote) {
      return std::stoi(state, nullptr, 16);
    }
  }
  return std::nullopt;
}

// The server closes an idle connection, then resets it (as a program that
// ends with input unread does): the next command the client writes on it is
// refused with EPIPE, which raises SIGPIPE, as hiredis writes with write().
// The server program ignores SIGPIPE, as these tests do: the command's error
// is the outcome, and the process goes on.
TEST(RedisConnectionManager, ACommandOnAConnectionClosedThenResetIsAnErrorNotTheProcesssEnd) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);

  auto manager = redis_cache::RedisConnectionManager::create("redis://127.0.0.1:" + std::to_string(port), std::nullopt,
                                                             std::nullopt, std::chrono::milliseconds(2000));
  ASSERT_TRUE(manager) << manager.error().display();
  auto client = manager->connect();  // sends nothing without a password or a database
  ASSERT_TRUE(client) << client.error();
  sockaddr_in peer{};
  len = sizeof peer;
  const int server = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(server, 0) << std::strerror(errno);
  const std::uint16_t client_port = ntohs(peer.sin_port);

  ::shutdown(server, SHUT_WR);
  constexpr int kCloseWait = 8;
  ASSERT_TRUE(support::eventually([&] { return tcp_state(client_port, port) == kCloseWait; }));
  const linger reset{1, 0};
  ::setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(server);
  ASSERT_TRUE(support::eventually([&] { return !tcp_state(client_port, port); }));

  auto why = manager->is_valid(client->get());
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "Broken pipe");
}

TEST(RedisCacheOperations, ErrorReplyIsRedisCacheError) {
  support::RedisServer server;
  auto made = RedisCache::new_redis(server.host(), std::nullopt, std::nullopt, quick_pool());
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(made->hset("k", "f", "v"));
  auto r = made->sismember("k", "m");  // a hash asked as a set
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CacheError::Kind::RedisCacheError);
  EXPECT_NE(r.error().display().find("WRONGTYPE"), std::string::npos);
}

}  // namespace
