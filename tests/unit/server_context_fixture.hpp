#pragma once
// What the program tests build a ServerContext, a KivServer or a router host
// from: a configuration that passes the checks of KivServer::create up to the
// database, and a context over it. The blocking pool is the test's own (its
// support::TestRuntime's): no pool is shared between tests, so that work one
// test left on it never runs while the next one sets up.

#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "server_context.hpp"

namespace kiv_server::fixture {

// Builds with the clients the configuration asks for; `with_optionals` adds
// the PKI clients and the analytics client. Blocking work runs on `pool`.
inline ServerContext make_context(bool with_optionals, std::shared_ptr<boost::asio::thread_pool> pool) {
  config::Config c;
  c.db_url = "mongodb://127.0.0.1:1";
  c.api_key = "key";
  c.ryl_relay.tcp_url = "relay.test:8080";
  auto async_varnu = std::make_shared<std::optional<varnu::VarnuClient>>();
  auto sync_varnu = std::make_shared<std::optional<varnu::SyncVarnuClient>>();
  std::optional<analytics::KeenClient> keen;
  if (with_optionals) {
    auto cache = std::make_shared<varnu::CaChainCache>();
    *async_varnu = varnu::VarnuClient::create("https://varnu.test", "vk", cache, pool);
    *sync_varnu = varnu::SyncVarnuClient::create("https://varnu.test", "vk", cache);
    keen = analytics::KeenClient::with_update_interval(analytics::KeenClient::create(std::nullopt, "p", "k"),
                                                       std::chrono::seconds(15));
    keen->start();
  }
  auto ryl = webrtc::RylClient::create("https://relay.test", std::nullopt);
  auto morsk = morsk::MorskClient::create("http://morsk.internal", "https://morsk.test", "mk", std::nullopt);
  base::PoolSettings no_connections;
  no_connections.min_idle = 0;  // no database behind the URL: open nothing ahead
  auto db_pool = db::create_pool(c.db_url, no_connections);
  EXPECT_TRUE(ryl && morsk && db_pool);
  db::Repositories repositories;
  repositories.pool = *db_pool;
  return ServerContext(std::move(c), std::move(async_varnu), std::move(sync_varnu), std::move(*ryl), std::move(*morsk),
                       std::move(keen), webrtc::WebrtcProvider{}, "[]", std::move(repositories), std::move(pool));
}

inline config::Config base_config() {
  config::Config c;
  c.db_url = "mongodb://127.0.0.1:1";
  c.ryl_relay.http_url = "https://relay.test";
  c.ryl_relay.tcp_url = "relay.test:8080";
  c.morsk.internal_url = "http://morsk.internal";
  c.morsk.external_url = "https://morsk.test";
  return c;
}

}  // namespace kiv_server::fixture
