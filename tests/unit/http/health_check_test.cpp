#include "http/health_check.hpp"

#include <gtest/gtest.h>

#include "support/database_fixture.hpp"
#include "support/server_context_builder.hpp"

namespace kiv_server::http {
namespace {

using HealthCheckTest = support::RepositoriesTest;

TEST_F(HealthCheckTest, FollowsTheDatabase) {
  use_quick_pool();
  auto context = support::make_server_context(repos_);
  Response up = health_check(context);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "I'm here and I'm alive, that's enough");
  EXPECT_FALSE(up.headers.get("Content-Type"));
  support::shared_standin().stop();
  Response down = health_check(context);
  support::shared_standin().restart();
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "");
}

}  // namespace
}  // namespace kiv_server::http
