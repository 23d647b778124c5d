/*
 * Checks which parts of a ServerContext its clone() shares with the source and which it
 * duplicates. Every test builds a context on a TestRuntime's blocking pool, clones it and compares
 * the two member by member: clients, connection pool and blocking pool must be the same objects,
 * texts must be separate copies, and absent members must stay absent.
 */
#include "server_context.hpp"

#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "support/server_context_builder.hpp"
#include "support/test_runtime.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server {
namespace {

TEST(ServerContextCopy, SharesStatefulObjectsAndDuplicatesTexts) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});
  auto source = std::make_unique<ServerContext>(
      support::make_server_context(support::unreachable_repositories(), support::server_config(), runtime.pool(),
                                   support::OptionalClients::PkiAndAnalytics));
  ServerContext copy = source->clone();

  EXPECT_EQ(copy.async_varnu_client, source->async_varnu_client);
  EXPECT_EQ(copy.varnu_client, source->varnu_client);
  // Asserted, not expected, because the next check dereferences both optionals.
  ASSERT_TRUE(copy.async_varnu_client->has_value() && copy.varnu_client->has_value());
  EXPECT_EQ((*copy.async_varnu_client)->cache(), (*copy.varnu_client)->cache());
  EXPECT_EQ(copy.ryl_client.http().state(), source->ryl_client.http().state());
  EXPECT_TRUE(copy.morsk_client.shares_state_with(source->morsk_client));
  ASSERT_TRUE(copy.analytics_client);
  EXPECT_TRUE(copy.analytics_client->shares_sender_with(*source->analytics_client));
  EXPECT_EQ(copy.repositories.pool, source->repositories.pool);
  EXPECT_EQ(copy.blocking_pool, source->blocking_pool);
  EXPECT_EQ(copy.config, source->config);
  // Equal configurations at different addresses: the text was copied, not shared.
  EXPECT_NE(copy.config.db_url.data(), source->config.db_url.data());

  // With the source gone, the checks below read the copy alone; a member that still referred to
  // the source would dangle here.
  source.reset();
  EXPECT_EQ(copy.config.db_url, "mongodb://127.0.0.1:1");
  EXPECT_EQ(copy.morsk_client.external_url().buffer(), "https://morsk.test");
  EXPECT_EQ(copy.public_ice_servers_json, "[]");
  EXPECT_EQ(copy.repositories.pool.use_count(), 1);  // the copy keeps the pool alive alone
}

TEST(ServerContextCopy, AbsentMembersStayAbsent) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});
  auto source =
      support::make_server_context(support::unreachable_repositories(), support::server_config(), runtime.pool());
  auto copy = source.clone();
  // An absent PKI client is an empty optional behind a shared pointer that is still set, so the
  // pointer can be dereferenced; the analytics client is itself the empty member.
  EXPECT_FALSE(copy.async_varnu_client->has_value());
  EXPECT_FALSE(copy.varnu_client->has_value());
  EXPECT_FALSE(copy.analytics_client);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(copy.webrtc_provider));
  EXPECT_FALSE(copy.tev_server);
}

TEST(ServerContextCopy, CopiesTheTevServerIntoANewOneSharingItsState) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});
  auto context =
      support::make_server_context(support::unreachable_repositories(), support::server_config(), runtime.pool());
  // Created while context.tev_server is still empty, so the context inside the server holds no
  // server of its own.
  auto tev = tev::TevServer::create(context, tev::HttpDispatch{});
  ASSERT_TRUE(tev);
  // A clone goes into the context and the original stays here, to compare its state with the
  // copy's at the end.
  context.tev_server = std::make_unique<tev::TevServer>(tev->clone());

  auto copy = context.clone();
  ASSERT_TRUE(copy.tev_server);
  EXPECT_NE(copy.tev_server.get(), context.tev_server.get());
  EXPECT_EQ(copy.tev_server->state(), tev->state());
  EXPECT_FALSE(copy.tev_server->context().tev_server);  // one level of nesting only
}

}  // namespace
}  // namespace kiv_server
