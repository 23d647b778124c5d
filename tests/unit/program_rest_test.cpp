// The REST API of the built program under pressure and concurrency, each
// test on stand-ins of its own (the program's REST port is fixed: ctest entry
// kiv_server_program runs these tests in a network namespace of their own).

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64url.hpp"
#include "running_program.hpp"
#include "support/mongo_fault_proxy.hpp"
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

}  // namespace
}  // namespace kiv_server
