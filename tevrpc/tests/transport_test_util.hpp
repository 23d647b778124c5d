#pragma once
// Helpers of the transport tests: run a coroutine to completion on an
// io_context with a bounded wait (the shared async harness), build messages,
// and capture log lines.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "base/log.hpp"
#include "support/async_harness.hpp"
#include "support/log_capture.hpp"

#include "tevrpc/message.hpp"
#include "tevrpc/transport/listener.hpp"

namespace transport_test {

namespace net = boost::asio;

// A client's WebSocket upgrade request, written by hand.
constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Runs `op` on `ioc` until it completes (support::run_bounded); throws
// support::TimedOut when it has not completed within `limit`.
template <class T>
std::optional<T> run(net::io_context& ioc, net::awaitable<T> op,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  return support::run_bounded(ioc, std::move(op), limit);
}

// Starts `op` on `ioc`; its result lands in `out` once it completes.
template <class T>
void spawn_into(net::io_context& ioc, net::awaitable<T> op, std::optional<T>& out) {
  auto wrapped = [](net::awaitable<T> o) -> net::awaitable<std::optional<T>> { co_return co_await std::move(o); };
  net::co_spawn(ioc, wrapped(std::move(op)), [&out](std::exception_ptr e, std::optional<T> v) {
    if (!e) out = std::move(v);
  });
}

using support::run_until;

inline bool run_void(net::io_context& ioc, net::awaitable<void> op,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  support::run_bounded(ioc, std::move(op), limit);
  return true;
}

using LogCapture = support::LogCapture;

// A Call from 0x00010002 to 0x00010003 with `raw` as its payload.
inline tevrpc::TevRpcMessage make_call(std::uint32_t call_id, std::string raw) {
  tevrpc::TevRpcMessage m = tevrpc::TevRpcMessage::Call{
      tevrpc::TevRpcHdr{.src_id = 0x00010002, .dst_id = 0x00010003},
      tevrpc::TevRpcCallMsg{.call_id = call_id, .iface_id = 3, .proc_id = 0}, std::move(raw)};
  m.set_header_lengths();
  return m;
}

inline std::string encode(const tevrpc::TevRpcMessage& m) {
  std::string out;
  auto r = m.write_to(out);
  EXPECT_TRUE(r.has_value());
  return out;
}

inline std::uint32_t call_id_of(const tevrpc::TevRpcMessage& m) {
  auto* c = m.get_if<tevrpc::TevRpcMessage::Call>();
  return c ? c->msg.call_id : 0xFFFFFFFF;
}


// A "ws" listener on a free loopback port, run by `ioc`: what comes in, and
// where it listens.
struct WsListener {
  std::optional<tevrpc::transport::TevRpcListenerIncoming> incoming;
  boost::asio::ip::tcp::endpoint local;

  WsListener(net::io_context& ioc, tevrpc::transport::Timeouts timeouts) {
    auto b = tevrpc::transport::TevRpcListenerBuilder::from_uri("ws://127.0.0.1:0");
    EXPECT_TRUE(b.has_value());
    b->executor = ioc.get_executor();
    b->timeouts = timeouts;
    auto l = std::move(*b).build();
    EXPECT_TRUE(l.has_value());
    local = l->local_endpoint();
    incoming.emplace(std::move(*l).incoming());
  }
};

}  // namespace transport_test
