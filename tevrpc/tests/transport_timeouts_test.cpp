/*
 * Checks the wording of durations and time-out errors, then the deadline wrapper itself.
 * Coroutines that sleep and then yield a chosen result take the place of real work, so success,
 * failure and expiry can each be produced on demand. The last test puts the same wrapper around
 * real connection attempts to a listener that never accepts, and checks both the error and the
 * time taken.
 */
#include "tevrpc/transport/timeouts.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "tevrpc/transport/transport.hpp"
#include <gtest/gtest.h>

#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using tevrpc::TevRpcError;
using tevrpc::TevRpcResult;

TEST(Timeouts, ShortDurationForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // Each value is shown in the largest unit of which it holds at least one, without trailing
  // zeros: 1001ms gives 1.001s and 1500ms gives 1.5s, while 500ms is under a second and stays in
  // ms.
  const Case cases[] = {{30s, "30s"},      {1500ms, "1.5s"},  {1001ms, "1.001s"}, {500ms, "500ms"},
                        {2500us, "2.5ms"}, {7us, "7µs"},      {1500ns, "1.5µs"},  {7ns, "7ns"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tevrpc::transport::format_duration_short(c.d), c.want);
  }
  EXPECT_EQ(tevrpc::transport::connect_timeout_error(30s).display(),
            "Protocol error: Connection attempt timed out after 30s");
  EXPECT_EQ(tevrpc::transport::admission_timeout_error().display(), "Protocol error: handshake timed out after 10");
  EXPECT_EQ(tevrpc::transport::client_ws_handshake_timeout_error().display(),
            "Protocol error: Tls handshake timed out after 10 sec");
  EXPECT_EQ(tevrpc::transport::reply_timeout_error().display(), "Internal error: timed out");
}

// `r` is taken by value, so it lives in the coroutine while the timer is pending.
net::awaitable<TevRpcResult<int>> timeouts_after(std::chrono::milliseconds d, TevRpcResult<int> r) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
  co_return r;
}

TEST(Timeouts, WrapperPassesResultsAndErrorsOrGivesItsExpiryError) {
  net::io_context ioc;
  auto expiry = TevRpcError::internal("timed out");
  auto in_time = transport_test::run(ioc, tevrpc::transport::with_deadline(timeouts_after(1ms, 7), 5s, expiry));
  ASSERT_TRUE(in_time && in_time->has_value());
  EXPECT_EQ(**in_time, 7);

  auto failed = transport_test::run(
      ioc, tevrpc::transport::with_deadline(timeouts_after(1ms, base::Unexpected(TevRpcError::cancel())), 5s, expiry));
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error(), TevRpcError::cancel());

  // The work needs 5s against a 10ms deadline. Both fit in the default 10s limit of `run`, so a
  // deadline that did not fire would show up as the value 7, not as TimedOut.
  auto late = transport_test::run(ioc, tevrpc::transport::with_deadline(timeouts_after(5s, 7), 10ms, expiry));
  ASSERT_TRUE(late && !late->has_value());
  EXPECT_EQ(late->error(), expiry);
}

}  // namespace

namespace {

// The caller's deadline ends a connection attempt that the server never
// completes (its accept queue is full, so the handshake of TCP never ends).
TEST(Timeouts, DeadlineEndsAConnectionAttemptThatNeverCompletes) {
  net::io_context ioc;
  net::ip::tcp::acceptor full(ioc);
  net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  full.open(ep.protocol());
  full.bind(ep);
  full.listen(0);
  ep = full.local_endpoint();
  // Nothing accepts these connections, so they take up the queue. The sockets must live until the
  // test ends, because destroying one closes it.
  std::vector<std::unique_ptr<net::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<net::ip::tcp::socket>(ioc));
    fillers.back()->async_connect(ep, [](boost::system::error_code) {});
  }
  ioc.poll();
  for (std::string_view scheme : {"tcp", "ws"}) {
    SCOPED_TRACE(scheme);
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(fmt::format("{}://127.0.0.1:{}/", scheme, ep.port()));
    ASSERT_TRUE(uri.has_value());
    auto expiry = tevrpc::transport::connect_timeout_error(200ms);
    auto started = std::chrono::steady_clock::now();
    auto r = transport_test::run(
        ioc, tevrpc::transport::with_deadline(tevrpc::transport::TevRpcTransport::connect(*uri), 200ms, expiry), 30s);
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error(), expiry);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the deadline, not the system's connect time-out
  }
}

}  // namespace
