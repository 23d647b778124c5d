#include "server.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/fatal_stop.hpp"
#include "services/service_cell.hpp"
#include "support/database_fixture.hpp"
#include "support/server_context_builder.hpp"
#include "support/service_stubs.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server {
namespace {

TEST(KivServerCreate, RefusesWithTheTextOfTheFirstMissingPiece) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});  // nothing starts on it
  // Each case pairs the start of the expected error with the one change that provokes it in an
  // otherwise accepted configuration.
  const std::pair<std::string_view, std::function<void(config::Config&)>> kCases[] = {
      {"No morsk url supplied in the configurations", [](config::Config& c) { c.morsk.internal_url.reset(); }},
      {"No external url supplied in the configuration", [](config::Config& c) { c.morsk.external_url.reset(); }},
      {"Unexpected error while parsing morsk server uri: ", [](config::Config& c) { c.morsk.internal_url = "no url"; }},
      {"Unexpected error while parsing ryl server url: ", [](config::Config& c) { c.ryl_relay.http_url = "no url"; }},
      // The identity service's settings are checked first.
      {"No morsk url supplied in the configurations",
       [](config::Config& c) {
         // Both settings are broken at once; the expected text names the missing morsk URL, which
         // fixes the order of the two checks.
         c.ryl_relay.http_url = "no url";
         c.morsk.internal_url.reset();
       }},
      {"kiv_router external url can't be parsed: ",
       [](config::Config& c) {
         // The router's URL is looked at in on-prem mode only, so the mode has to change along
         // with it.
         c.mode = config::StartupMode::OnPrem;
         c.kiv_router.external_url = "no url";
       }},
      {"Morsk authentication key not supplied in the configurations",
       [](config::Config& c) {
         c.mode = config::StartupMode::OnPrem;
         // A router URL that parses gets past the check of the case above, so that the missing key
         // is what stops the start.
         c.kiv_router.external_url = "ws://router.test:4491";
       }},
  };
  for (const auto& [text, change] : kCases) {
    SCOPED_TRACE(text);
    // A fresh configuration for each case, so that changes don't add up.
    auto c = support::server_config();
    change(c);
    auto server = KivServer::create(std::move(c), runtime.pool(), {});
    ASSERT_FALSE(server);
    // rfind with position 0 matches at the start only: it is a prefix test, as the parse errors go
    // on with a detail after the colon.
    EXPECT_EQ(server.error().rfind(text, 0), 0u) << server.error();
  }
}

TEST(KivServerCreate, OnPremRegistersTheWebClientAndCloudContactsNobody) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});  // nothing starts on it
  support::MorskStub morsk;
  // The empty client list makes the on-prem start go on to register its client with the POST
  // below.
  morsk.program("GET", "/client", {.body = "[]"});
  morsk.program("POST", "/client", {.body = R"({"client":{"client_id":"c-1"}})"});
  for (auto mode : {config::StartupMode::Cloud, config::StartupMode::OnPrem}) {
    SCOPED_TRACE(mode == config::StartupMode::OnPrem ? "onprem" : "cloud");
    auto c = support::server_config();
    c.mode = mode;
    c.morsk.internal_url = morsk.url("");
    c.morsk.authentication_key = "mk";
    // Cloud never looks at the router's URL.
    c.kiv_router.external_url = mode == config::StartupMode::OnPrem ? "ws://router.test:4491" : "no url";
    // A database URL that can't be used would throw a FatalStop, which nothing in this loop
    // catches.
    c.db_url = support::shared_standin().url();
    // Later steps may fail in this test (outside services it does not run).
    (void)KivServer::create(std::move(c), runtime.pool(), {});
    // Cloud runs first, so both counts must still be 0 after it; the on-prem pass then brings each
    // to 1. In the opposite order the cloud check could see the calls of the on-prem pass.
    const int expected = mode == config::StartupMode::OnPrem ? 1 : 0;
    EXPECT_EQ(morsk.count("GET", "/client"), expected);
    EXPECT_EQ(morsk.count("POST", "/client"), expected);
  }
  auto refused = support::server_config();
  refused.mode = config::StartupMode::OnPrem;
  refused.morsk.internal_url = morsk.url("");
  refused.morsk.authentication_key = "mk";
  refused.kiv_router.external_url = "ws://router.test:4491";
  // Replaces the empty list programmed above: now the listing itself fails, and create() must hand
  // back the status code with its reason phrase.
  morsk.program("GET", "/client", {.status = 500});
  auto server = KivServer::create(std::move(refused), runtime.pool(), {});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "Unexpected error code while fetching morsk clients: 500 Internal Server Error");
}

