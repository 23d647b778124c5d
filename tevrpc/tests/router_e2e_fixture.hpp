#pragma once
// The fixture of the router's end-to-end tests (router_*_test.cpp): one
// router over loopback TCP with raw peers, in memory and with Redis (the
// suite RouterE2E), its log captured, and the messages the tests send.
#include "tevrpc/router.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/io_lanes.hpp"
#include "base/log.hpp"
#include "router/router_log.hpp"
#include "router_test_peer.hpp"
#include "support/delaying_proxy.hpp"
#include "support/eventually.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"
#include "tevrpc/peer.hpp"
#include "tevrpc/transport/listener.hpp"
#include "tevrpc/transport/transport.hpp"
#include "tevrpc/transport/uri.hpp"

namespace router_e2e {

using namespace std::chrono_literals;
using redis_cache::RedisCache;
using router_test::RawPeer;
using tevrpc::TevId;
using tevrpc::TevRpcMessage;
using M = tevrpc::TevRpcMessage;
using tevrpc::TevRpcIfaceDef;
namespace net = boost::asio;

// Every router log record goes here, so that texts fixed for operators can be checked.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return buf_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    buf_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    buf_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string buf_;  // guarded by mutex_
};

class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture c;
    return c;
  }
  // Routes every logger here (again: other suites install their own sinks) and empties the record.
  void reset() {
    sink_->clear();
    base::set_logger_factory([sink = sink_](const std::string& target) {
      auto l = std::make_shared<spdlog::logger>(target, sink);
      l->set_level(spdlog::level::trace);
      return l;
    });
  }
  std::string text() { return sink_->text(); }
  bool contains(const std::string& text) { return sink_->text().find(text) != std::string::npos; }

 private:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) { sink_->set_pattern("%l %v"); }
  std::shared_ptr<CaptureSink> sink_;
};

// The token under which a test's router of id `router_id` holds its id.
inline std::string test_token(std::uint16_t router_id) { return "test-router-" + std::to_string(router_id); }

// One router on 127.0.0.1 and a free port: its own tasks run by four
// threads, its peers' connections on two single-threaded lanes, its cache
// calls on a pool of two; the runtime ends them in order (TestRuntime).
class RouterHarness {
 public:
  void start(RedisCache cache, std::uint16_t router_id, const std::function<void(tevrpc::TevRpcRouter&)>& setup = {},
             tevrpc::RouterOptions options = {}, const std::string& scheme = "tcp") {
    options.cache_pool = runtime_.pool();
    options.codec_pool = codec_pool_;
    options.connection_executors = runtime_.lanes();
    // A router reserved by reserve() holds its id under the token of its id.
    if (options.liveness_token.empty()) options.liveness_token = test_token(router_id);
    auto [router, sender] = tevrpc::TevRpcRouter::create(
        router_id, std::move(cache), scheme + "://127.0.0.1:" + std::to_string(port), std::nullopt, options);
    if (setup) setup(router);
    base = router.tev_id_base();
    inbox.emplace(router.shared_state());
    stop_sender.emplace(std::move(sender));
    auto spawned = tevrpc::TevRpcRouter::spawn(std::move(router), runtime_.executor());
    ASSERT_TRUE(spawned) << spawned.error().display();
    stop_future.emplace(std::move(spawned).value());
  }

  // Ends the runtime (as a crash or an orderly stop of the host does); the
  // router's cache stays as it left it.
  void shut() { runtime_.stop(); }

  net::any_io_executor executor() { return runtime_.executor(); }
  net::thread_pool& pool() { return *runtime_.pool(); }

  // Declared first: the port is held from before the router listens until
  // it is gone, and the runtime goes last but for it.
 private:
  support::PortReservation reserved_;
  support::TestRuntime runtime_{{.threads = 4, .blocking_threads = 2, .lanes = 2}};
  // Joined (on destruction) before the runtime ends.
  std::shared_ptr<net::thread_pool> codec_pool_ = std::make_shared<net::thread_pool>(2);

 public:
  const std::uint16_t port = reserved_.port();
  TevId base = 0;
  std::optional<tevrpc::RemoteMsgInbox> inbox;
  std::optional<tevrpc::RouterStopSender> stop_sender;
  std::optional<tevrpc::RouterStopFuture> stop_future;
};

enum class Variant { Memory, Redis };

struct Events {
  std::mutex mutex;
  std::vector<TevId> added;
  std::vector<std::pair<TevId, std::optional<std::string>>> removed;

  void install(tevrpc::TevRpcRouter& r) {
    r.set_peer_added_callback([this](TevId id) {
      std::lock_guard lock(mutex);
      added.push_back(id);
    });
    r.set_peer_removed_callback([this](TevId id, auto identity, const std::string&) {
      std::lock_guard lock(mutex);
      removed.emplace_back(id, identity ? std::optional<std::string>(identity->first) : std::nullopt);
    });
  }
  size_t removed_count() {
    std::lock_guard lock(mutex);
    return removed.size();
  }
};

