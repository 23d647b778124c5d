// The REST API of the built program under pressure and concurrency, each
// test on stand-ins of its own (the program's REST port is fixed: ctest entry
// kiv_server_program runs these tests in a network namespace of their own).

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64url.hpp"
#include "running_program.hpp"
#include "support/eventually.hpp"
#include "support/mongo_fault_proxy.hpp"
#include "support/process_stats.hpp"
#include "support/rest_client.hpp"
#include "support/service_stubs.hpp"
#include "support/test_csr.hpp"

namespace kiv_server {
namespace {

using namespace program_test;

std::string http_date_now() {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

// The registration of machine `machine_id`, whose key is test key `key`.
std::string machine_body(const std::string& machine_id, int key) {
  nlohmann::json body;
  body["machine_name"] = "desk";
  body["machine_id"] = machine_id;
  body["user_agent"] = "zem/1.0";
  body["csr"] = support::make_csr(machine_id, support::rsa_key(key).key.get());
  return body.dump();
}

// The headers of a request that machine `machine_id` signs with test key `key`.
std::string signed_by(const std::string& machine_id, int key) {
  const auto date = http_date_now();
  const auto signature = base::base64url_encode(support::sign_sha256(support::rsa_key(key).key.get(), "date: " + date));
  return "Date: " + date + "\r\nAuthorization: Signature keyId=" + machine_id + ",signature=" + signature + "\r\n";
}

// A user's credentials end with the user: once an administrator has deleted
// a user, its access token, still valid, and the signature of the machine it
// registered are refused on the routes that act in a user's name.
TEST_F(RunningProgram, ADeletedUsersTokenAndMachinesAreRefused) {
  support::MongoStandin database;
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  support::PkiStub pki;
  publish_keys(morsk, support::jwk_of(support::rsa_key(1).key.get()).json("k1"));
  auto& server = start_program(database, morsk, {"VARNU_URL=" + pki.url(), "VARNU_APIKEY=pki-key"});
  std::string log;
  ASSERT_TRUE(read_until(server, "Http server succesfully started", log, 60s)) << log;
  const std::string api = bearer(kApiKey);

  auto created = rest_send("POST", "/user/", api, R"({"username":"dora"})");
  ASSERT_EQ(status_of(created), 200) << created;
  const std::string dora = rest_body(created);
  const std::string token = bearer(identity_token(dora, 1, "k1"));

  // While the user lives, its token registers a machine and the machine's
  // signature reaches the machine routes.
  auto registered = rest_send("POST", "/machine/", token, machine_body("desk-1", 2));
  ASSERT_EQ(status_of(registered), 200) << registered;
  ASSERT_EQ(status_of(rest_send("GET", "/machine/", signed_by("desk-1", 2))), 200);
  ASSERT_EQ(status_of(rest_send("GET", "/machine/", token)), 200);

  ASSERT_EQ(status_of(rest_send("DELETE", "/user/" + dora, api)), 200);
  EXPECT_EQ(status_of(rest_send("POST", "/machine/", token, machine_body("desk-2", 0))), 401);
  EXPECT_EQ(status_of(rest_send("GET", "/machine/", signed_by("desk-1", 2))), 401);
  EXPECT_EQ(status_of(rest_send("GET", "/machine/desk-1", token)), 401);
  EXPECT_EQ(status_of(rest_send("GET", "/machine/", api)), 400) << "the API key acts for no user";

  ::kill(server.pid(), SIGTERM);
  auto stopped = server.wait(30s);
  log += server.read_all(5s);
  ASSERT_TRUE(stopped) << log;
  EXPECT_EQ(*stopped, 0) << log;
  EXPECT_THAT(log, HasSubstr("User " + dora + " is deleted. Request unauthorized."));
}

// A database that stalls inside every reply, and database routes asked at
// once, 8 (fewer than the database threads) and 40 (twice as many), the 40
// sent over two seconds so that those queued for a thread wait for it for
// different times: each is answered within the one check-out time of its
// database work (15 s) from its arrival, whatever it waited on: the thread,
// a client, or the replies.
TEST_F(RunningProgram, DatabaseRoutesAnswerWithinOneCheckoutTimeWhenEveryReplyStalls) {
  constexpr auto kCheckout = 15s;
  // The answer follows the deadline at once; work with a time of its own
  // for each wait would take up to twice as long.
  constexpr auto kAnswered = kCheckout + 3s;
  support::MongoStandin database;
  support::MongoFaultProxy proxy(database.port());
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  auto& server = start_program(proxy.url(), morsk);
  std::string log;
  ASSERT_TRUE(read_until(server, "Http server succesfully started", log, 60s)) << log;
  for (int i = 0; i < 10'000; ++i) proxy.stall_next("", 20, 120s);

  struct Case {
    int requests;
    std::chrono::milliseconds spread;  // the time between the first and the last request sent
  };
  for (const Case c : {Case{8, 0ms}, Case{40, 2000ms}}) {
    SCOPED_TRACE(c.requests);
    std::vector<std::future<TimedAnswer>> answers;
    for (int i = 0; i < c.requests; ++i) {
      const std::string target = i % 2 == 0 ? "/role/" : "/health";
      answers.push_back(
          std::async(std::launch::async, [target, at = c.spread * i / c.requests, limit = kAnswered + 30s] {
            std::this_thread::sleep_for(at);
            return timed_exchange(get_request(target, bearer(kApiKey)), limit);
          }));
    }
    std::chrono::steady_clock::duration slowest{};
    for (auto& a : answers) {
      auto answer = a.get();
      EXPECT_TRUE(answer.ended) << "no answer";
      EXPECT_LT(answer.took, kAnswered) << answer.text;
      EXPECT_THAT(answer.text,
                  ::testing::AnyOf(::testing::StartsWith("HTTP/1.1 500"), ::testing::StartsWith("HTTP/1.1 503")));
      slowest = std::max(slowest, answer.took);
    }
    std::cout << c.requests << " requests: the slowest answered after "
              << std::chrono::duration<double>(slowest).count() << " s\n";
  }

  ::kill(server.pid(), SIGTERM);
  auto stopped = server.wait(30s);
  log += server.read_all(5s);
  ASSERT_TRUE(stopped) << log;
  EXPECT_EQ(*stopped, 0) << log;
}

// A connection of the flood: from its source it asks once for the metrics,
// keeps the connection open, and notes when the server closes it.
struct FloodConnection {
  explicit FloodConnection(boost::asio::io_context& ioc) : socket(ioc) {}
  boost::asio::ip::tcp::socket socket;
  bool answered = false;
  bool closed = false;
};

boost::asio::awaitable<void> flood_one(FloodConnection& c, std::string source) {
  namespace net = boost::asio;
  constexpr auto kNothrow = net::as_tuple(net::use_awaitable);
  boost::system::error_code ec;
  c.socket.open(net::ip::tcp::v4(), ec);
  if (!ec) c.socket.bind({net::ip::make_address(source), 0}, ec);
  if (!ec) std::tie(ec) = co_await c.socket.async_connect({net::ip::make_address("127.0.0.1"), kRestPort}, kNothrow);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!ec) std::tie(ec, std::ignore) = co_await net::async_write(c.socket, net::buffer(request), kNothrow);
  std::string answer;
  std::size_t head = 0;
  if (!ec)
    std::tie(ec, head) = co_await net::async_read_until(c.socket, net::dynamic_buffer(answer), "\r\n\r\n", kNothrow);
  if (!ec) {
    const auto at = answer.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(answer.substr(at + 16));
    if (answer.size() < head + length) {
      std::tie(ec, std::ignore) = co_await net::async_read(
          c.socket, net::dynamic_buffer(answer), net::transfer_exactly(head + length - answer.size()), kNothrow);
    }
    c.answered = !ec && answer.rfind("HTTP/1.1 200", 0) == 0;
  }
  char byte = 0;
  if (!ec) std::tie(ec, std::ignore) = co_await c.socket.async_read_some(net::buffer(&byte, 1), kNothrow);
  c.closed = true;
}

// Idle connections give way to new clients. Source addresses each open 256
// connections (the per-source cap) that ask once for the metrics and stay
// idle, more in all than the listener may have (the places the program's
// open-file limit leaves its listeners, base::OpenFileShares, as its start
// logs them; the RPC listener holds none): at limits of 4,096 and 1,024.
// Clients from three other addresses are still answered, and the oldest
// connections of all, each within a request (its head read, its body still
// to come) from an address of its own, are never closed to make room: they
// are answered too.
TEST_F(RunningProgram, IdleConnectionsGiveWayToNewClients) {
  constexpr int kPerSource = 256;
  constexpr int kWithinARequest = 8;
  support::raise_descriptor_limit();  // the program started below inherits it
  struct Case {
    std::string_view name;
    std::size_t file_limit;  // of the program
  };
  const Case kCases[] = {{"an open-file limit of 4,096", 4096}, {"an open-file limit of 1,024", 1024}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_files_ = std::pair<std::size_t, std::size_t>{c.file_limit, c.file_limit};
    ASSERT_TRUE(start_on_own_services()) << log_;
    auto& server = *program_;
    const auto cap = connection_places();
    ASSERT_GT(cap, 0u) << log_;
    const int sources = static_cast<int>(cap / kPerSource) + 1;
    if (support::descriptor_limit() < std::size_t(sources * kPerSource + 1024)) {
      GTEST_SKIP() << "the descriptor limit " << support::descriptor_limit() << " is too low for the flood";
    }

    std::vector<std::unique_ptr<support::RawClient>> within;
    for (int i = 0; i < kWithinARequest; ++i) {
      auto& w = *within.emplace_back(std::make_unique<support::RawClient>(kRestPort, "127.0.0.2"));
      ASSERT_TRUE(w.send("GET /metrics HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
      ASSERT_EQ(w.read("\r\n\r\n", 10s), "HTTP/1.1 100 Continue\r\n\r\n");
    }

    boost::asio::io_context flood_context;
    std::deque<FloodConnection> flood;
    for (int s = 0; s < sources; ++s) {
      for (int i = 0; i < kPerSource; ++i) {
        auto& f = flood.emplace_back(flood_context);
        boost::asio::co_spawn(flood_context, flood_one(f, "127.0.0." + std::to_string(3 + s)), boost::asio::detached);
      }
    }
    std::thread flood_thread([&] { flood_context.run(); });
    auto count = [&](bool FloodConnection::*what) {
      return boost::asio::post(flood_context, boost::asio::use_future([&] {
                                 return std::count_if(flood.begin(), flood.end(),
                                                      [&](const auto& f) { return f.*what; });
                               }))
          .get();
    };
    auto settled = [&] {
      return boost::asio::post(flood_context, boost::asio::use_future([&] {
                                 return std::all_of(flood.begin(), flood.end(),
                                                    [](const auto& f) { return f.answered || f.closed; });
                               }))
          .get();
    };
    // Each is answered, or closed for room (an idle one: it may be new, its
    // request sent but not yet read, when the flood comes faster than it is
    // read); none is left hanging.
    EXPECT_TRUE(support::eventually(settled, 120s));

    for (const char* source : {"127.0.1.1", "127.0.1.2", "127.0.1.3"}) {
      SCOPED_TRACE(source);
      auto health = timed_exchange(get_request("/health"), 30s, source);
      EXPECT_EQ(health.text.rfind("HTTP/1.1 200", 0), 0u) << health.text;
      std::cout << c.name << ": GET /health from " << source << " answered after "
                << std::chrono::duration<double>(health.took).count() << " s\n";
    }
    for (auto& w : within) {
      ASSERT_TRUE(w->send("body"));
      EXPECT_EQ(w->read("\r\n\r\n", 10s).rfind("HTTP/1.1 200", 0), 0u);
    }
    // Those past the cap, and at least one more for the first client from another address.
    const auto made_room = static_cast<long>(sources * kPerSource + kWithinARequest - cap + 1);
    EXPECT_TRUE(support::eventually([&] { return count(&FloodConnection::closed) >= made_room; }))
        << count(&FloodConnection::closed) << " idle connections closed for room, not " << made_room;

    ::kill(server.pid(), SIGTERM);
    auto stopped = server.wait(30s);
    log_ += server.read_all(5s);
    boost::asio::post(flood_context, [&] {
      for (auto& f : flood) {
        boost::system::error_code ignored;
        f.socket.close(ignored);
      }
    });
    flood_thread.join();
    ASSERT_TRUE(stopped) << log_;
    EXPECT_EQ(*stopped, 0) << log_;
  }
}

// A user creation whose write to the database gets no answer in time (the
// reply comes after the socket's time-out, once the user is stored) is
// answered 500, its outcome unknown: never 400, which would tell the client
// that nothing was stored.
TEST_F(RunningProgram, AUserCreationWhoseStoreIsNotConfirmedIsNotAnsweredAsRefused) {
  support::MongoStandin database;
  support::MongoFaultProxy proxy(database.port());
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  auto& server = start_program(proxy.url("socketTimeoutMS=2000"), morsk);
  ASSERT_TRUE(read_until(server, "Http server succesfully started", log_, 60s)) << log_;
  morsk.program("POST", "/user", {.body = R"({"user_id":"late"})"});
  // Only the insert carries the user's name (the check before it asks for the username).
  proxy.stall_next("Late Writer", 20, 4s);
  const std::string body = R"({"username":"late","name":"Late Writer"})";
  const auto created = rest_send("POST", "/user/", bearer(kApiKey), body);
  EXPECT_EQ(status_of(created), 500) << created;
  EXPECT_EQ(proxy.faults_done(), 1);
  // The write was applied: the user is there.
  EXPECT_TRUE(support::eventually([&] {
    return rest_send("GET", "/user/?username=late", bearer(kApiKey)).find(R"("username":"late")") != std::string::npos;
  }));
}

// A connection whose request is under way never gives way to a newcomer: at
// an open-file limit of 200 (the listeners' places: their least, 32), one
// address holds them all with user creations that wait on the identity
// service; clients of other addresses are closed at once, unanswered, and
// every creation is answered 200 once the identity service answers.
TEST_F(RunningProgram, RequestsUnderWayAreNotCutToAdmitANewcomer) {
  open_files_ = std::pair<std::size_t, std::size_t>{200, 200};
  ASSERT_TRUE(start_on_own_services()) << log_;
  const auto cap = static_cast<int>(connection_places());
  ASSERT_GT(cap, 0) << log_;
  morsk_->program("POST", "/user", {.body = R"({"user_id":"x"})", .held = true});
  std::vector<std::future<TimedAnswer>> creations;
  for (int i = 0; i < cap; ++i) {
    const auto body = R"({"username":"held)" + std::to_string(i) + R"("})";
    creations.push_back(std::async(std::launch::async, [body] {
      return timed_exchange("POST /user/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + bearer(kApiKey) +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                            60s, "127.0.0.2");
    }));
  }
  ASSERT_TRUE(support::eventually([&] { return morsk_->count("POST", "/user") == cap; }));
  for (int i = 0; i < 5; ++i) {
    auto newcomer = timed_exchange(get_request("/health"), 10s, "127.0.0." + std::to_string(3 + i));
    EXPECT_TRUE(newcomer.ended);
    EXPECT_EQ(newcomer.text, "");
  }
  morsk_->release();
  for (auto& c : creations) {
    auto answer = c.get();
    EXPECT_EQ(answer.text.rfind("HTTP/1.1 200", 0), 0u) << answer.text;
  }
}

// A head with a folded line (obs-fold) is answered 400 and its connection
// closed: a Transfer-Encoding whose value comes on the next line is not read
// as chunked, and the request sent behind it is never answered.
TEST_F(RunningProgram, AFoldedHeadIsRefusedWithWhatFollowsIt) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  const std::string smuggled = get_request("/health");
  const std::string kHeads[] = {
      "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
      "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: x\r\n\tchunked\r\n\r\n0\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n"};
  for (const auto& head : kHeads) {
    SCOPED_TRACE(head);
    auto answer = timed_exchange(head + smuggled, 10s);
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.text.rfind("HTTP/1.1 400", 0), 0u) << answer.text;
    EXPECT_EQ(answer.text.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer.text;
  }
}

// An orderly stop answers what it started: ten user creations that wait on
// the identity service when the stop comes all get their answers, and the
// program then ends with status 0.
TEST_F(RunningProgram, AStopAnswersTheRequestsInProgress) {
  constexpr int kCreations = 10;
  ASSERT_TRUE(start_on_own_services()) << log_;
  auto& server = *program_;
  morsk_->program("POST", "/user", {.body = R"({"user_id":"x"})", .held = true});
  std::vector<std::future<TimedAnswer>> answers;
  for (int i = 0; i < kCreations; ++i) {
    const auto body = R"({"username":"u)" + std::to_string(i) + R"("})";
    answers.push_back(std::async(std::launch::async, [body] {
      return timed_exchange("POST /user/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(kApiKey) +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                            60s);
    }));
  }
  ASSERT_TRUE(support::eventually([&] { return morsk_->count("POST", "/user") == kCreations; }));

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  ASSERT_TRUE(read_until(server, "Terminating http server ...", log_, 10s)) << log_;
  morsk_->release();
  for (auto& a : answers) {
    auto answer = a.get();
    EXPECT_EQ(answer.text.rfind("HTTP/1.1 200", 0), 0u) << answer.text;
    EXPECT_NE(answer.text.find("Connection: close\r\n"), std::string::npos) << answer.text;
  }
  auto stopped = server.wait(30s);
  std::cout << "ended " << std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count()
            << " s after the signal\n";
  log_ += server.read_all(5s);
  ASSERT_TRUE(stopped) << log_;
  EXPECT_EQ(*stopped, 0) << log_;
  EXPECT_TRUE(rest_get(kRestPort, "/health").empty()) << "still listening after the stop";
}

}  // namespace
}  // namespace kiv_server
