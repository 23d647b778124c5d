#include "tevrpc/transport/listener.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using tevrpc::transport::TevRpcListenerBuilder;
using tevrpc::transport::TevRpcTransport;
using transport_test::run;

using transport_test::kUpgrade;

// Reads `count` server pings over an upgraded connection, answering each
// with a pong when `answer`; returns the arrival time of each.
net::awaitable<std::vector<Clock::time_point>> read_pings(tcp::socket& s, int count, bool answer) {
  std::vector<Clock::time_point> at;
  for (int i = 0; i < count; ++i) {
    unsigned char frame[2];
    co_await net::async_read(s, net::buffer(frame), net::use_awaitable);
    at.push_back(Clock::now());
    EXPECT_EQ(frame[0], 0x89);  // FIN + ping
    EXPECT_EQ(frame[1], 0x00);  // no payload
    if (answer) {
      const unsigned char pong[] = {0x8A, 0x80, 1, 2, 3, 4};  // FIN + pong, masked, empty
      co_await net::async_write(s, net::buffer(pong), net::use_awaitable);
    }
  }
  co_return at;
}

// Upgrades `s` to a WebSocket, then read_pings().
net::awaitable<std::vector<Clock::time_point>> ping_client(tcp::socket& s, int count, bool answer) {
  co_await net::async_write(s, net::buffer(kUpgrade), net::use_awaitable);
  std::string head;
  co_await net::async_read_until(s, net::dynamic_buffer(head), "\r\n\r\n", net::use_awaitable);
  EXPECT_NE(head.find("101"), std::string::npos);
  auto reading = read_pings(s, count, answer);
  co_return co_await std::move(reading);
}

struct KeepAliveFixture {
  net::io_context ioc;
  tcp::socket client{ioc};
  std::optional<TevRpcTransport> server;
  tevrpc::transport::MessageStreamPtr stream;
  Clock::time_point first_poll;

  explicit KeepAliveFixture(std::chrono::milliseconds base, int pings, bool answer,
                            std::vector<Clock::time_point>& at) {
    auto b = TevRpcListenerBuilder::from_uri("ws://127.0.0.1:0");
    b->executor = ioc.get_executor();
    b->timeouts.keep_alive_base = base;
    auto l = std::move(*b).build();
    client.connect(l->local_endpoint());
    auto incoming = std::move(*l).incoming();
    std::optional<std::vector<Clock::time_point>> got;
    transport_test::spawn_into(ioc, ping_client(client, pings, answer), got);
    auto pending = run(ioc, incoming.next());
    auto t = run(ioc, std::move(pending->value().value()).wait());
    server.emplace(std::move(t->value()));
    stream = server->message_stream();
    first_poll = Clock::now();
    std::optional<tevrpc::TevRpcResult<std::optional<tevrpc::TevRpcMessage>>> never;
    transport_test::spawn_into(ioc, stream->next(), never);  // the first poll starts the schedule
    EXPECT_TRUE(transport_test::run_until(ioc, [&] { return got.has_value(); }));
    if (got) at = *got;
  }
};

TEST(WebSocketKeepAlive, UnansweredPingsDoubleTheIntervalAndWarnFromTheThird) {
  transport_test::LogCapture logs;
  std::vector<Clock::time_point> at;
  const auto base = std::chrono::milliseconds(20);
  KeepAliveFixture f(base, 4, false, at);
  ASSERT_EQ(at.size(), 4u);
  // Timers never fire early: the n-th ping is sent base * 2^n after the one
  // before it, so none arrives before the sum of the intervals up to it. (A
  // gap between two arrivals may be shorter: the client can take a ping late
  // on a busy machine and the next one on time.)
  auto interval = base;
  auto sum = std::chrono::milliseconds(0);
  for (std::size_t n = 0; n < at.size(); ++n, interval *= 2) {
    SCOPED_TRACE(n);
    sum += interval;
    EXPECT_GE(at[n] - f.first_poll, sum);
  }
  auto warnings = logs.lines_with("tevrpc::transport::async::websocket warning WS_PING sent");
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.front().find("WS_PING sent 3 times and no response received."), std::string::npos)
      << warnings.front();
}

TEST(WebSocketKeepAlive, PongsKeepTheBaseIntervalWithoutWarnings) {
  transport_test::LogCapture logs;
  std::vector<Clock::time_point> at;
  KeepAliveFixture f(std::chrono::milliseconds(30), 5, true, at);
  ASSERT_EQ(at.size(), 5u);
  EXPECT_TRUE(logs.lines_with("WS_PING").empty());
}

// One schedule serves the pings of all of a listener's connections, each on
// its own: two connections are both pinged; once one of them has gone (its
// next ping still on the schedule), the other is pinged on.
TEST(WebSocketKeepAlive, AListenersConnectionsArePingedEachOnItsOwnUntilItGoes) {
  net::io_context ioc;
  auto b = TevRpcListenerBuilder::from_uri("ws://127.0.0.1:0");
  b->executor = ioc.get_executor();
  b->timeouts.keep_alive_base = std::chrono::milliseconds(20);
  auto l = std::move(*b).build();
  const auto at = l->local_endpoint();
  auto incoming = std::move(*l).incoming();
  struct Side {
    explicit Side(net::io_context& ioc) : client(ioc) {}
    tcp::socket client;
    std::optional<TevRpcTransport> server;
    tevrpc::transport::MessageStreamPtr stream;
    std::optional<std::vector<Clock::time_point>> pings;
    std::optional<tevrpc::TevRpcResult<std::optional<tevrpc::TevRpcMessage>>> read;
  };
  std::vector<std::unique_ptr<Side>> sides;
  for (int i = 0; i < 2; ++i) {
    auto side = std::make_unique<Side>(ioc);
    side->client.connect(at);
    transport_test::spawn_into(ioc, ping_client(side->client, 2, true), side->pings);
    auto pending = run(ioc, incoming.next());
    auto t = run(ioc, std::move(pending->value().value()).wait());
    side->server.emplace(std::move(t->value()));
    side->stream = side->server->message_stream();
    transport_test::spawn_into(ioc, side->stream->next(), side->read);  // the first poll starts the pings
    sides.push_back(std::move(side));
  }
  ASSERT_TRUE(transport_test::run_until(ioc, [&] { return sides[0]->pings && sides[1]->pings; }));
  EXPECT_EQ(sides[0]->pings->size(), 2u);
  EXPECT_EQ(sides[1]->pings->size(), 2u);
  // The second goes: its peer closes, its read ends, and the server lets go of it.
  sides[1]->client.close();
  ASSERT_TRUE(transport_test::run_until(ioc, [&] { return sides[1]->read.has_value(); }));
  sides[1]->stream.reset();
  sides[1]->server.reset();
  std::optional<std::vector<Clock::time_point>> more;
  transport_test::spawn_into(ioc, read_pings(sides[0]->client, 3, true), more);
  ASSERT_TRUE(transport_test::run_until(ioc, [&] { return more.has_value(); }));
  EXPECT_EQ(more->size(), 3u);
}

}  // namespace