class RouterE2E : public ::testing::TestWithParam<Variant> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<support::RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    LogCapture::get().reset();
    if (GetParam() == Variant::Memory) {
      cache_.emplace(RedisCache::new_memory());
    } else {
      server_->flush_all();
      use_redis(1000ms);
    }
  }

  // The test's cache over the suite's Redis server, whose check-outs and
  // commands wait at most `timeout`.
  void use_redis(std::chrono::milliseconds timeout) {
    redis_cache::PoolOptions o;
    o.max_size = 4;
    o.connection_timeout = timeout;
    auto made = RedisCache::new_redis(server_->host(), std::nullopt, std::nullopt, o);
    ASSERT_TRUE(made) << made.error().display();
    cache_.emplace(std::move(made).value());
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "router log:\n" << LogCapture::get().text();
  }

  void start(std::uint16_t router_id = 1, const std::function<void(tevrpc::TevRpcRouter&)>& setup = {},
             const std::function<void(tevrpc::RouterOptions&)>& tune = {}) {
    tevrpc::RouterOptions o;  // the default handshake time: a test of its end sets a short one
    if (tune) tune(o);
    router_.start(*cache_, router_id, [&](tevrpc::TevRpcRouter& r) {
      events_.install(r);
      if (setup) setup(r);
    }, o);
  }

  std::unique_ptr<RawPeer> joined() {
    auto p = std::make_unique<RawPeer>(router_.port);
    p->join();
    return p;
  }

  bool allocated(TevId id) { return *cache_->sismember("allocated_tev_id", id); }
  // From now on the router's cache reaches the suite's Redis through `proxy`.
  void cache_through(const support::DelayingProxy& proxy) {
    redis_cache::PoolOptions o;
    o.max_size = 4;
    o.connection_timeout = 1000ms;
    auto through = RedisCache::new_redis(proxy.host(), std::nullopt, std::nullopt, o);
    ASSERT_TRUE(through) << through.error().display();
    cache_.emplace(std::move(through).value());
  }
  std::promise<void> bind_with_a_stalled_cache(RawPeer& client, TevId server);

  static inline std::unique_ptr<support::RedisServer> server_;
  std::optional<RedisCache> cache_;
  Events events_;
  RouterHarness router_;
};

inline constexpr const char* kRouterIds = "tevrpc_router_id";

// Reserves `router_id` in the set of router ids, as a host does, for a
// router started with its test_token.
inline bool reserve(const RedisCache& cache, std::uint16_t router_id,
                    std::chrono::milliseconds hold = std::chrono::seconds(10)) {
  auto r = tevrpc::TevRpcRouter::reserve_router_id(cache, kRouterIds, router_id, hold, test_token(router_id));
  return r && *r;
}

// Liveness short enough for a test, with the host's set of router ids.
inline void short_cluster_liveness(tevrpc::RouterOptions& o) {
  o.liveness_ttl = 600ms;
  o.liveness_refresh = 100ms;
  o.router_id_set = kRouterIds;
}

inline M::Call call(TevId src, TevId dst, std::uint32_t call_id, std::string raw = "\x91\x01") {
  M::Call c;
  c.hdr.src_id = src;
  c.hdr.dst_id = dst;
  c.msg = {call_id, 3, 4};
  c.raw = std::move(raw);
  return c;
}

inline M::Identity identify(const std::string& name) {
  M::Identity i;
  i.msg = {tevrpc::TevRpcIdentityType::Upn, 0, name};
  return i;
}

inline M::Resolve resolve(const std::string& name) {
  M::Resolve r;
  r.msg.identity = tevrpc::TevRpcIdentityMsg{tevrpc::TevRpcIdentityType::Upn, 0, name};
  return r;
}

// A Bind or Unbind of one interface definition (no name, no procedures).
template <class Msg>
Msg iface_msg(TevId src, TevId dst, std::uint16_t flags, std::uint16_t iface, std::uint16_t def_flags = 0) {
  Msg m;
  m.hdr.flags = flags;
  m.hdr.src_id = src;
  m.hdr.dst_id = dst;
  m.msg.ifaces.push_back({iface, static_cast<std::uint16_t>(tevrpc::kDefFlagNoProcs | def_flags), "", {}});
  return m;
}

inline std::uint16_t flags_of(const std::optional<TevRpcMessage>& m) { return m ? m->hdr().flags : 0xFFFF; }

using router_test::CapturingInterceptor;

// A library peer of the host, connected in process, that identifies as `name`.
struct HostPeer {
  std::optional<tevrpc::TevRpcPeerHandle> handle;
  TevId id = 0;
  bool identified = false;
};

inline HostPeer host_peer(const tevrpc::InProcessConnector& connector, net::any_io_executor ex,
                          const std::string& name) {
  HostPeer out;
  auto transport = connector.connect();
  if (!transport) return out;
  auto [peer, handle] = tevrpc::TevRpcPeer::create("", std::chrono::seconds(3), false);
  auto task = [](tevrpc::TevRpcPeer p, tevrpc::TevRpcPeerHandle h, tevrpc::transport::TevRpcTransport t,
                 net::any_io_executor ex, std::string n) -> net::awaitable<bool> {
    auto ran = co_await std::move(p).run_over(std::move(t), ex);
    if (!ran) co_return false;
    auto id = co_await h.identify_async(n, tevrpc::TevRpcIdentityType::Upn, std::chrono::seconds(3));
    co_return id.has_value();
  };
  auto done = net::co_spawn(ex, task(std::move(peer), handle, std::move(transport).value(), ex, name), net::use_future);
  if (done.wait_for(5s) != std::future_status::ready) return out;
  out.identified = done.get();
  if (auto ctx = handle.get_ctx()) out.id = ctx->tev_id();
  out.handle.emplace(std::move(handle));
  return out;
}

inline std::optional<TevRpcMessage> resolve_name(RawPeer& p, const std::string& name) {
  p.send(resolve(name));
  return p.recv();
}

}  // namespace router_e2e
