// The RPC side keeps routing while REST requests wait on a stalled database:
// the router, its peers and the REST listener share one runtime (as in the
// program), the router's blocking work runs on the program's blocking pool and
// the REST handlers on the HTTP server's own pool. With the database frozen,
// 32 REST requests hang in their handlers while two peers keep calling each
// other through the router; once the database wakes up every request answers.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "db/repositories.hpp"
#include "http/http_server.hpp"
#include "redis_cache/redis_cache.hpp"
#include "support/loopback.hpp"
#include "support/mongo_standin.hpp"
#include "support/peer_echo.hpp"
#include "support/rest_client.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_runtime.hpp"
#include "tevrpc/peer.hpp"
#include "tevrpc/router.hpp"

namespace kiv_server::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRestRequests = 32;
constexpr int kRoundTrips = 50;

struct Peer {
  std::optional<tevrpc::TevRpcPeerHandle> handle;
  std::shared_ptr<support::EchoDispatch> echo = std::make_shared<support::EchoDispatch>();
};

net::awaitable<bool> join(net::any_io_executor ex, std::string url, Peer& out) {
  auto [peer, handle] = tevrpc::TevRpcPeer::create(url, 5s, false);
  peer.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"echo", 0}}), out.echo);
  out.handle.emplace(handle);
  auto run = co_await std::move(peer).run(ex);
  co_return bool(run);
}

// Round trips a -> router -> b -> router -> a; the slowest one, or none when
// one failed.
net::awaitable<std::optional<Clock::duration>> round_trips(Peer& a, Peer& b) {
  auto bound = co_await a.handle->bind_async(b.handle->get_ctx()->tev_id(), 0, 5s);
  if (!bound) co_return std::nullopt;
  Clock::duration slowest{};
  for (int i = 0; i < kRoundTrips; ++i) {
    const std::string args = std::string("\x91") + static_cast<char>(i);
    const auto sent = Clock::now();
    auto answer = co_await a.handle->call_async(*bound, 0, args);
    if (!answer || *answer != args) co_return std::nullopt;
    slowest = std::max(slowest, Clock::now() - sent);
  }
  co_return slowest;
}

// Runs the REST clients' context on a thread of its own; however the test
// ends, the context is stopped and the thread joined before the context goes.
class ClientThread {
 public:
  explicit ClientThread(net::io_context& clients) : clients_(clients), thread_([&clients] { clients.run(); }) {}
  ~ClientThread() {
    clients_.stop();
    thread_.join();
  }
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

 private:
  net::io_context& clients_;
  std::thread thread_;
};

// Waits until the server has `count` requests waiting on the database, at
// most `limit`.
bool blocking_reaches(const HttpServer& server, std::size_t count, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (server.blocking_requests() < count && Clock::now() < end) std::this_thread::sleep_for(5ms);
  return server.blocking_requests() >= count;
}

TEST(RestStall, PeersKeepTheirPaceWhileRestRequestsWaitOnAStalledDatabase) {
  support::MongoStandin database;
  const support::PortReservation router_port;  // held from before the router listens until it is gone
  // Declared before what runs on it: ends after it.
  support::TestRuntime test_runtime({.threads = 4, .blocking_threads = 8});
  auto& runtime = test_runtime.context();

  base::PoolSettings settings;
  settings.max_size = 40;
  settings.min_idle = 2;
  settings.checkout_timeout = 30s;
  auto pool = db::create_pool(database.url(), settings);
  ASSERT_TRUE(pool) << pool.error();
  auto repositories = db::Repositories::create(*pool);
  ASSERT_TRUE(repositories) << repositories.error().display();

  HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  auto server = HttpServer::create(support::make_server_context(*repositories), options);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(runtime.get_executor()));
  const auto port = server->port();

  tevrpc::RouterOptions router_options;
  router_options.cache_pool = test_runtime.pool();
  const auto url = "tcp://127.0.0.1:" + std::to_string(router_port.port());
  auto [router, stop_router] =
      tevrpc::TevRpcRouter::create(1, redis_cache::RedisCache::new_memory(), url, std::nullopt, router_options);
  auto spawned = tevrpc::TevRpcRouter::spawn(std::move(router), runtime.get_executor());
  ASSERT_TRUE(spawned) << spawned.error().display();

  Peer a, b;
  ASSERT_TRUE(net::co_spawn(runtime, join(runtime.get_executor(), url, a), net::use_future).get());
  ASSERT_TRUE(net::co_spawn(runtime, join(runtime.get_executor(), url, b), net::use_future).get());

  // The clients of the REST requests, on a context of their own.
  net::io_context clients;
  std::atomic<int> answered{0}, ok{0};
  std::vector<std::unique_ptr<net::ip::tcp::socket>> sockets;
  std::vector<std::string> answers(kRestRequests);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // Before the stall, the database answers.
  auto first = net::co_spawn(runtime, round_trips(a, b), net::use_future).get();
  ASSERT_TRUE(first);

  database.pause();
  for (int i = 0; i < kRestRequests; ++i) {
    auto& s = sockets.emplace_back(std::make_unique<net::ip::tcp::socket>(clients));
    s->connect({net::ip::make_address("127.0.0.1"), port});
    net::write(*s, net::buffer(request));
    net::async_read(*s, net::dynamic_buffer(answers[i]), [&, i](boost::system::error_code, std::size_t) {
      if (answers[i].rfind("HTTP/1.1 200 OK", 0) == 0) ++ok;
      ++answered;
    });
  }
  ClientThread client_thread(clients);
  ASSERT_TRUE(blocking_reaches(*server, static_cast<std::size_t>(kRestRequests), 10s))
      << server->blocking_requests() << " requests wait";
  EXPECT_EQ(answered, 0);

  const auto started = Clock::now();
  auto slowest = net::co_spawn(runtime, round_trips(a, b), net::use_future).get();
  const auto took = Clock::now() - started;
  ASSERT_TRUE(slowest) << "a round trip failed during the stall";
  // What shows that the peers did not wait on the database is the order: all
  // their round trips are done while every REST request still waits (its
  // check-out waits up to 30 s). The bounds leave room for a busy machine.
  EXPECT_LT(*slowest, 5s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(answered, 0) << "the REST requests did not wait on the database";

  database.resume();
  for (int i = 0; i < 400 && answered < kRestRequests; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answered, kRestRequests);
  EXPECT_EQ(ok, kRestRequests);

  (void)test_runtime.run(a.handle->exit(), 10s);
  (void)test_runtime.run(b.handle->exit(), 10s);
  tevrpc::TevRpcRouter::stop(std::move(stop_router));
  server->stop();
}

