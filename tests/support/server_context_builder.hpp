#pragma once
// The ServerContext of the program's tests (kiv_server_tests: needs kiv_core).
//
// make_server_context builds the context over the given repositories and
// configuration with outside-service clients that point nowhere; the PKI
// clients and the analytics client only when asked for. Its blocking pool is
// the caller's: a test whose code under test runs blocking work off the
// test's thread (a server's peer, a router, a service started on a runtime)
// passes the pool of its support::TestRuntime, which stops and joins it
// before anything that work touches is destroyed. There is no pool shared
// between tests: work that one test left on it could still run while the
// next one sets up. Without a pool the context has none: for code that does
// all its work on the calling thread.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "server_context.hpp"

namespace support {

enum class OptionalClients {
  None,
  PkiAndAnalytics,  // both PKI clients (sharing one CA chain cache) and a started analytics client
};

// A configuration that passes the checks of KivServer::create up to the
// database, which is not there.
inline kiv_server::config::Config server_config() {
  kiv_server::config::Config c;
  c.db_url = "mongodb://127.0.0.1:1";
  c.ryl_relay.http_url = "https://relay.test";
  c.ryl_relay.tcp_url = "relay.test:8080";
  c.morsk.internal_url = "http://morsk.internal";
  c.morsk.external_url = "https://morsk.test";
  return c;
}

// Repositories whose pool points at a database that is not there and opens
// no connection ahead.
inline kiv_server::db::Repositories unreachable_repositories() {
  base::PoolSettings no_connections;
  no_connections.min_idle = 0;
  auto pool = kiv_server::db::create_pool("mongodb://127.0.0.1:1", no_connections);
  EXPECT_TRUE(pool);
  kiv_server::db::Repositories repositories;
  if (pool) repositories.pool = *pool;
  return repositories;
}

inline kiv_server::ServerContext make_server_context(kiv_server::db::Repositories repositories,
                                                     kiv_server::config::Config config,
                                                     std::shared_ptr<boost::asio::thread_pool> blocking_pool,
                                                     OptionalClients optional = OptionalClients::None) {
  using namespace kiv_server;
  if (config.ryl_relay.tcp_url.empty()) config.ryl_relay.tcp_url = "relay.test:8080";
  auto async_varnu = std::make_shared<std::optional<varnu::VarnuClient>>();
  auto sync_varnu = std::make_shared<std::optional<varnu::SyncVarnuClient>>();
  std::optional<analytics::KeenClient> keen;
  if (optional == OptionalClients::PkiAndAnalytics) {
    auto cache = std::make_shared<varnu::CaChainCache>();
    *async_varnu = varnu::VarnuClient::create("https://varnu.test", "vk", cache, blocking_pool);
    *sync_varnu = varnu::SyncVarnuClient::create("https://varnu.test", "vk", cache);
    keen = analytics::KeenClient::with_update_interval(analytics::KeenClient::create(std::nullopt, "p", "k"),
                                                       std::chrono::seconds(15));
    keen->start();
  }
  auto ryl = webrtc::RylClient::create("https://relay.test", std::nullopt);
  auto morsk = morsk::MorskClient::create("http://morsk.internal", "https://morsk.test", "mk", std::nullopt);
  EXPECT_TRUE(ryl && morsk);
  return ServerContext(std::move(config), std::move(async_varnu), std::move(sync_varnu), std::move(*ryl),
                       std::move(*morsk), std::move(keen), webrtc::WebrtcProvider{}, "[]", std::move(repositories),
                       std::move(blocking_pool));
}

inline kiv_server::ServerContext make_server_context(kiv_server::db::Repositories repositories,
                                                     kiv_server::config::Config config = {}) {
  return make_server_context(std::move(repositories), std::move(config), nullptr);
}

}  // namespace support
