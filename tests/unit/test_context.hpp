#pragma once
// A ServerContext for tests of controllers and services: `config` and the
// given repositories, and outside-service clients that point nowhere.
//
// Its blocking pool is the caller's: a test whose code under test runs
// blocking work off the test's thread (a server's peer, a router, a service
// started on a runtime) passes the pool of its support::TestRuntime, which
// stops and joins it before anything that work touches is destroyed. There
// is no pool shared between tests: work that one test left on it could still
// run while the next one sets up. Without a pool (the two-argument form) the
// context has none: for code that does all its work on the calling thread.

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "server_context.hpp"

namespace kiv_server::testing {

inline ServerContext make_test_context(db::Repositories repositories, config::Config config,
                                       std::shared_ptr<boost::asio::thread_pool> blocking_pool) {
  if (config.ryl_relay.tcp_url.empty()) config.ryl_relay.tcp_url = "relay.test:8080";
  auto ryl = webrtc::RylClient::create("https://relay.test", std::nullopt);
  auto morsk = morsk::MorskClient::create("http://morsk.internal", "https://morsk.test", "mk", std::nullopt);
  return ServerContext(std::move(config), std::make_shared<std::optional<varnu::VarnuClient>>(),
                       std::make_shared<std::optional<varnu::SyncVarnuClient>>(), std::move(*ryl), std::move(*morsk),
                       std::nullopt, webrtc::WebrtcProvider{}, "[]", std::move(repositories), std::move(blocking_pool));
}

inline ServerContext make_test_context(db::Repositories repositories, config::Config config = {}) {
  return make_test_context(std::move(repositories), std::move(config), nullptr);
}

}  // namespace kiv_server::testing