// With as many requests hung on a frozen database as the server admits at
// once, the routes that need no database, and the static files, still answer
// at once, and one more database request is refused at once with 503.
TEST(RestStall, RoutesWithoutTheDatabaseAnswerWhileItsRequestsHang) {
  constexpr int kHung = 64;
  constexpr auto kCheckout = 5s;
  support::MongoStandin database;
  // Declared before what runs on it: ends after it.
  support::TestRuntime test_runtime({.threads = 4, .blocking_threads = 2});

  base::PoolSettings settings;
  settings.min_idle = 2;
  settings.checkout_timeout = kCheckout;
  auto pool = db::create_pool(database.url("socketTimeoutMS=5000&connectTimeoutMS=5000&serverSelectionTimeoutMS=5000"),
                              settings);
  ASSERT_TRUE(pool) << pool.error();
  auto repositories = db::Repositories::create(*pool);
  ASSERT_TRUE(repositories) << repositories.error().display();

  const auto root = std::filesystem::temp_directory_path() / ("kiv-stall-web-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "app.js") << "run()";
  HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.web_root = root;
  options.max_blocking_requests = kHung;
  auto server = HttpServer::create(support::make_server_context(*repositories), options);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(test_runtime.executor()));
  const auto port = server->port();

  database.pause();
  net::io_context clients;
  std::atomic<int> answered{0};
  std::vector<std::unique_ptr<net::ip::tcp::socket>> sockets;
  std::vector<std::string> answers(kHung);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < kHung; ++i) {
    auto& s = sockets.emplace_back(std::make_unique<net::ip::tcp::socket>(clients));
    s->connect({net::ip::make_address("127.0.0.1"), port});
    net::write(*s, net::buffer(request));
    net::async_read(*s, net::dynamic_buffer(answers[i]), [&](boost::system::error_code, std::size_t) { ++answered; });
  }
  ClientThread client_thread(clients);
  ASSERT_TRUE(blocking_reaches(*server, static_cast<std::size_t>(kHung), 10s));
  ASSERT_EQ(server->blocking_requests(), static_cast<std::size_t>(kHung));
  EXPECT_EQ(answered, 0);

  const char* quick[] = {"/.well-known/configuration", "/publish/key", "/metrics", "/web/app.js"};
  for (const char* target : quick) {
    SCOPED_TRACE(target);
    const auto sent = Clock::now();
    auto answer = support::rest_get(port, target);
    const auto took = Clock::now() - sent;
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 503"), std::string::npos) << answer;
    EXPECT_LT(took, kCheckout / 2);  // not behind the hung requests
  }
  const auto sent = Clock::now();
  auto health = support::rest_get(port, "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << health;
  EXPECT_LT(Clock::now() - sent, kCheckout);

  // The hung requests end once the database answers again, or at their time-out.
  database.resume();
  const auto ended_by = Clock::now() + 30s;
  while (answered < kHung && Clock::now() < ended_by) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answered, kHung);
  for (const auto& a : answers) EXPECT_EQ(a.rfind("HTTP/1.1 ", 0), 0u) << a;

  server->stop();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kiv_server::http
