#include "server_context.hpp"

#include <condition_variable>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "services.hpp"
#include "fatal_stop.hpp"
#include "router/router.hpp"
#include "server.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server {
namespace {

// One small pool for every test here, as the entry makes one for the program.
std::shared_ptr<boost::asio::thread_pool> blocking_pool() {
  static const auto pool = std::make_shared<boost::asio::thread_pool>(1);
  return pool;
}

ServerContext make_context(bool with_optionals) {
  config::Config c;
  c.db_url = "mongodb://127.0.0.1:1";
  c.api_key = "key";
  c.ryl_relay.tcp_url = "relay.test:8080";
  auto async_varnu = std::make_shared<std::optional<varnu::VarnuClient>>();
  auto sync_varnu = std::make_shared<std::optional<varnu::SyncVarnuClient>>();
  std::optional<analytics::KeenClient> keen;
  if (with_optionals) {
    auto cache = std::make_shared<varnu::CaChainCache>();
    *async_varnu =
        varnu::VarnuClient::create("https://varnu.test", "vk", cache, std::make_shared<boost::asio::thread_pool>(1));
    *sync_varnu = varnu::SyncVarnuClient::create("https://varnu.test", "vk", cache);
    keen = analytics::KeenClient::with_update_interval(analytics::KeenClient::create(std::nullopt, "p", "k"),
                                                       std::chrono::seconds(15));
    keen->start();
  }
  auto ryl = services::ryl::RylClient::create("https://relay.test", std::nullopt);
  auto morsk = morsk::MorskClient::create("http://morsk.internal", "https://morsk.test", "mk", std::nullopt);
  base::PoolSettings no_connections;
  no_connections.min_idle = 0;  // no database behind the URL: open nothing ahead
  auto pool = db::create_pool(c.db_url, no_connections);
  EXPECT_TRUE(ryl && morsk && pool);
  db::Repositories repositories;
  repositories.pool = *pool;
  return ServerContext(std::move(c), std::move(async_varnu), std::move(sync_varnu), std::move(*ryl),
                       std::move(*morsk), std::move(keen), services::webrtc::WebrtcProvider{}, "[]",
                       std::move(repositories), blocking_pool());
}

TEST(ServerContextCopy, SharesStatefulObjectsAndDuplicatesTexts) {
  auto source = std::make_unique<ServerContext>(make_context(true));
  ServerContext copy = source->clone();

  EXPECT_EQ(copy.async_varnu_client, source->async_varnu_client);
  EXPECT_EQ(copy.varnu_client, source->varnu_client);
  ASSERT_TRUE(copy.async_varnu_client->has_value() && copy.varnu_client->has_value());
  EXPECT_EQ((*copy.async_varnu_client)->cache(), (*copy.varnu_client)->cache());
  EXPECT_EQ(copy.ryl_client.http().state(), source->ryl_client.http().state());
  EXPECT_TRUE(copy.morsk_client.shares_state_with(source->morsk_client));
  ASSERT_TRUE(copy.analytics_client);
  EXPECT_TRUE(copy.analytics_client->shares_sender_with(*source->analytics_client));
  EXPECT_EQ(copy.repositories.pool, source->repositories.pool);
  EXPECT_EQ(copy.blocking_pool, source->blocking_pool);
  EXPECT_EQ(copy.config, source->config);
  EXPECT_NE(copy.config.db_url.data(), source->config.db_url.data());

  source.reset();
  EXPECT_EQ(copy.config.db_url, "mongodb://127.0.0.1:1");
  EXPECT_EQ(copy.morsk_client.external_url().buffer(), "https://morsk.test");
  EXPECT_EQ(copy.public_ice_servers_json, "[]");
  EXPECT_EQ(copy.repositories.pool.use_count(), 1);  // the copy keeps the pool alive alone
}

TEST(ServerContextCopy, AbsentMembersStayAbsent) {
  auto source = make_context(false);
  auto copy = source.clone();
  EXPECT_FALSE(copy.async_varnu_client->has_value());
  EXPECT_FALSE(copy.varnu_client->has_value());
  EXPECT_FALSE(copy.analytics_client);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(copy.webrtc_provider));
  EXPECT_FALSE(copy.tev_server);
}

TEST(ServerContextCopy, CopiesTheTevServerIntoANewOneSharingItsState) {
  auto context = make_context(false);
  auto tev = tev::TevServer::create(context, http::HttpBridge{});
  ASSERT_TRUE(tev);
  context.tev_server = std::make_unique<tev::TevServer>(tev->clone());

  auto copy = context.clone();
  ASSERT_TRUE(copy.tev_server);
  EXPECT_NE(copy.tev_server.get(), context.tev_server.get());
  EXPECT_EQ(copy.tev_server->state(), tev->state());
  EXPECT_FALSE(copy.tev_server->context().tev_server);  // one level of nesting only
}

TEST(ServiceCell, NewCellHoldsEmptyServices) {
  ServiceCell cell;
  cell.read([](const Services& s) {
    auto tev = s.tev_service.server();
    ASSERT_FALSE(tev);
    EXPECT_EQ(tev.error().kind(), services::tev::TevServiceError::Kind::NotInitialized);
    EXPECT_FALSE(s.token_service.private_key);
    EXPECT_FALSE(s.token_service.public_key);
    EXPECT_FALSE(s.account_service.context());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.account_service.backend()));
    EXPECT_FALSE(s.event_service.executor);
  });
}

TEST(ServiceCell, ReadersHoldTheLockSideBySide) {
  ServiceCell cell;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  auto reader = [&] {
    cell.read([&](const Services&) {
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 2; });
    });
  };
  std::thread other(reader);
  reader();
  other.join();
  EXPECT_EQ(inside, 2);
}

