#pragma once
// A ServerContext for tests of controllers and services: `config` and the
// given repositories, and outside-service clients that point nowhere.

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "server_context.hpp"

namespace kiv_server::testing {

inline ServerContext make_test_context(db::Repositories repositories, config::Config config = {}) {
  static const auto pool = std::make_shared<boost::asio::thread_pool>(2);
  if (config.ryl_relay.tcp_url.empty()) config.ryl_relay.tcp_url = "relay.test:8080";
  auto ryl = webrtc::RylClient::create("https://relay.test", std::nullopt);
  auto morsk = morsk::MorskClient::create("http://morsk.internal", "https://morsk.test", "mk", std::nullopt);
  return ServerContext(std::move(config), std::make_shared<std::optional<varnu::VarnuClient>>(),
                       std::make_shared<std::optional<varnu::SyncVarnuClient>>(), std::move(*ryl), std::move(*morsk),
                       std::nullopt, webrtc::WebrtcProvider{}, "[]", std::move(repositories), pool);
}

}  // namespace kiv_server::testing
