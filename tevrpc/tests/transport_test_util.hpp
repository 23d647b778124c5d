#pragma once
// Helpers of the transport tests: run a coroutine to completion on an
// io_context with a bounded wait, build messages, and talk raw TCP.

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "base/log.hpp"
#include "support/log_capture.hpp"

#include "tevrpc/message.hpp"

namespace transport_test {

namespace net = boost::asio;

template <class T>
net::awaitable<std::optional<T>> as_optional(net::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` on `ioc` until it completes; fails the test (and returns nullopt)
// when it has not completed within `limit`.
template <class T>
std::optional<T> run(net::io_context& ioc, net::awaitable<T> op,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  // co_spawn needs a default-constructible result: carry it in an optional.
  net::co_spawn(ioc, as_optional(std::move(op)), [&](std::exception_ptr e, std::optional<T> v) {
    done = true;
    error = e;
    if (!e) out = std::move(v);
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
  EXPECT_TRUE(done) << "operation did not complete in time";
  if (error) std::rethrow_exception(error);
  return out;
}

// Starts `op` on `ioc`; its result lands in `out` once it completes.
template <class T>
void spawn_into(net::io_context& ioc, net::awaitable<T> op, std::optional<T>& out) {
  net::co_spawn(ioc, as_optional(std::move(op)), [&out](std::exception_ptr e, std::optional<T> v) {
    if (!e) out = std::move(v);
  });
}

// Runs `ioc` until `done()` holds; false when it did not within `limit`.
template <class Pred>
bool run_until(net::io_context& ioc, Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
  return done();
}

inline net::awaitable<bool> run_void_wrapper(net::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

inline bool run_void(net::io_context& ioc, net::awaitable<void> op,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  return run(ioc, run_void_wrapper(std::move(op)), limit).has_value();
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

}  // namespace transport_test
