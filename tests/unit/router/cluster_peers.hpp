#pragma once
// What the tests of router hosts in a cluster share: the router host in a
// process of its own (the cluster-router program), and the raw peers'
// exchanges with it.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/nats_server.hpp"
#include "support/process_stats.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"
#include "tevrpc/message.hpp"

namespace kiv_server::router::cluster_test {

using namespace std::chrono_literals;
using M = tevrpc::TevRpcMessage;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kUser = "kiv@router";
inline constexpr const char* kPassword = "p@ss:w/rd%?";

inline long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

template <class Msg>
Msg iface_msg(tevrpc::TevId src, tevrpc::TevId dst, std::uint16_t flags, std::uint16_t iface) {
  Msg m;
  m.hdr.flags = flags;
  m.hdr.src_id = src;
  m.hdr.dst_id = dst;
  m.msg.ifaces.push_back({iface, tevrpc::kDefFlagNoProcs, "", {}});
  return m;
}

// The next message of kind Msg, skipping others; none within the limit. (What
// is left of a limit is rounded up: rounded down, a limit of 1 ms read nothing.)
template <class Msg>
std::optional<M> next_of(support::BlockingRawPeer& p, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto m = p.recv(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m) return std::nullopt;
    if (m->get_if<Msg>() != nullptr) return m;
  }
  return std::nullopt;
}

inline std::optional<M> resolve_by_name(support::BlockingRawPeer& p, const std::string& name,
                                        std::chrono::milliseconds limit = 20000ms) {
  M::Resolve by_name;
  by_name.msg.identity = tevrpc::TevRpcIdentityMsg{tevrpc::TevRpcIdentityType::Upn, 0, name};
  p.send(by_name);
  return next_of<M::Resolve>(p, limit);
}

inline bool identify(support::BlockingRawPeer& p, const std::string& name) {
  M::Identity m;
  m.msg = {tevrpc::TevRpcIdentityType::Upn, 0, name};
  p.send(m);
  auto a = next_of<M::Identity>(p);
  return a && a->hdr().flags == 0x4000;
}

// The next message of kind Msg whose call id is `call_id`, skipping others
// (answers of calls given up earlier); none within `limit`.
template <class Msg>
std::optional<M> next_call(support::BlockingRawPeer& p, std::uint32_t call_id, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto m = next_of<Msg>(p, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m) return std::nullopt;
    if (m->template get_if<Msg>()->msg.call_id == call_id) return m;
  }
  return std::nullopt;
}

// One call from `from` to `to` over interface `iface`, answered by `to`; the
// time it took, or nothing when it was not answered within `limit` a step.
inline std::optional<Clock::duration> call_round_trip(support::BlockingRawPeer& from, support::BlockingRawPeer& to,
                                                      std::uint32_t call_id, std::uint16_t iface,
                                                      std::chrono::milliseconds limit = 5000ms) {
  const auto t0 = Clock::now();
  M::Call call;
  call.hdr.src_id = from.id;
  call.hdr.dst_id = to.id;
  call.msg = {call_id, iface, 1};
  call.raw = "\x91\x01";
  from.send(call);
  if (!next_call<M::Call>(to, call_id, limit)) return std::nullopt;
  M::Result result;
  result.hdr.flags = tevrpc::kFlagResponse;
  result.hdr.src_id = to.id;
  result.hdr.dst_id = from.id;
  result.msg = {call_id, iface, 1};
  result.raw = "\xa2ok";
  to.send(result);
  auto answer = next_call<M::Result>(from, call_id, limit);
  if (!answer || answer->hdr().flags != tevrpc::kFlagResponse) return std::nullopt;
  return Clock::now() - t0;
}

// A router host of the cluster in a process of its own (the cluster-router
// program), so that its memory and its log can be seen alone.
class RouterProcess {
 public:
  struct Options {
    std::string scheme = "tcp";  // of its listener
    std::string log_file = {};   // where its log goes (info level); none: no log
    // Its lease on its id: "TTL/REFRESH" in milliseconds; empty: the program's.
    std::string liveness = {};
    // The router id it reserves rather than draws.
    std::optional<std::uint16_t> router_id = {};
  };
  RouterProcess(const std::string& redis_host, const support::NatsServer& nats, Options options)
      : RouterProcess(redis_host, "127.0.0.1:" + std::to_string(nats.port()), std::move(options)) {}
  // NATS at `nats_host` ("127.0.0.1:<port>", a proxy in front of the server).
  RouterProcess(const std::string& redis_host, const std::string& nats_host, Options options)
      : process_({support::support_program("cluster-router"),
                  options.scheme + "://127.0.0.1:" + std::to_string(reserved_.port()), redis_host, nats_host, kUser,
                  kPassword},
                 support::ChildProcess::Options{.env = env(options), .show_stderr = true}),
        banner_(process_.wait_ready(30000ms)) {}
  RouterProcess(const support::RedisServer& redis, const support::NatsServer& nats)
      : RouterProcess(redis.host(), nats, Options{}) {}
  bool ready() const { return banner_.rfind("ready", 0) == 0; }
  std::uint16_t router_id() const {
    const auto at = banner_.find("router_id=");
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(banner_.substr(at + 10)));
  }
  std::uint16_t port() const { return reserved_.port(); }
  pid_t pid() const { return process_.pid(); }
  std::size_t resident() const { return support::process_resident_bytes(process_.pid()); }
  bool running() { return process_.running(); }
  // The process as a test drives it: stopped and let go on (SIGSTOP,
  // SIGCONT), stopped in order (SIGTERM) and waited for.
  support::ChildProcess& process() { return process_; }

 private:
  static std::vector<std::string> env(const Options& options) {
    auto out = support::measured_memory_env();
    if (!options.log_file.empty()) out.push_back("CLUSTER_ROUTER_LOG=" + options.log_file);
    if (!options.liveness.empty()) out.push_back("CLUSTER_ROUTER_LIVENESS=" + options.liveness);
    if (options.router_id) out.push_back("CLUSTER_ROUTER_ID=" + std::to_string(*options.router_id));
    return out;
  }

  support::PortReservation reserved_;  // first: held before the program starts and until it is gone
  support::ChildProcess process_;
  std::string banner_;
};

}  // namespace kiv_server::router::cluster_test
