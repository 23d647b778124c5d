#include "router/router.hpp"

#include <functional>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "unit/server_context_fixture.hpp"

namespace kiv_server::router {
namespace {

using fixture::base_config;
using fixture::blocking_pool;

TEST(RouterCreate, ClusterModeNeedsRedisThenNats) {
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
  auto r = Router::create(std::move(c), runtime.get_executor(), blocking_pool());
  ASSERT_TRUE(r);
  auto first = r->run();
  ASSERT_FALSE(first);  // the RPC router is not part of this build yet
  EXPECT_EQ(first.error().rfind("Failed to spawn router: ", 0), 0u);
  auto second = r->run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Funtion run can't be called twice.");
}

}  // namespace
}  // namespace kiv_server::router