// Threads of their own (the synchronisation ticks) may still read the cell
// while the process ends: it must outlive the static objects.
void services_cell_check_after_exit() {
  bool filled = service_cell().read([](const Services& s) { return s.event_service.executor.has_value(); });
  std::_Exit(filled ? 0 : 3);
}

TEST(ServiceCellDeathTest, OutlivesTheEndOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the cell does not exist yet
  EXPECT_EXIT(
      {
        std::atexit(services_cell_check_after_exit);  // runs after what is created from here on is destroyed
        static auto* runtime = new boost::asio::io_context;
        service_cell().write([](Services& s) { s.event_service.executor = runtime->get_executor(); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServiceCell, StartStopsAtTheFirstFailingServiceAndLeavesTheRestEmpty) {
  ServiceCell cell;
  auto context = make_context(false);
  auto tev = tev::TevServer::create(context, http::HttpBridge{});
  ASSERT_TRUE(tev);
  boost::asio::io_context runtime;
  auto r = KivServer::start_services(cell, runtime.get_executor(), context, tev->clone());
  ASSERT_FALSE(r);
  // The audit-event service starts; the token keys of this context are missing.
  EXPECT_EQ(r.error().kind(), ServicesError::Kind::TokenServiceError);
  cell.read([](const Services& s) {
    EXPECT_TRUE(s.event_service.executor);
    EXPECT_FALSE(s.tev_service.tev_server);
  });
  cell.write([](Services& s) { s.event_service.stop(); });
}

}  // namespace
}  // namespace kiv_server

namespace kiv_server {
namespace {

config::Config base_config() {
  config::Config c;
  c.db_url = "mongodb://127.0.0.1:1";
  c.ryl_relay.http_url = "https://relay.test";
  c.ryl_relay.tcp_url = "relay.test:8080";
  c.morsk.internal_url = "http://morsk.internal";
  c.morsk.external_url = "https://morsk.test";
  return c;
}

TEST(KivServerCreate, RefusesWithTheTextOfTheFirstMissingPiece) {
  const std::pair<std::string_view, std::function<void(config::Config&)>> kCases[] = {
      {"No morsk url supplied in the configurations", [](config::Config& c) { c.morsk.internal_url.reset(); }},
      {"No external url supplied in the configuration", [](config::Config& c) { c.morsk.external_url.reset(); }},
      {"Unexpected error while parsing morsk server uri: ", [](config::Config& c) { c.morsk.internal_url = "no url"; }},
      {"Unexpected error while parsing ryl server url: ", [](config::Config& c) { c.ryl_relay.http_url = "no url"; }},
  };
  for (const auto& [text, change] : kCases) {
    SCOPED_TRACE(text);
    auto c = base_config();
    change(c);
    auto server = KivServer::create(std::move(c), blocking_pool());
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().rfind(text, 0), 0u) << server.error();
  }
}

TEST(KivServerCreate, DatabaseUrlThatCannotMakeAPoolIsAFatalStop) {
  auto c = base_config();
  c.db_url = "postgres://db";
  try {
    (void)KivServer::create(std::move(c), blocking_pool());
    ADD_FAILURE() << "created";
  } catch (const FatalStop& e) {
    EXPECT_EQ(e.message(), "Cannot start Kiv-Server without a database");
  }
}

TEST(KivServerCreate, RefusedDatabaseUrlNeverShowsItsPassword) {
  const std::string_view kUrls[] = {
      "mongodb://user:s3cr:t@db:27017",    // an unescaped ":" in the password
      "mongodb://user:s3cr%zzt@db:27017",  // a broken escape
      "mongodb://user:s3cr@db:99999",      // a bad port after the credentials
  };
  for (auto url : kUrls) {
    SCOPED_TRACE(url);
    auto c = base_config();
    c.db_url = std::string(url);
    try {
      (void)KivServer::create(std::move(c), blocking_pool());
      ADD_FAILURE() << "created";
    } catch (const FatalStop& e) {
      EXPECT_EQ(e.message(), "Cannot start Kiv-Server without a database");
      EXPECT_EQ(std::string(e.what()).find("s3cr"), std::string::npos) << e.what();
      EXPECT_FALSE(e.cause().empty());
    }
  }
}

TEST(RouterCreate, ClusterModeNeedsRedisThenNats) {
  using router::Router;
  boost::asio::io_context runtime;
  const std::pair<std::string_view, std::function<void(config::Config&)>> kCases[] = {
      {Router::kNoRedis, [](config::Config&) {}},
      {R"(An error occurred during configuration: "Cannot configure router. Nats informations are needed in cluster mode")",
       [](config::Config& c) {
         c.kiv_router.redis_host = "127.0.0.1:6379";
         c.kiv_router.nats_host = "127.0.0.1:4222";
         c.kiv_router.nats_username = "u";
       }},
  };
  for (const auto& [text, change] : kCases) {
    SCOPED_TRACE(text);
    auto c = base_config();
    c.mode = config::StartupMode::Cloud;
    change(c);
    auto r = Router::create(std::move(c), runtime.get_executor(), blocking_pool());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
}

TEST(RouterCreate, OnPremRouterRunsOnce) {
  boost::asio::io_context runtime;
  auto c = base_config();
  c.mode = config::StartupMode::OnPrem;
  auto r = router::Router::create(std::move(c), runtime.get_executor(), blocking_pool());
  ASSERT_TRUE(r);
  auto first = r->run();
  ASSERT_FALSE(first);  // the RPC router is not part of this build yet
  EXPECT_EQ(first.error().rfind("Failed to spawn router: ", 0), 0u);
  auto second = r->run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Funtion run can't be called twice.");
}

}  // namespace
}  // namespace kiv_server
