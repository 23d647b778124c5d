/*
 * Pins how a TevService that was only default-constructed answers, and the two texts of each error
 * kind. Lookups on such a service come back empty, every way of ending a session reports a missing
 * session, and resolving a name reports the missing set-up instead. The error test needs no
 * service at all.
 */
#include "services/tev_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/async_harness.hpp"

namespace kiv_server::services {
namespace {

using namespace std::chrono_literals;
using Kind = TevServiceError::Kind;

const model::Uuid kSessionId = *model::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");

TEST(TevServiceNotInitialized, FindsNothingAndRefusesEveryOperation) {
  const TevService service;
  EXPECT_FALSE(service.find_session_by_id(kSessionId));
  EXPECT_FALSE(service.find_session(0x00112233));
  // No target gets special treatment: each one goes through the RPC, HTTP and asynchronous ways of
  // terminating, and all three must give the same error kind.
  for (auto target : {TerminateTarget::NoPeer, TerminateTarget::Client, TerminateTarget::Server,
                      TerminateTarget::Both}) {
    SCOPED_TRACE(static_cast<int>(target));
    auto by_rpc = service.terminate_session_sync(kSessionId, target);
    ASSERT_FALSE(by_rpc);
    EXPECT_EQ(by_rpc.error().kind(), Kind::SessionNotFound);
    auto by_http = service.terminate_session_by_http_sync(kSessionId, target);
    ASSERT_FALSE(by_http);
    EXPECT_EQ(by_http.error().kind(), Kind::SessionNotFound);
    boost::asio::io_context ioc;
    auto task = service.terminate_session(kSessionId, target);
    // The task does nothing until the io_context runs it, so the harness drives it here, for at
    // most five seconds.
    auto async = support::run_bounded(ioc, std::move(task), 5s);
    ASSERT_FALSE(async);
    EXPECT_EQ(async.error().kind(), Kind::SessionNotFound);
  }
  auto resolved = service.resolve_sync("kiv-1", 5s);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), Kind::NotInitialized);
}

TEST(TevServiceError, DebugAndDisplayTexts) {
  // Wraps an RPC failure so that the table below can show the nesting: the debug text keeps both
  // outer names around NotFound, while the display text puts a sentence before it.
  auto rpc = TevServiceError::rpc(tevrpc::TevRpcError::tevrpc_failure(tevrpc::TevRpcErrorCode::NotFound));
  struct Case {
    TevServiceError error;
    std::string debug;
    std::string display;
  };
  const Case cases[] = {
      {TevServiceError::not_initialized(), "NotInitialized", "Tev service is not initialized"},
      {TevServiceError::session_not_found(), "SessionNotFound", "Session not found"},
      {rpc, "TevRpcError(TevRpcFailure(NotFound))", "TevRpc error occurred Flag failure: NotFound"},
      {TevServiceError::operation_failed(), "OperationFailed", "Operation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

}  // namespace
}  // namespace kiv_server::services
