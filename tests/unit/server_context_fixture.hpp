#pragma once
// What the program tests build a ServerContext, a KivServer or a router host
// from: a small blocking pool, a configuration that passes the checks of
// KivServer::create up to the database, and a context over it.

#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "server_context.hpp"

namespace kiv_server::fixture {

// One small pool for every test, as the entry makes one for the program.
inline std::shared_ptr<boost::asio::thread_pool> blocking_pool() {
  static const auto pool = std::make_shared<boost::asio::thread_pool>(1);
  return pool;
}

// Builds with the clients the configuration asks for; `with_optionals` adds
// the PKI clients and the analytics client.
inline ServerContext make_context(bool with_optionals) {
  config::Config c;
  c.db_url = "mongodb://127.0.0.1:1";
  c.api_key = "key";
  c.ryl_relay.tcp_url = "relay.test:8080";
  auto async_varnu = std::make_shared<std::optional<varnu::VarnuClient>>();
  auto sync_varnu = std::make_shared<std::optional<varnu::SyncVarnuClient>>();
  std::optional<analytics::KeenClient> keen;
  if (with_optionals) {
    auto cache = std::make_shared<varnu::CaChainCache>();
    *async_varnu = varnu::VarnuClient::create("https://varnu.test", "vk", cache, blocking_pool());
    *sync_varnu = varnu::SyncVarnuClient::create("https://varnu.test", "vk", cache);
    keen = analytics::KeenClient::with_update_interval(analytics::KeenClient::create(std::nullopt, "p", "k"),
                                                       std::chrono::seconds(15));
    keen->start();
  }
  auto ryl = webrtc::RylClient::create("https://relay.test", std::nullopt);
  auto morsk = morsk::MorskClient::create("http://morsk.internal", "https://morsk.test", "mk", std::nullopt);
  base::PoolSettings no_connections;
  no_connections.min_idle = 0;  // no database behind the URL: open nothing ahead
  auto pool = db::create_pool(c.db_url, no_connections);
  EXPECT_TRUE(ryl && morsk && pool);
  db::Repositories repositories;
  repositories.pool = *pool;
  return ServerContext(std::move(c), std::move(async_varnu), std::move(sync_varnu), std::move(*ryl), std::move(*morsk),
                       std::move(keen), webrtc::WebrtcProvider{}, "[]", std::move(repositories), blocking_pool());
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