TEST(KivServerCreate, DatabaseUrlThatCannotMakeAPoolIsAFatalStop) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});  // nothing starts on it
  auto c = support::server_config();
  // The scheme is not one of MongoDB's, so no pool can be made from the URL and no server has to
  // be contacted.
  c.db_url = "postgres://db";
  try {
    (void)KivServer::create(std::move(c), runtime.pool(), {});
    // Reached only if create() returns, with a server or with an error value; both are wrong here,
    // since this failure must be thrown.
    ADD_FAILURE() << "created";
  } catch (const config::FatalStop& e) {
    EXPECT_EQ(e.message(), "Cannot start Kiv-Server without a database");
  }
}

TEST(KivServerCreate, RefusedDatabaseUrlNeverShowsItsPassword) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});  // nothing starts on it
  const std::string_view kUrls[] = {
      "mongodb://user:s3cr:t@db:27017",    // an unescaped ":" in the password
      "mongodb://user:s3cr%zzt@db:27017",  // a broken escape
      "mongodb://user:s3cr@db:99999",      // a bad port after the credentials
  };
  // Each URL breaks the parser at another place, and an error text that quotes its input could
  // leak the credentials at any of them.
  for (auto url : kUrls) {
    SCOPED_TRACE(url);
    auto c = support::server_config();
    c.db_url = std::string(url);
    try {
      (void)KivServer::create(std::move(c), runtime.pool(), {});
      ADD_FAILURE() << "created";
    } catch (const config::FatalStop& e) {
      EXPECT_EQ(e.message(), "Cannot start Kiv-Server without a database");
      // Searches for the fragment that all three passwords have in common, so that a partly quoted
      // password is found too.
      EXPECT_EQ(std::string(e.what()).find("s3cr"), std::string::npos) << e.what();
      // The reason must still be given: dropping the cause altogether would also pass the search
      // above.
      EXPECT_FALSE(e.cause().empty());
    }
  }
}

// A database that accepts connections and never answers: start-up gives up
// after the pool's check-out time-out.
TEST(KivServerCreate, HungDatabaseIsAFatalStopWithinTheCheckoutTimeout) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});  // nothing starts on it
  support::MongoStandin hung;
  // Paused before create() runs, so that even the first exchange with the database gets no answer.
  hung.pause();
  auto c = support::server_config();
  c.db_url = hung.url();
  base::PoolSettings database;
  // One second, against the limit of five checked at the end: enough slack for a slow machine, yet
  // far below the driver's 30 seconds.
  database.checkout_timeout = std::chrono::milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)KivServer::create(std::move(c), runtime.pool(), {}, {}, database);
    ADD_FAILURE() << "created";
  } catch (const config::FatalStop& e) {
    EXPECT_EQ(e.message(), "Cannot start Kiv-Server without a database");
    // Compares the start only, since the text may go on with details from the driver.
    EXPECT_EQ(e.cause().rfind("couldn't create the connection pool: timed out waiting for connection", 0), 0u)
        << e.cause();
  }
  // The check-out time-out, not the driver's own server selection (30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}

TEST(ServiceCell, StartStopsAtTheFirstFailingServiceAndLeavesTheRestEmpty) {
  services::ServiceCell cell;
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});  // never run: the services only start
  auto context =
      support::make_server_context(support::unreachable_repositories(), support::server_config(), runtime.pool());
  auto tev = tev::TevServer::create(context, tev::HttpDispatch{});
  ASSERT_TRUE(tev);
  // Passes a clone, as the tests' own server stays in `tev`. The services are written to the cell
  // one after the other, and the first error ends the start.
  auto r = KivServer::start_services(cell, runtime.executor(), context, tev->clone());
  ASSERT_FALSE(r);
  // The audit-event service starts; the token keys of this context are missing.
  EXPECT_EQ(r.error().kind(), ServicesError::Kind::TokenServiceError);
  EXPECT_EQ(r.error().debug(), "TokenServiceError(PublicKeyIsMissing)");
  // The event service was started before the failure and keeps its executor; the TEV service comes
  // after the failing one and was never filled in.
  cell.read([](const services::Services& s) {
    EXPECT_TRUE(s.event_service.executor);
    EXPECT_FALSE(s.tev_service.tev_server);
  });
  // A failed start doesn't undo the services already running, so the test has to stop this one
  // itself.
  cell.write([](services::Services& s) { s.event_service.stop(); });
}

}  // namespace
}  // namespace kiv_server
