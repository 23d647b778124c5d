// The router end to end over loopback TCP with raw peers, in memory and with
// Redis: handshake rules, the router's own answers, forwarding and its failure
// answers, bind contexts, removal and its notices.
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

namespace {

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
    r.set_peer_removed_callback([this](TevId id, auto identity) {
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
      redis_cache::PoolOptions o;
      o.max_size = 4;
      o.connection_timeout = 1000ms;
      auto made = RedisCache::new_redis(server_->host(), std::nullopt, std::nullopt, o);
      ASSERT_TRUE(made) << made.error().display();
      cache_.emplace(std::move(made).value());
    }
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
  std::promise<void> bind_with_a_stalled_cache(RawPeer& client, TevId server);

  static std::unique_ptr<support::RedisServer> server_;
  std::optional<RedisCache> cache_;
  Events events_;
  RouterHarness router_;
};
std::unique_ptr<support::RedisServer> RouterE2E::server_;

M::Call call(TevId src, TevId dst, std::uint32_t call_id, std::string raw = "\x91\x01") {
  M::Call c;
  c.hdr.src_id = src;
  c.hdr.dst_id = dst;
  c.msg = {call_id, 3, 4};
  c.raw = std::move(raw);
  return c;
}

M::Identity identify(const std::string& name) {
  M::Identity i;
  i.msg = {tevrpc::TevRpcIdentityType::Upn, 0, name};
  return i;
}

M::Resolve resolve(const std::string& name) {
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

std::uint16_t flags_of(const std::optional<TevRpcMessage>& m) { return m ? m->hdr().flags : 0xFFFF; }

TEST_P(RouterE2E, HandshakeAnswerGivesAnIdOfThisRouter) {
  start(3);
  RawPeer p(router_.port);
  auto a = p.handshake();
  ASSERT_TRUE(a);
  auto* h = a->get_if<M::Handshake>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->hdr.size, 28u);
  EXPECT_EQ(h->hdr.offset, 28);
  EXPECT_EQ(h->hdr.flags, 0x4000);
  EXPECT_EQ(h->hdr.src_id, 0x30000u);
  EXPECT_EQ(h->hdr.dst_id & 0xFFFF0000u, 0x30000u);
  EXPECT_NE(h->hdr.dst_id & 0xFFFF, 0u);
  EXPECT_EQ(h->msg, (tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}));
  EXPECT_TRUE(allocated(h->hdr.dst_id));
  EXPECT_TRUE(support::eventually([&] {
    std::lock_guard lock(events_.mutex);
    return events_.added == std::vector<TevId>{h->hdr.dst_id};
  }));
}

TEST_P(RouterE2E, RefusesConnectionsThatDoNotStartWithAPlainHandshake) {
  start(1, {}, [](tevrpc::RouterOptions& o) { o.handshake_timeout = 300ms; });
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> act;
  };
  // Each is closed without an answer (the silent one after the handshake time-out).
  const Case cases[] = {
      {"response flag", [](RawPeer& p) { EXPECT_FALSE(p.handshake(0x4100)); }},
      {"register first", [](RawPeer& p) { p.send(M::Register{}); }},
      {"silent", [](RawPeer&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(router_.port);
    c.act(p);
    EXPECT_TRUE(p.closed_within(2000ms));
  }
  RawPeer direct(router_.port);
  tevrpc::TevRpcMessage::Handshake h;
  h.hdr.flags = 0x0100;
  direct.send(h);
  auto refusal = direct.recv();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->hdr().flags, 0xC00B);
  EXPECT_EQ(refusal->hdr().src_id, router_.base);
  EXPECT_EQ(refusal->hdr().dst_id, 0u);
  EXPECT_TRUE(direct.closed_within());
  EXPECT_EQ(*cache_->scard("allocated_tev_id"), 0u);
  EXPECT_TRUE(events_.added.empty());
}

TEST_P(RouterE2E, RegisterGivesStableIds) {
  start();
  auto p = joined();
  M::Register reg;
  reg.msg.ifaces.push_back({0, tevrpc::kDefFlagName, "KivClient", {{0, tevrpc::kDefFlagName, "SessionInitiate"}}});
  reg.msg.ifaces.push_back({0, 0, "", {}});  // no name flag: the empty name
  p->send(reg);
  auto a = p->recv();
  ASSERT_TRUE(a);
  auto* r = a->get_if<M::Register>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hdr.flags, 0x4000);
  EXPECT_EQ(r->hdr.dst_id, p->id);
  ASSERT_EQ(r->msg.ifaces.size(), 2u);
  EXPECT_EQ(r->msg.ifaces[0].id, 1);
  EXPECT_EQ(r->msg.ifaces[0].name, "KivClient");
  EXPECT_EQ(r->msg.ifaces[0].procs[0].id, 1);
  EXPECT_EQ(r->msg.ifaces[1].id, 2);
  EXPECT_EQ(**cache_->hget<std::string>("tev_iface:", "id"), "2");

  p->send(M::Register{});
  auto empty = p->recv();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hdr().size, 18u);
}

TEST_P(RouterE2E, IdentifyResolveAndReverseResolve) {
  start(2);
  auto a = joined();
  auto b = joined();
  a->send(identify("alice"));
  auto ok = a->recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hdr().flags, 0x4000);
  EXPECT_EQ(ok->hdr().size, 21u + 5);
  a->send(identify("again"));
  EXPECT_EQ(flags_of(a->recv()), 0xC00B);

  struct Case {
    const char* name;
    M::Resolve req;
    std::uint16_t flags;
    TevId node;
    std::optional<std::string> identity;
    std::uint32_t size;
  };
  M::Resolve reverse_known;
  reverse_known.hdr.flags = 0x0100;
  reverse_known.msg.node_id = a->id;
  M::Resolve reverse_unknown;
  reverse_unknown.hdr.flags = 0x0100;
  reverse_unknown.msg.node_id = 0x20999;
  const Case cases[] = {
      {"known name", resolve("alice"), 0x4000, a->id, "alice", 25 + 5},
      {"unknown name", resolve("nobody"), 0xC01E, 0, "nobody", 25 + 6},
      {"reverse known", reverse_known, 0x4100, a->id, "alice", 25 + 5},
      {"reverse unknown", reverse_unknown, 0xC11E, 0x20999, std::nullopt, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b->send(c.req);
    auto r = b->recv();
    ASSERT_TRUE(r);
    auto* res = r->get_if<M::Resolve>();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->hdr.flags, c.flags);
    EXPECT_EQ(res->hdr.size, c.size);
    EXPECT_EQ(res->hdr.src_id, router_.base);
    EXPECT_EQ(res->msg.node_id, c.node);
    EXPECT_EQ(res->msg.identity ? std::optional<std::string>(res->msg.identity->identity) : std::nullopt, c.identity);
  }
}

TEST_P(RouterE2E, KivNameIsPerRouterAndCannotBeTakenOver) {
  start(2);
  auto server = joined();
  server->send(identify("kiv"));
  auto ok = server->recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hdr().flags, 0x4000);
  EXPECT_EQ(ok->get_if<M::Identity>()->msg.identity, "kiv");
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "kiv131072"), server->id);

  auto other = joined();
  other->send(resolve("kiv"));
  auto found = other->recv();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get_if<M::Resolve>()->msg.node_id, server->id);
  EXPECT_EQ(found->get_if<M::Resolve>()->msg.identity->identity, "kiv");

  for (const char* name : {"kiv", "kiv131072"}) {
    SCOPED_TRACE(name);
    auto squatter = joined();
    squatter->send(identify(name));
    EXPECT_EQ(flags_of(squatter->recv()), 0xC021);
  }
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "kiv131072"), server->id);
}

// A Verify request (call id 77) whose text names `who` in its Kiv-Id header.
M::Verify verify_request(const std::string& who) {
  M::Verify v;
  v.msg.call_id = 77;
  v.raw = "GET / HTTP/1.1\r\nKiv-Id: " + who + "\r\n\r\n";
  return v;
}

TEST_P(RouterE2E, VerifyAnswersThroughTheHostCallback) {
  start(1, [](tevrpc::TevRpcRouter& r) {
    r.set_http_handshake_callback([](std::string_view req) -> std::pair<std::string, std::optional<std::string>> {
      if (req.find("Kiv-Id: 42") != std::string_view::npos) return {"HTTP/1.1 200 OK\r\n\r\n", std::string("42")};
      return {"HTTP/1.1 401 Unauthorized\r\n\r\n", std::nullopt};
    });
  });
  auto a = joined();
  a->send(verify_request("41"));
  auto refused = a->recv();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->hdr().flags, 0xC01C);
  EXPECT_EQ(refused->get_if<M::Verify>()->raw, "HTTP/1.1 401 Unauthorized\r\n\r\n");

  a->send(verify_request("42"));
  auto ok = a->recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hdr().flags, 0x4000);
  EXPECT_EQ(ok->get_if<M::Verify>()->msg.call_id, 77u);
  EXPECT_EQ(ok->get_if<M::Verify>()->raw, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "42"), a->id);

  // A proven name is not taken by Identify, nor by another Verify, while its holder is here.
  auto b = joined();
  b->send(identify("42"));
  EXPECT_EQ(flags_of(b->recv()), 0xC021);
  b->send(verify_request("42"));
  EXPECT_EQ(flags_of(b->recv()), 0xC021);
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "42"), a->id);

  // Once the holder has left, the name is free again.
  a->close();
  ASSERT_TRUE(support::eventually([&] { return events_.removed_count() == 1; }));
  ASSERT_TRUE(support::eventually([&] { return !cache_->hget<std::string>("identities_records", "42")->has_value(); }));
  b->send(verify_request("42"));
  EXPECT_EQ(flags_of(b->recv()), 0x4000);
}

// The host's check may block (it reads a key file and verifies a signature):
// while one hangs, peers on every connection lane are still answered, and the
// check runs on the blocking pool.
TEST_P(RouterE2E, VerifyCheckRunsOnThePoolNotOnAConnectionLane) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> on_pool{false};
  start(1, [&](tevrpc::TevRpcRouter& r) {
    r.set_http_handshake_callback(
        [&, released](std::string_view) -> std::pair<std::string, std::optional<std::string>> {
          on_pool = router_.pool().get_executor().running_in_this_thread();
          released.wait_for(5s);  // bounded: the test releases it
          return {"HTTP/1.1 200 OK\r\n\r\n", std::string("proven")};
        });
  });
  auto a = joined();
  M::Verify v;
  v.msg.call_id = 5;
  v.raw = "GET / HTTP/1.1\r\n\r\n";
  a->send(v);
  // Peers enough to land on both lanes, a's among them.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto other = joined();
    other->send(resolve("nobody"));
    ASSERT_TRUE(other->recv(1000ms)) << "a peer waited behind the Verify check";
  }
  release.set_value();
  EXPECT_EQ(flags_of(a->recv()), 0x4000);
  EXPECT_TRUE(on_pool);
}

// Checks of proofs are work for a processor: a burst of Verify requests has
// them run one at a time on the pool (here of two threads), each still
// answered with the name it proves recorded.
TEST_P(RouterE2E, VerifyChecksRunOneAtATime) {
  std::atomic<int> inside{0}, most{0};
  start(1, [&](tevrpc::TevRpcRouter& r) {
    r.set_http_handshake_callback([&](std::string_view req) -> std::pair<std::string, std::optional<std::string>> {
      const int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(30ms);
      --inside;
      const auto at = req.find("Kiv-Id: ");
      const auto end = req.find("\r\n", at);
      return {"HTTP/1.1 200 OK\r\n\r\n", std::string(req.substr(at + 8, end - at - 8))};
    });
  });
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(joined());
  for (int i = 0; i < 4; ++i) peers[static_cast<std::size_t>(i)]->send(verify_request("proof-" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto& p = *peers[static_cast<std::size_t>(i)];
    EXPECT_EQ(flags_of(p.recv(5000ms)), 0x4000);
    EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "proof-" + std::to_string(i)), p.id);
  }
  EXPECT_EQ(most.load(), 1);
}

// A claim waits on Redis, not on a processor: while one hangs on a Redis
// that answers nothing, the next peer's proof is checked at once, not after
// the cache's time-out (1 s) has ended the claim (the checks take their
// turns; the claims do not wait in that line).
TEST_P(RouterE2E, AClaimWaitingOnRedisHoldsUpNoOtherCheck) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a claim in memory never waits";
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> checked;  // guarded by mutex
  auto checks = [&] {
    std::lock_guard lock(mutex);
    return checked.size();
  };
  start(1, [&](tevrpc::TevRpcRouter& r) {
    r.set_http_handshake_callback([&](std::string_view req) -> std::pair<std::string, std::optional<std::string>> {
      {
        std::lock_guard lock(mutex);
        checked.push_back(std::chrono::steady_clock::now());
      }
      const auto at = req.find("Kiv-Id: ");
      const auto end = req.find("\r\n", at);
      return {"HTTP/1.1 200 OK\r\n\r\n", std::string(req.substr(at + 8, end - at - 8))};
    });
  });
  auto a = joined();
  auto b = joined();
  server_->freeze();
  a->send(verify_request("waits"));
  const bool a_checked = support::eventually([&] { return checks() == 1; });
  if (a_checked) b->send(verify_request("checked"));
  const bool b_checked = a_checked && support::eventually([&] { return checks() == 2; });
  server_->resume();
  ASSERT_TRUE(a_checked);
  ASSERT_TRUE(b_checked);
  EXPECT_LT(checked[1] - checked[0], 1000ms) << "b's check waited behind a's claim";
  EXPECT_TRUE(a->recv(5000ms));
  EXPECT_TRUE(b->recv(5000ms));
}

// A proof accepted by the host never gives a peer a name kept for the host's
// own connection, nor the recorded form of the server's peer name: the
// Verify is refused and no record is written.
TEST_P(RouterE2E, VerifyNeverClaimsAReservedName) {
  start(
      2,
      [](tevrpc::TevRpcRouter& r) {
        r.set_http_handshake_callback([](std::string_view req) -> std::pair<std::string, std::optional<std::string>> {
          const auto at = req.find("Kiv-Id: ") + 8;
          return {"HTTP/1.1 200 OK\r\n\r\n", std::string(req.substr(at, req.find("\r\n", at) - at))};
        });
      },
      [](tevrpc::RouterOptions& o) { o.reserved_names = {"kiv"}; });
  auto a = joined();
  for (const char* name : {"kiv", "kiv131072", "kiv65536"}) {
    SCOPED_TRACE(name);
    a->send(verify_request(name));
    EXPECT_EQ(flags_of(a->recv()), 0xC021);
    EXPECT_FALSE(cache_->hget<std::string>("identities_records", name)->has_value());
  }
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  // The same peer still proves a name of its own.
  a->send(verify_request("alice"));
  EXPECT_EQ(flags_of(a->recv()), 0x4000);
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "alice"), a->id);
}

TEST_P(RouterE2E, VerifyWithoutCallbackIsNotImplemented) {
  start();
  auto a = joined();
  M::Verify v;
  v.msg.call_id = 9;
  v.raw = "GET / HTTP/1.1\r\n\r\n";
  a->send(v);
  auto r = a->recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr().flags, 0xC01C);
  EXPECT_EQ(r->hdr().size, 52u);
  EXPECT_EQ(r->get_if<M::Verify>()->msg.call_id, 9u);
  EXPECT_EQ(r->get_if<M::Verify>()->raw, "HTTP/1.1 501 NOT IMPLEMENTED\r\n\r\n");
}

TEST_P(RouterE2E, TerminateIsAnsweredThenThePeerIsRemoved) {
  start();
  auto a = joined();
  a->send(identify("leaver"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  a->send(M::Terminate{});
  auto r = a->recv();
  ASSERT_TRUE(r);
  EXPECT_NE(r->get_if<M::Terminate>(), nullptr);
  EXPECT_EQ(r->hdr().flags, 0x4000);
  EXPECT_TRUE(a->closed_within());
  ASSERT_TRUE(support::eventually([&] { return !allocated(a->id); }));
  std::lock_guard lock(events_.mutex);
  ASSERT_EQ(events_.removed.size(), 1u);
  EXPECT_EQ(events_.removed[0].first, a->id);
  EXPECT_EQ(events_.removed[0].second, "leaver");
  EXPECT_FALSE(cache_->hget<std::string>("identities_records", "leaver")->has_value());
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  EXPECT_FALSE(LogCapture::get().contains("Got an error while polling peer"));
}

TEST_P(RouterE2E, ForwardsCallsAndResultsBetweenPeers) {
  start();
  auto a = joined();
  auto b = joined();
  a->send(call(a->id, b->id, 5, std::string(5000, 'x')));
  auto got = b->recv();
  ASSERT_TRUE(got);
  auto* c = got->get_if<M::Call>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hdr.src_id, a->id);
  EXPECT_EQ(c->msg.call_id, 5u);
  EXPECT_EQ(c->raw, std::string(5000, 'x'));

  M::Result res;
  res.hdr.flags = 0x4000;
  res.hdr.src_id = b->id;
  res.hdr.dst_id = a->id;
  res.msg = {5, 3, 4};
  res.raw = "\x90";
  b->send(res);
  auto back = a->recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_if<M::Result>()->raw, "\x90");
}

TEST_P(RouterE2E, BurstsArriveCompleteAndInOrder) {
  start();
  auto a = joined();
  auto b = joined();
  std::string burst;
  for (std::uint32_t i = 0; i < 64; ++i) {
    TevRpcMessage m(call(a->id, b->id, i));
    m.set_header_lengths();
    (void)m.write_to(burst);
  }
  a->send_bytes(burst);
  std::string answers;
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto got = b->recv();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->get_if<M::Call>()->msg.call_id, i);
    M::Result r;
    r.hdr.flags = 0x4000;
    r.hdr.src_id = b->id;
    r.hdr.dst_id = a->id;
    r.msg = {i, 3, 4};
    TevRpcMessage m(std::move(r));
    m.set_header_lengths();
    (void)m.write_to(answers);
  }
  b->send_bytes(answers);
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto got = a->recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->get_if<M::Result>()->msg.call_id, i);
  }
}

// Peers on both lanes each send a call of several MiB to one peer at once,
// round after round: every call reaches it. The receiver's socket takes each
// write only in part, and the rest must leave without a later message to
// push it out.
TEST_P(RouterE2E, LargeCallsFromSeveralPeersAtOnceAllReachTheirReceiver) {
  if (GetParam() == Variant::Redis) GTEST_SKIP() << "the cache plays no part in forwarding";
  start();
  auto receiver = joined();
  std::vector<std::unique_ptr<RawPeer>> senders;
  for (int i = 0; i < 3; ++i) senders.push_back(joined());
  constexpr std::uint32_t kRounds = 4;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < senders.size(); ++i) {
      TevRpcMessage m(call(senders[i]->id, receiver->id, round * 16 + i, std::string(8u << 20, 'a')));
      m.set_header_lengths();
      std::string bytes;
      (void)m.write_to(bytes);  // writing to memory cannot fail
      threads.emplace_back([peer = senders[i].get(), bytes = std::move(bytes)] { (void)peer->try_send_bytes(bytes); });
    }
    std::set<std::uint32_t> arrived;
    for (std::size_t i = 0; i < senders.size(); ++i) {
      auto got = receiver->recv_encoded(30000ms);
      if (!got) break;
      tevrpc::ByteReader in(*got);
      auto m = TevRpcMessage::read_from(in);
      if (m && m->get_if<M::Call>() != nullptr) arrived.insert(m->get_if<M::Call>()->msg.call_id);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(arrived, (std::set<std::uint32_t>{round * 16, round * 16 + 1, round * 16 + 2})) << "round " << round;
    if (arrived.size() != senders.size()) break;
  }
}

TEST_P(RouterE2E, SustainedPipelinedCallsLoseNothing) {
  start();
  auto a = joined();
  auto b = joined();
  constexpr std::uint32_t kTotal = 20000;
  std::thread echo([&] {
    for (std::uint32_t i = 0; i < kTotal; ++i) {
      auto got = b->recv();
      if (!got) return;
      M::Result r;
      r.hdr.flags = 0x4000;
      r.hdr.src_id = b->id;
      r.hdr.dst_id = a->id;
      r.msg = {got->get_if<M::Call>()->msg.call_id, 3, 4};
      b->send(r);
    }
  });
  std::uint32_t sent = 0;
  for (; sent < 64; ++sent) a->send(call(a->id, b->id, sent));
  std::uint32_t received = 0;
  while (received < kTotal) {
    auto got = a->recv();
    if (!got) break;
    const auto* result = got->get_if<M::Result>();
    const bool in_order = result != nullptr && result->msg.call_id == received;
    EXPECT_TRUE(in_order) << "answer " << received << ": "
                          << (result ? "call id " + std::to_string(result->msg.call_id) : std::string("not a Result"));
    if (!in_order) break;  // the echo ends once its peer goes quiet
    ++received;
    if (sent < kTotal) a->send(call(a->id, b->id, sent++));
  }
  echo.join();
  EXPECT_EQ(received, kTotal) << LogCapture::get().text().substr(0, 2000);
}

TEST_P(RouterE2E, UndeliverableRequestsAreAnsweredUnreachable) {
  start(1);
  auto a = joined();
  const TevId missing = router_.base | 0x9;
  const TevId remote = 0x00070001;

  a->send(call(a->id, missing, 11));
  auto r = a->recv();
  ASSERT_TRUE(r);
  auto* res = r->get_if<M::Result>();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->hdr.flags, 0xC007);
  EXPECT_EQ(res->hdr.size, 24u);
  EXPECT_EQ(res->hdr.src_id, missing);
  EXPECT_EQ(res->hdr.dst_id, a->id);
  EXPECT_EQ(res->msg, (tevrpc::TevRpcResultMsg{11, 3, 4}));
  EXPECT_TRUE(LogCapture::get().contains(fmt::format(
      "Host unreachable, message can't be forwarded. (msgType=Call, srcId={}, dstId={})", a->id, missing)));

  M::Http http;
  http.hdr.flags = 0x0200;
  http.hdr.src_id = a->id;
  http.hdr.dst_id = missing;
  http.msg.call_id = 3;
  http.raw = "GET / HTTP/1.1\r\n\r\n";
  a->send(http);
  auto h = a->recv();
  ASSERT_TRUE(h);
  ASSERT_NE(h->get_if<M::Http>(), nullptr);
  EXPECT_EQ(h->hdr().flags, 0xC207);
  EXPECT_EQ(h->hdr().src_id, missing);
  EXPECT_EQ(h->get_if<M::Http>()->raw, http.raw);

  // An Unbind to a missing local peer vanishes; a Result (a response) too.
  a->send(iface_msg<M::Unbind>(a->id, missing, 0, 7));
  M::Result lost;
  lost.hdr.flags = 0x4000;
  lost.hdr.src_id = a->id;
  lost.hdr.dst_id = missing;
  a->send(lost);
  // Another router's id without a way out: logged, answered unreachable.
  a->send(call(a->id, remote, 12));
  auto rr = a->recv();
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->get_if<M::Result>()->msg.call_id, 12u);
  EXPECT_EQ(rr->hdr().src_id, remote);
  EXPECT_TRUE(LogCapture::get().contains("RwLock can't be locked as a reader (multi_router_peer)"));
}

TEST_P(RouterE2E, MessagesUnderAnotherSourceAreDropped) {
  start();
  auto a = joined();
  auto b = joined();
  auto c = joined();
  a->send(call(c->id, b->id, 1));  // a pretends to be c
  a->send(call(a->id, b->id, 2));
  auto got = b->recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_if<M::Call>()->msg.call_id, 2u);
  EXPECT_FALSE(c->recv(200ms));
  EXPECT_TRUE(LogCapture::get().contains(fmt::format("Call with source {} is not from this peer, dropped",
                                                     tevrpc::tev_id_hex(c->id))));
}

TEST_P(RouterE2E, BindContextsFollowBindTrafficAndRemoval) {
  start();
  auto client = joined();
  auto server = joined();
  client->send(iface_msg<M::Bind>(client->id, server->id, 0, 7));
  ASSERT_TRUE(server->recv());
  server->send(iface_msg<M::Bind>(server->id, client->id, 0x4000, 7));
  ASSERT_TRUE(client->recv());
  const std::string key = fmt::format("{}:{}:7", client->id, server->id);
  for (TevId owner : {client->id, server->id}) {
    EXPECT_TRUE(*cache_->sismember("rpc_bind_context" + std::to_string(owner), key));
    EXPECT_EQ(**cache_->hget<std::string>("rpc_bind_state" + std::to_string(owner), key), "Bound");
  }

  // The server leaves: the client is told, and the context goes under both owners.
  server->close();
  auto notice = client->recv();
  ASSERT_TRUE(notice);
  auto* u = notice->get_if<M::Unbind>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->hdr.src_id, server->id);
  EXPECT_EQ(u->hdr.dst_id, client->id);
  EXPECT_EQ(u->hdr.flags, 0x1000);
  EXPECT_EQ(u->hdr.size, 22u);
  ASSERT_EQ(u->msg.ifaces.size(), 1u);
  EXPECT_EQ(u->msg.ifaces[0].id, 7);
  EXPECT_EQ(u->msg.ifaces[0].flags, tevrpc::kDefFlagNoProcs);
  ASSERT_TRUE(support::eventually([&] { return !allocated(server->id); }));
  for (TevId owner : {client->id, server->id}) {
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(owner)), 0u);
  }
}

// What a peer's set-up costs in exchanges with Redis (each one a full round
// trip to a Redis that may be far or slow): a Register or a Bind takes one
// cache step whatever the number of its names (plus the pool's check of the
// connection), and names the router knows take none.
TEST_P(RouterE2E, RegisterAndBindTakeAFewRedisRoundTripsWhateverTheirSize) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "round trips to Redis";
  support::DelayingProxy proxy(server_->port());
  redis_cache::PoolOptions po;
  po.max_size = 4;
  po.connection_timeout = 1000ms;
  auto through = RedisCache::new_redis(proxy.host(), std::nullopt, std::nullopt, po);
  ASSERT_TRUE(through) << through.error().display();
  cache_.emplace(std::move(through).value());
  start(1, {}, [](tevrpc::RouterOptions& o) { o.liveness_refresh = 3600s; });  // no refresh in between
  auto client = joined();
  auto server = joined();

  M::Register reg;
  for (const char* name : {"KivServer", "KivClient"}) {
    TevRpcIfaceDef d{0, tevrpc::kDefFlagName, name, {}};
    for (int p = 0; p < 10; ++p) d.procs.push_back({0, tevrpc::kDefFlagName, "proc" + std::to_string(p)});
    reg.msg.ifaces.push_back(std::move(d));
  }
  struct Step {
    std::string name;
    std::function<void()> run;
    std::uint64_t at_most;
  };
  std::vector<TevRpcIfaceDef> answered;
  const Step steps[] = {
      {"Register of 22 new names",
       [&] {
         server->send(reg);
         auto a = server->recv();
         ASSERT_TRUE(a);
         answered = a->get_if<M::Register>()->msg.ifaces;
       },
       2},
      {"Register of the same names again",
       [&] {
         client->send(reg);
         auto a = client->recv();
         ASSERT_TRUE(a);
         EXPECT_EQ(a->get_if<M::Register>()->msg.ifaces, answered);
       },
       0},
      {"Bind of 8 interfaces",
       [&] {
         M::Bind bind;
         bind.hdr.src_id = client->id;
         bind.hdr.dst_id = server->id;
         for (std::uint16_t i = 1; i <= 8; ++i) bind.msg.ifaces.push_back({i, tevrpc::kDefFlagNoProcs, "", {}});
         client->send(bind);
         ASSERT_TRUE(server->recv());
         bind.hdr = {};
         bind.hdr.flags = 0x4000;
         bind.hdr.src_id = server->id;
         bind.hdr.dst_id = client->id;
         server->send(bind);
         ASSERT_TRUE(client->recv());
       },
       2},
      {"Identify with a free name",
       [&] {
         client->send(identify("someone"));
         EXPECT_EQ(flags_of(client->recv()), 0x4000);
       },
       2},
      {"Resolve",
       [&] {
         server->send(resolve("someone"));
         EXPECT_EQ(flags_of(server->recv()), 0x4000);
       },
       2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    proxy.reset_round_trips();
    step.run();
    EXPECT_LE(proxy.round_trips(), step.at_most);
  }
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].id, 2);
  EXPECT_EQ(answered[1].procs.at(9).id, 10);
  for (std::uint16_t i = 1; i <= 8; ++i) {
    const std::string key = fmt::format("{}:{}:{}", client->id, server->id, i);
    for (TevId owner : {client->id, server->id}) {
      EXPECT_EQ(**cache_->hget<std::string>("rpc_bind_state" + std::to_string(owner), key), "Bound");
    }
  }
}

TEST_P(RouterE2E, FailedBindAndUnbindResponsesClearTheContext) {
  start();
  auto client = joined();
  auto server = joined();
  const std::string key = fmt::format("{}:{}:7", client->id, server->id);
  const std::string owner_set = "rpc_bind_context" + std::to_string(client->id);
  auto bind_rsp = [&](std::uint16_t def_flags) {
    client->send(iface_msg<M::Bind>(client->id, server->id, 0, 7));  // only an answer makes a context
    ASSERT_TRUE(server->recv());
    server->send(iface_msg<M::Bind>(server->id, client->id, 0x4000, 7, def_flags));
    ASSERT_TRUE(client->recv());
  };
  bind_rsp(0x8023);  // AlreadyBound counts as bound
  EXPECT_TRUE(*cache_->sismember(owner_set, key));
  bind_rsp(0x801E);  // NotFound: the stored context is failed and deleted
  EXPECT_FALSE(*cache_->sismember(owner_set, key));

  bind_rsp(0);
  ASSERT_TRUE(*cache_->sismember(owner_set, key));
  client->send(iface_msg<M::Unbind>(client->id, server->id, 0, 7));
  ASSERT_TRUE(server->recv());
  EXPECT_TRUE(*cache_->sismember(owner_set, key));  // a request without failure changes nothing
  server->send(iface_msg<M::Unbind>(server->id, client->id, 0x4000, 7));
  ASSERT_TRUE(client->recv());
  EXPECT_FALSE(*cache_->sismember(owner_set, key));
  EXPECT_FALSE(*cache_->sismember("rpc_bind_context" + std::to_string(server->id), key));
}

TEST_P(RouterE2E, ALeavingPeerCannotBeFoundThroughItsRecycledId) {
  start();
  auto a = joined();
  auto b = joined();
  a->send(identify("shared"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  b->send(identify("shared"));  // an unproven name moves
  ASSERT_EQ(flags_of(b->recv()), 0x4000);
  const TevId a_id = a->id;
  a->close();
  ASSERT_TRUE(support::eventually([&] { return !allocated(a_id); }));
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a_id))->has_value());
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "shared"), b->id);
  EXPECT_TRUE(LogCapture::get().contains(
      fmt::format("Identity shared already belongs to another peer {}", b->id)));
}

TEST_P(RouterE2E, RemoteMessagesAreDeliveredToLocalPeers) {
  start(1);
  auto a = joined();
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto c = call(0x00050002, a->id, i);
    TevRpcMessage m(std::move(c));
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  }
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto got = a->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get_if<M::Call>()->msg.call_id, i);
  }
}

using router_test::CapturingInterceptor;

TEST_P(RouterE2E, MessagesForOtherRoutersLeaveThroughTheMultiRouterPeer) {
  auto seen = std::make_shared<CapturingInterceptor::Seen>();
  start(1, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen)); });
  auto a = joined();
  a->send(call(a->id, 0x00070001, 21));
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->taken.size() == 1;
  }));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->taken[0].get_if<M::Call>()->msg.call_id, 21u);
}

TEST_P(RouterE2E, BindPartnersOnOtherRoutersAreToldThroughTheMultiRouterPeer) {
  auto seen = std::make_shared<CapturingInterceptor::Seen>();
  start(1, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen)); });
  auto client = joined();
  const TevId remote_server = 0x00070003;
  client->send(iface_msg<M::Bind>(client->id, remote_server, 0, 5));
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->taken.size() == 1;
  }));
  {
    std::lock_guard lock(seen->mutex);
    seen->taken.clear();
  }
  // The remote server's Bind response arrives through the inbox.
  TevRpcMessage m(iface_msg<M::Bind>(remote_server, client->id, 0x4000, 5));
  m.set_header_lengths();
  tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  ASSERT_TRUE(client->recv());
  const std::string key = fmt::format("{}:{}:5", client->id, remote_server);
  EXPECT_TRUE(*cache_->sismember("rpc_bind_context" + std::to_string(client->id), key));

  client->close();
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return !seen->taken.empty();
  }));
  {
    std::lock_guard lock(seen->mutex);
    auto* u = seen->taken[0].get_if<M::Unbind>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.src_id, client->id);
    EXPECT_EQ(u->hdr.dst_id, remote_server);
    EXPECT_EQ(u->hdr.flags, 0);
  }
  ASSERT_TRUE(support::eventually([&] { return !allocated(client->id); }));
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(client->id)), 0u);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(remote_server)), 0u);
}

TEST_P(RouterE2E, StopCompletesTheStopFuture) {
  start();
  EXPECT_FALSE(router_.stop_future->ready());
  EXPECT_TRUE(tevrpc::TevRpcRouter::stop(std::move(*router_.stop_sender)));
  EXPECT_TRUE(router_.stop_future->wait_for(1000ms));
  auto a = joined();  // still running
  EXPECT_NE(a->id, 0u);
}

INSTANTIATE_TEST_SUITE_P(Caches, RouterE2E, ::testing::Values(Variant::Memory, Variant::Redis),
                         [](const auto& info) { return info.param == Variant::Memory ? "Memory" : "Redis"; });

// Two peers over WebSocket: handshake, then a call from one to the other.
net::awaitable<std::vector<TevRpcMessage>> ws_exchange(std::uint16_t port) {
  auto url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<TevRpcMessage> got;
  std::vector<tevrpc::transport::MessageStreamPtr> streams;
  std::vector<tevrpc::transport::MessageSinkPtr> sinks;
  std::vector<TevId> ids;
  for (int i = 0; i < 2; ++i) {
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(url);
    // Named: GCC 12 destroys a temporary argument of a co_await expression twice.
    tevrpc::transport::ConnectOptions options;
    auto t = co_await tevrpc::transport::TevRpcTransport::connect(std::move(*uri), options);
    if (!t) co_return got;
    streams.push_back(t->message_stream());
    sinks.push_back(t->message_sink());
    TevRpcMessage hs = M::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}};
    hs.set_header_lengths();
    (void)sinks.back()->send(std::move(hs));
    (void)co_await sinks.back()->flush();
    auto answer = co_await streams.back()->next();
    if (!answer || !*answer) co_return got;
    ids.push_back((*answer)->hdr().dst_id);
    got.push_back(std::move(**answer));
  }
  TevRpcMessage c = call(ids[0], ids[1], 99);
  c.set_header_lengths();
  (void)sinks[0]->send(std::move(c));
  (void)co_await sinks[0]->flush();
  auto delivered = co_await streams[1]->next();
  if (delivered && *delivered) got.push_back(std::move(**delivered));
  co_return got;
}

TEST(RouterWebSocket, PeersHandshakeAndCallOverWs) {
  RouterHarness h;
  h.start(RedisCache::new_memory(), 4, {}, {}, "ws");
  net::io_context client;
  auto done = net::co_spawn(client, ws_exchange(h.port), net::use_future);
  client.run_for(5s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  auto got = done.get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].hdr().flags, 0x4000);
  EXPECT_EQ(got[0].hdr().dst_id & 0xFFFF0000u, 0x40000u);
  ASSERT_NE(got[2].get_if<M::Call>(), nullptr);
  EXPECT_EQ(got[2].get_if<M::Call>()->msg.call_id, 99u);
  EXPECT_EQ(got[2].hdr().src_id, got[0].hdr().dst_id);
}

// A Handshake and the messages behind it in one WebSocket message, which is
// then larger than any Handshake: the peer is admitted and each message is
// answered, as when they come in one TCP write.
net::awaitable<std::vector<TevRpcMessage>> ws_handshake_and_register(std::uint16_t port, std::string bytes) {
  support::RawPeer peer(co_await support::connect_link(support::Wire::Ws, {net::ip::address_v4::loopback(), port}));
  co_await peer.link().write(bytes);
  std::vector<TevRpcMessage> got;
  while (got.size() < 2) {
    while (!peer.has_message()) co_await peer.fill();
    tevrpc::ByteReader in(*peer.pop());
    auto m = TevRpcMessage::read_from(in);
    if (!m) break;
    got.push_back(std::move(*m));
  }
  co_return got;
}

TEST(RouterWebSocket, HandshakeAndRegisterInOneWebSocketMessageAreAnswered) {
  RouterHarness h;
  h.start(RedisCache::new_memory(), 4, {}, {}, "ws");
  TevRpcMessage hs = M::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}};
  hs.set_header_lengths();
  std::string bytes;
  ASSERT_TRUE(hs.write_to(bytes));
  // A Register of exactly 1,440 bytes: procedures with long names, the last
  // one filling it up.
  M::Register reg;
  reg.msg.ifaces.push_back({0, tevrpc::kDefFlagName, "Svc", {}});
  auto encoded_size = [&] {
    TevRpcMessage m(reg);
    m.set_header_lengths();
    std::string out;
    (void)m.write_to(out);
    return out.size();
  };
  auto& procs = reg.msg.ifaces[0].procs;
  while (encoded_size() + 110 < 1440) procs.push_back({0, tevrpc::kDefFlagName, "p" + std::string(99, 'x')});
  procs.push_back({0, tevrpc::kDefFlagName, "q"});
  procs.back().name.append(1440 - encoded_size(), 'x');
  ASSERT_EQ(encoded_size(), 1440u);
  TevRpcMessage m(reg);
  m.set_header_lengths();
  ASSERT_TRUE(m.write_to(bytes));
  net::io_context client;
  auto done = net::co_spawn(client, ws_handshake_and_register(h.port, bytes), net::use_future);
  client.run_for(5s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  auto got = done.get();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[0].get_if<M::Handshake>(), nullptr);
  EXPECT_EQ(got[0].hdr().flags, tevrpc::kFlagResponse);
  auto* answer = got[1].get_if<M::Register>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(got[1].hdr().dst_id, got[0].hdr().dst_id);
  ASSERT_EQ(answer->msg.ifaces.size(), 1u);
  EXPECT_NE(answer->msg.ifaces[0].id, 0);
}

TEST(RouterLifecycle, TevIdBaseIsRouterIdShifted) {
  struct Case {
    std::uint16_t router_id;
    TevId base;
  };
  for (const auto& c : {Case{0, 0}, Case{1, 65536}, Case{65535, 4294901760u}}) {
    SCOPED_TRACE(c.router_id);
    auto [r, s] = tevrpc::TevRpcRouter::create(c.router_id, RedisCache::new_memory(), "tcp://127.0.0.1:1", std::nullopt);
    EXPECT_EQ(r.tev_id_base(), c.base);
  }
}

TEST(RouterLifecycle, StopBeforeSpawnLeavesACompletedFuture) {
  support::TestRuntime runtime({.threads = 1, .blocking_threads = 1});
  tevrpc::RouterOptions options;
  options.cache_pool = runtime.pool();
  const support::PortReservation reserved;  // held until the router is gone
  const auto port = reserved.port();
  auto [r, s] = tevrpc::TevRpcRouter::create(1, RedisCache::new_memory(), "tcp://127.0.0.1:" + std::to_string(port),
                                             std::nullopt, options);
  EXPECT_TRUE(tevrpc::TevRpcRouter::stop(std::move(s)));
  auto future = tevrpc::TevRpcRouter::spawn(std::move(r), runtime.executor());
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->ready());
  RawPeer p(port);
  EXPECT_NE(p.join(), 0u);  // the router runs all the same
}

TEST(RouterLifecycle, FailedSpawnDropsTheStopFuture) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});
  struct Case {
    std::string_view name;
    std::string url;
    bool with_pool;
    std::string want;
  };
  const Case cases[] = {
      {"unknown scheme", "udp://127.0.0.1:1", true, "Invalid protocol: udp"},
      // Nobody could join a pool of the router's own before its runtime goes.
      {"no cache pool", "tcp://127.0.0.1:1", false, "The router needs the host's cache pool to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tevrpc::RouterOptions options;
    if (c.with_pool) options.cache_pool = runtime.pool();
    auto [r, s] = tevrpc::TevRpcRouter::create(1, RedisCache::new_memory(), c.url, std::nullopt, options);
    auto spawned = tevrpc::TevRpcRouter::spawn(std::move(r), runtime.executor());
    ASSERT_FALSE(spawned);
    EXPECT_NE(spawned.error().display().find(c.want), std::string::npos) << spawned.error().display();
    EXPECT_FALSE(tevrpc::TevRpcRouter::stop(std::move(s)));
  }
}

TEST(RouterLifecycle, IdAllocationGivesUpWhenTheRouterIsFull) {
  auto cache = RedisCache::new_memory();
  std::vector<std::uint32_t> all;
  for (std::uint32_t n = 1; n <= 0xFFFF; ++n) all.push_back(0x10000 | n);
  ASSERT_TRUE(cache.sadd("allocated_tev_id", all));
  RouterHarness h;
  h.start(cache, 1);
  RawPeer p(h.port);
  auto a = p.handshake();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hdr().flags, 0xC021);
  EXPECT_EQ(a->hdr().dst_id, 0u);
  EXPECT_TRUE(p.closed_within());
}

// ---- Attacks: what one connection can do to the router is bounded ----

// A library peer of the host, connected in process, that identifies as `name`.
struct HostPeer {
  std::optional<tevrpc::TevRpcPeerHandle> handle;
  TevId id = 0;
  bool identified = false;
};

HostPeer host_peer(const tevrpc::InProcessConnector& connector, net::any_io_executor ex, const std::string& name) {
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

std::optional<TevRpcMessage> resolve_name(RawPeer& p, const std::string& name) {
  p.send(resolve(name));
  return p.recv();
}

TEST_P(RouterE2E, ReservedNameGoesOnlyToTheHostsOwnConnection) {
  std::optional<tevrpc::InProcessConnector> connector;
  start(2, [&](tevrpc::TevRpcRouter& r) { connector.emplace(r.in_process_connector()); },
        [](tevrpc::RouterOptions& o) { o.reserved_names = {"kiv"}; });
  // Nobody holds "kiv" yet: still refused, under either form.
  for (const char* name : {"kiv", "kiv131072"}) {
    SCOPED_TRACE(name);
    auto squatter = joined();
    squatter->send(identify(name));
    EXPECT_EQ(flags_of(squatter->recv()), 0xC021);
  }
  EXPECT_FALSE(cache_->hget<std::string>("identities_records", "kiv131072")->has_value());

  auto host = host_peer(*connector, router_.executor(), "kiv");
  ASSERT_TRUE(host.identified);
  auto other = joined();
  auto found = resolve_name(*other, "kiv");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hdr().flags, 0x4000);
  EXPECT_EQ(found->get_if<M::Resolve>()->msg.node_id, host.id);

  // The host's peer goes away: in the gap the name is still nobody else's,
  // and the host's next connection takes it again.
  auto gone = net::co_spawn(router_.executor(), host.handle->exit(), net::use_future);
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(
      support::eventually([&] { return !cache_->hget<std::string>("identities_records", "kiv131072")->has_value(); }));
  auto squatter = joined();
  squatter->send(identify("kiv"));
  EXPECT_EQ(flags_of(squatter->recv()), 0xC021);
  auto again = host_peer(*connector, router_.executor(), "kiv");
  ASSERT_TRUE(again.identified);
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "kiv131072"), again.id);
}

TEST_P(RouterE2E, ANameThatMovesTakesItsReverseRecordAlong) {
  start();
  auto a = joined();
  auto b = joined();
  a->send(identify("shared"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  b->send(identify("shared"));  // an unproven name moves to b
  ASSERT_EQ(flags_of(b->recv()), 0x4000);
  M::Resolve reverse;
  reverse.hdr.flags = tevrpc::kFlagReverse;
  reverse.msg.node_id = a->id;
  a->send(reverse);
  auto r = a->recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr().flags, 0xC11E);  // a no longer answers to the name
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  EXPECT_EQ(**cache_->hget<std::string>("tev_address_records", std::to_string(b->id)), "shared");
}

TEST_P(RouterE2E, RegisterIsBoundedAndRefusedNamesAreNotStored) {
  std::vector<TevRpcIfaceDef> host_ifaces{{0, tevrpc::kDefFlagName, "KivServer", {{0, tevrpc::kDefFlagName, "Login"}}}};
  start(1, [&](tevrpc::TevRpcRouter& r) { ASSERT_TRUE(r.register_ifaces(host_ifaces)); },
        [](tevrpc::RouterOptions& o) {
          o.max_register_ifaces = 3;
          o.max_register_procs = 8;
          o.max_registry_procs_per_iface = 12;
          o.cache_slice = 3;
        });
  ASSERT_EQ(host_ifaces[0].procs[0].id, 1);
  auto procs = [](const std::string& prefix, int n) {
    std::vector<tevrpc::TevRpcProcDef> out;
    for (int i = 0; i < n; ++i) out.push_back({0, tevrpc::kDefFlagName, prefix + std::to_string(i)});
    return out;
  };
  auto reg = [&](RawPeer& p, std::vector<TevRpcIfaceDef> defs) {
    M::Register m;
    m.msg.ifaces = std::move(defs);
    p.send(m);
    auto a = p.recv();
    return a ? a->get_if<M::Register>()->msg.ifaces : std::vector<TevRpcIfaceDef>{};
  };
  auto attacker = joined();
  // Too many procedures in one definition, too many definitions in one message.
  auto answer = reg(*attacker, {{0, tevrpc::kDefFlagName, "Big", procs("p", 9)},
                                {0, tevrpc::kDefFlagName, "A", {}},
                                {0, tevrpc::kDefFlagName, "B", {}},
                                {0, tevrpc::kDefFlagName, "C", {}}});
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[0].flags, 0x8001);
  EXPECT_EQ(answer[1].flags, tevrpc::kDefFlagName);
  EXPECT_EQ(answer[2].flags, tevrpc::kDefFlagName);
  EXPECT_EQ(answer[3].flags, 0x8001);
  EXPECT_FALSE(*cache_->sismember("tev_ifaces", "Big"));
  EXPECT_FALSE(*cache_->sismember("tev_ifaces", "C"));
  // Filling the host's interface: names past the bound are refused and not stored.
  answer = reg(*attacker, {{0, tevrpc::kDefFlagName, "KivServer", procs("x", 8)}});
  EXPECT_EQ(answer.at(0).flags, tevrpc::kDefFlagName);
  answer = reg(*attacker, {{0, tevrpc::kDefFlagName, "KivServer", procs("y", 8)}});
  EXPECT_EQ(answer.at(0).flags, 0x8001);
  EXPECT_EQ(*cache_->scard("tev_procs:KivServer"), 12u);
  // The host's own procedure keeps the id it got before any peer came.
  auto server = joined();
  answer = reg(*server, {{0, tevrpc::kDefFlagName, "KivServer", {{0, tevrpc::kDefFlagName, "Login"}}}});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].flags, tevrpc::kDefFlagName);
  EXPECT_EQ(answer[0].procs.at(0).id, 1);
}

// Bind responses that answer no Bind request make no context, so a victim
// collects no bind partners (and no Unbind notices when they leave).
TEST_P(RouterE2E, UnsolicitedBindResponsesMakeNoContext) {
  start();
  auto victim = joined();
  auto attacker = joined();
  M::Bind rsp;
  rsp.hdr.flags = 0x4000;
  rsp.hdr.src_id = attacker->id;
  rsp.hdr.dst_id = victim->id;
  for (std::uint16_t i = 1; i <= 50; ++i) rsp.msg.ifaces.push_back({i, tevrpc::kDefFlagNoProcs, "", {}});
  attacker->send(rsp);
  ASSERT_TRUE(victim->recv());
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(victim->id)), 0u);
  attacker->close();
  EXPECT_FALSE(victim->recv(300ms));  // no Unbind notices
}

// One connection's stream of refused messages writes a few lines, then a count.
TEST_P(RouterE2E, RepeatedWarningsOfOneConnectionAreCountedNotWritten) {
  start();
  auto a = joined();
  auto b = joined();
  for (std::uint32_t i = 0; i < 200; ++i) a->send(call(b->id, b->id, i));  // forged source, every time
  a->send(call(a->id, b->id, 999));
  ASSERT_TRUE(b->recv());
  const std::string text = LogCapture::get().text();
  std::size_t lines = 0;
  for (auto at = text.find("is not from this peer"); at != std::string::npos;
       at = text.find("is not from this peer", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(tevrpc::LogBudget::kBurst));
  // A name cannot start a forged line of its own.
  a->send(identify("kiv\nERROR forged"));
  ASSERT_TRUE(a->recv());
  EXPECT_EQ(LogCapture::get().text().find("\nERROR forged"), std::string::npos);
}

// Heavy Registers from four connections: another peer's admission and
// Resolve wait for at most a slice of their cache work, not for all of it.
TEST_P(RouterE2E, HeavyCacheWorkOfSomeConnectionsDoesNotHoldUpOthers) {
  start();
  std::vector<TevRpcIfaceDef> defs;
  for (int i = 0; i < 8; ++i) {
    TevRpcIfaceDef d{0, tevrpc::kDefFlagName, "Heavy" + std::to_string(i), {}};
    for (int p = 0; p < 256; ++p) d.procs.push_back({0, tevrpc::kDefFlagName, "proc" + std::to_string(p)});
    defs.push_back(std::move(d));
  }
  M::Register heavy;
  heavy.msg.ifaces = defs;
  {
    auto first = joined();  // the names exist: every later Register re-reads them all
    first->send(heavy);
    ASSERT_TRUE(first->recv(20000ms));
  }
  std::vector<std::unique_ptr<RawPeer>> attackers;
  for (int i = 0; i < 4; ++i) attackers.push_back(joined());
  const auto work_began = std::chrono::steady_clock::now();
  for (auto& a : attackers) {
    for (int n = 0; n < 3; ++n) a->send(heavy);
  }
  auto victim = joined();  // admitted meanwhile
  ASSERT_NE(victim->id, 0u);
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = resolve_name(*victim, "nobody");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(r);
  }
  for (auto& a : attackers) {
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(a->recv(30000ms));  // their work is done all the same
  }
  // A Resolve waits for at most a slice of the others' work: within 100 ms, or
  // a quarter of that work where a slow build makes the work itself long. One
  // held up behind the work waits for most of it.
  const auto work = std::chrono::steady_clock::now() - work_began;
  EXPECT_LT(slowest, std::max<std::chrono::steady_clock::duration>(100ms, work / 4))
      << "the others' work took " << std::chrono::duration_cast<std::chrono::milliseconds>(work).count() << " ms";
}

// Registers as large as a message may be (20 interfaces of 65,535
// procedures, about 16 MB) from four connections at once: while they are
// read, decoded and answered, another peer's Resolves are answered without
// waiting for that work (each waits less than decoding one such message
// takes here: seconds in a debug build), and each sender gets its whole
// answer.
TEST_P(RouterE2E, RegistersOfTheLargestSizeFromSomeConnectionsDoNotHoldUpOthers) {
  start();
  M::Register huge;
  for (int i = 0; i < 20; ++i) {
    TevRpcIfaceDef d{0, tevrpc::kDefFlagName, "Huge" + std::to_string(i), {}};
    d.procs.reserve(65535);
    for (int p = 0; p < 65535; ++p) d.procs.push_back({0, tevrpc::kDefFlagName, std::to_string(p)});
    huge.msg.ifaces.push_back(std::move(d));
  }
  TevRpcMessage m(std::move(huge));
  m.set_header_lengths();
  std::string bytes;
  ASSERT_TRUE(m.write_to(bytes));
  ASSERT_LE(bytes.size(), tevrpc::kMaxMessageSize);
  ASSERT_GT(bytes.size(), tevrpc::kMaxMessageSize * 3 / 4);
  std::size_t answer_size = bytes.size();
  for (const auto& d : m.get_if<M::Register>()->msg.ifaces) answer_size -= 2 + d.name.size();
  // What one such message takes to decode in this build on this machine: a
  // Resolve that waited behind the decoding of one waited at least that long.
  const auto decode_started = std::chrono::steady_clock::now();
  {
    tevrpc::ByteReader in(bytes);
    ASSERT_TRUE(TevRpcMessage::read_from(in));
  }
  const auto decode_took = std::chrono::steady_clock::now() - decode_started;

  auto victim = joined();
  std::vector<std::unique_ptr<RawPeer>> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(joined());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (auto& s : senders) {
    threads.emplace_back([&, peer = s.get()] {
      if (!peer->try_send_bytes(bytes)) return;
      // Each interface is refused (too many procedures) and listed back
      // with all its procedures, under failure flags that leave its name
      // out. The answer is not decoded here, where that would take the CPU
      // that the measure needs.
      auto a = peer->recv_encoded(60000ms);
      if (a && a->size() == answer_size && (*a)[support::kTypeAt] == bytes[support::kTypeAt]) ++answered;
    });
  }
  auto slowest = std::chrono::steady_clock::duration::zero();
  int resolves = 0;
  while (answered.load() < 4 && resolves < 2000) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = resolve_name(*victim, "nobody");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    ++resolves;
    if (!r) break;
  }
  for (auto& t : threads) t.join();
  std::cout << resolves << " Resolves during the Registers, the slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms (one decode "
            << std::chrono::duration_cast<std::chrono::milliseconds>(decode_took).count() << " ms)\n";
  EXPECT_EQ(answered.load(), 4);
  EXPECT_LT(slowest, decode_took);
}

// Silent connections from one source take at most their share of the
// connections waiting for a first message; others are still admitted.
TEST_P(RouterE2E, OneSourceCannotTakeTheWholeHandshakeBacklog) {
  start(1, {}, [](tevrpc::RouterOptions& o) { o.handshake_timeout = 5000ms; });
  net::io_context io;
  std::vector<net::ip::tcp::socket> silent;
  for (int i = 0; i < 80; ++i) {
    net::ip::tcp::socket s(io);
    s.open(net::ip::tcp::v4());
    s.bind({net::ip::make_address("127.0.0.2"), 0});
    s.connect({net::ip::make_address("127.0.0.1"), router_.port});
    silent.push_back(std::move(s));
  }
  // The router closes those past the share at once; the others stay open
  // for the handshake time.
  const int over_share = 80 - static_cast<int>(tevrpc::transport::async::tcp_listener::kMaxPendingPerSource);
  std::vector<bool> ended(silent.size(), false);
  int closed = 0;
  auto past_share_closed = [&] {
    for (std::size_t i = 0; i < silent.size(); ++i) {
      pollfd p{silent[i].native_handle(), POLLIN, 0};
      if (ended[i] || ::poll(&p, 1, 0) <= 0) continue;
      char c;
      boost::system::error_code ec;
      if (silent[i].read_some(net::buffer(&c, 1), ec) == 0 && ec) {
        ended[i] = true;
        ++closed;
      }
    }
    return closed >= over_share;
  };
  EXPECT_TRUE(support::eventually(past_share_closed, 3000ms));
  EXPECT_EQ(closed, over_share);
  auto other = joined();  // from 127.0.0.1
  EXPECT_NE(other->id, 0u);
}

// Only handshakes under way count against a source's share: once admitted, a
// peer no longer holds a place, so one address (a NAT, a gateway) can keep
// more peers connected than it may have handshaking at once.
TEST_P(RouterE2E, AdmittedPeersNoLongerHoldAHandshakePlace) {
  start();
  const int count = static_cast<int>(tevrpc::transport::async::tcp_listener::kMaxPendingPerSource) + 8;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < count; ++i) {
    peers.push_back(joined());
    ASSERT_NE(peers.back()->id, 0u) << "peer " << i << " was not admitted";
  }
}

// Binds `client` to `server` on another router (the router remembers the
// Bind and answers it unreachable), then keeps both cache threads busy until
// the returned promise is set: the bookkeeping of a Bind response waits.
std::promise<void> RouterE2E::bind_with_a_stalled_cache(RawPeer& client, TevId server) {
  client.send(iface_msg<M::Bind>(client.id, server, 0, 5));
  EXPECT_TRUE(client.recv());
  std::promise<void> release;
  auto busy = release.get_future().share();
  for (int i = 0; i < 2; ++i) net::post(router_.pool(), [busy] { busy.wait(); });
  return release;
}

// Messages from other routers: bounded in bytes, and one whose forwarding
// waits for the cache does not hold up the messages of other sources.
TEST_P(RouterE2E, RemoteInboxIsBoundedInBytesAndOneSlowMessageHoldsUpNoOther) {
  start(1, {}, [](tevrpc::RouterOptions& o) { o.remote_inbox_bytes = 256 * 1024; });
  auto client = joined();
  const TevId slow_server = 0x00070003;
  const TevId other = 0x00080004;
  auto release = bind_with_a_stalled_cache(*client, slow_server);
  auto deliver = [&](TevRpcMessage m) {
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  };
  deliver(iface_msg<M::Bind>(slow_server, client->id, 0x4000, 5));
  deliver(call(other, client->id, 1));
  auto first = client->recv();
  ASSERT_TRUE(first);
  EXPECT_NE(first->get_if<M::Call>(), nullptr);  // the other source's Call did not wait
  // Past the byte bound messages are dropped (these wait behind the slow one).
  deliver(call(slow_server, client->id, 2, std::string(200 * 1024, 'x')));
  deliver(call(slow_server, client->id, 3, std::string(200 * 1024, 'x')));
  release.set_value();
  std::vector<std::uint32_t> calls;
  bool bind_seen = false;
  while (auto m = client->recv(500ms)) {
    if (auto* c = m->get_if<M::Call>()) calls.push_back(c->msg.call_id);
    if (m->get_if<M::Bind>()) bind_seen = true;
  }
  EXPECT_TRUE(bind_seen);
  EXPECT_EQ(calls, std::vector<std::uint32_t>{2});
}

// Messages handed over in the receiving thread go out at once, except behind
// a message of their source's lane that still waits: a source's order holds.
TEST_P(RouterE2E, RemoteMessagesForwardedAtOnceKeepTheirSourcesOrder) {
  start(1);
  auto client = joined();
  const TevId slow_server = 0x00070003;
  const TevId other = 0x00080004;
  auto release = bind_with_a_stalled_cache(*client, slow_server);
  auto hand_over = [&](TevRpcMessage m) {
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_now(*router_.inbox, std::move(m));
  };
  hand_over(iface_msg<M::Bind>(slow_server, client->id, 0x4000, 5));  // waits for the cache
  hand_over(call(slow_server, client->id, 1));                        // must not pass it
  hand_over(call(other, client->id, 2));
  tevrpc::TevRpcRouter::end_remote_burst(*router_.inbox);
  auto first = client->recv();
  ASSERT_TRUE(first);
  ASSERT_NE(first->get_if<M::Call>(), nullptr);
  EXPECT_EQ(first->get_if<M::Call>()->msg.call_id, 2u);
  release.set_value();
  auto second = client->recv();
  ASSERT_TRUE(second);
  EXPECT_NE(second->get_if<M::Bind>(), nullptr);
  auto third = client->recv();
  ASSERT_TRUE(third);
  ASSERT_NE(third->get_if<M::Call>(), nullptr);
  EXPECT_EQ(third->get_if<M::Call>()->msg.call_id, 1u);
  // Once the lane is empty again, its source's messages go out at once too.
  hand_over(call(slow_server, client->id, 3));
  tevrpc::TevRpcRouter::end_remote_burst(*router_.inbox);
  auto fourth = client->recv();
  ASSERT_TRUE(fourth);
  ASSERT_NE(fourth->get_if<M::Call>(), nullptr);
  EXPECT_EQ(fourth->get_if<M::Call>()->msg.call_id, 3u);
}

// An orderly stop gives back what the router's peers held in the cache, so
// that a name is not left held by a peer that is gone.
TEST_P(RouterE2E, AnOrderlyStopGivesBackWhatThePeersHeld) {
  std::optional<tevrpc::RouterReleaser> releaser;
  start(1, [&](tevrpc::TevRpcRouter& r) { releaser.emplace(r.releaser()); });
  auto a = joined();
  auto b = joined();
  a->send(identify("alice"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  b->send(iface_msg<M::Bind>(b->id, a->id, 0, 4));
  ASSERT_TRUE(a->recv());
  a->send(iface_msg<M::Bind>(a->id, b->id, 0x4000, 4));
  ASSERT_TRUE(b->recv());
  ASSERT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b->id)), 1u);
  router_.shut();
  EXPECT_EQ(releaser->release_all(), 2u);
  EXPECT_FALSE(cache_->hget<std::string>("identities_records", "alice")->has_value());
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  EXPECT_EQ(*cache_->scard("allocated_tev_id"), 0u);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(a->id)), 0u);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b->id)), 0u);
  if (GetParam() == Variant::Redis) {
    EXPECT_FALSE(*cache_->exists("tevrpc_router_alive:1"));
  }
}

TEST_P(RouterE2E, ACrashedRoutersNamesAndIdsAreReclaimed) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share names only through Redis";
  auto short_liveness = [](tevrpc::RouterOptions& o) {
    o.liveness_ttl = 600ms;
    o.liveness_refresh = 100ms;
  };
  start(1, {}, short_liveness);
  auto a = joined();
  a->send(identify("alice"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  EXPECT_TRUE(*cache_->exists("tevrpc_router_alive:1"));

  tevrpc::RouterOptions o;
  short_liveness(o);
  RouterHarness other;
  other.start(*cache_, 2, {}, o);
  auto b = std::make_unique<RawPeer>(other.port);
  b->join();
  auto resolve_alice = [&] {
    b->send(resolve("alice"));
    auto r = b->recv();
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->hdr().flags, r->get_if<M::Resolve>()->msg.node_id) : std::make_pair(std::uint16_t{0xFFFF}, 0u);
  };

  // While router 1 runs, its peer's name is protected and found.
  EXPECT_EQ(resolve_alice(), std::make_pair(std::uint16_t{0x4000}, a->id));
  b->send(identify("alice"));
  EXPECT_EQ(flags_of(b->recv()), 0xC021);

  // Router 1 dies without giving anything back: its runtime stops and
  // nothing refreshes its liveness.
  router_.shut();
  EXPECT_TRUE(allocated(a->id));
  ASSERT_TRUE(support::eventually([&] { return !*cache_->exists("tevrpc_router_alive:1"); }));  // its liveness lapses
  EXPECT_EQ(resolve_alice().first, 0xC01E);
  b->send(identify("alice"));
  EXPECT_EQ(flags_of(b->recv()), 0x4000);
  EXPECT_EQ(resolve_alice(), std::make_pair(std::uint16_t{0x4000}, b->id));

  // Router 1 comes back: what its earlier run left is given back first.
  RouterHarness again;
  again.start(*cache_, 1, {}, o);
  EXPECT_FALSE(allocated(a->id));
  EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(a->id))->has_value());
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "alice"), b->id);
  EXPECT_TRUE(*cache_->exists("tevrpc_router_alive:1"));
}

// Redis goes away: a newcomer is refused as Unavailable after one failed
// cache step, not after a draw per failure (each its own time-out), so the
// cache pool is not held either; once Redis is back, newcomers join at once.
TEST_P(RouterE2E, NewcomersAreRefusedAtOnceWhileRedisIsAwayAndJoinAgainOnceItIsBack) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a memory cache does not go away";
  start(1, {}, [](tevrpc::RouterOptions& o) { o.handshake_timeout = 10000ms; });
  auto a = joined();
  ASSERT_NE(a->id, 0u);
  struct Restart {
    ~Restart() { server->restart(); }
    support::RedisServer* server;
  } back{server_.get()};
  server_->stop();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    RawPeer newcomer(router_.port);
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = newcomer.handshake();  // one check-out time-out (1 s) of the test's cache, not 64
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(answer) << "no answer within 3 s";
    EXPECT_EQ(answer->hdr().flags, tevrpc::kFlagResponse | tevrpc::error_code_to_flags(tevrpc::TevRpcErrorCode::Unavailable));
    EXPECT_EQ(answer->hdr().dst_id, 0u);
    EXPECT_LT(took, 2500ms);
  }
  server_->restart();
  const auto t0 = std::chrono::steady_clock::now();
  auto newcomer = joined();
  EXPECT_NE(newcomer->id, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

// ---- A shared cache: dead routers and lost records ----

constexpr const char* kRouterIds = "tevrpc_router_id";

// Liveness short enough for a test, with the host's set of router ids.
void short_cluster_liveness(tevrpc::RouterOptions& o) {
  o.liveness_ttl = 600ms;
  o.liveness_refresh = 100ms;
  o.router_id_set = kRouterIds;
}

// The ids of interfaces `names` as Register answers them for peer `p`.
std::vector<std::uint16_t> register_ifaces(RawPeer& p, const std::vector<std::string>& names) {
  M::Register m;
  for (const auto& n : names) m.msg.ifaces.push_back({0, tevrpc::kDefFlagName, n, {{0, tevrpc::kDefFlagName, "p"}}});
  p.send(m);
  std::vector<std::uint16_t> out;
  if (auto a = p.recv()) {
    for (const auto& def : a->get_if<M::Register>()->msg.ifaces) out.push_back(def.id);
  }
  return out;
}

// Peer `client` binds interface `iface` of `server`: the request, then the
// server's answer (given to `answer`: it sends it, through its router or
// that router's inbox); true once the client has the answer.
template <class Answer>
bool bind_through(RawPeer& client, TevId server, std::uint16_t iface, Answer answer) {
  client.send(iface_msg<M::Bind>(client.id, server, 0, iface));
  answer(iface_msg<M::Bind>(server, client.id, 0x4000, iface));
  while (auto m = client.recv()) {
    if (m->get_if<M::Bind>() && m->hdr().src_id == server) return m->hdr().flags == 0x4000;
  }
  return false;
}

TEST_P(RouterE2E, ADeadRoutersRecordsAndIdAreGivenBackByALiveOne) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share records only through Redis";
  for (std::uint16_t id : {1, 2}) ASSERT_TRUE(*tevrpc::TevRpcRouter::reserve_router_id(*cache_, kRouterIds, id, 10s));
  auto seen1 = std::make_shared<CapturingInterceptor::Seen>();
  auto seen2 = std::make_shared<CapturingInterceptor::Seen>();
  tevrpc::RouterOptions o;
  short_cluster_liveness(o);
  RouterHarness dying;
  dying.start(
      *cache_, 1, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen1)); }, o);
  start(
      2, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen2, 0x20000)); },
      short_cluster_liveness);

  // On router 1: a holds "alice" and is bound by a2 (same router) and to c
  // (router 3); on router 2, b is bound to a.
  RawPeer a(dying.port), a2(dying.port);
  a.join();
  a2.join();
  a.send(identify("alice"));
  ASSERT_EQ(flags_of(a.recv()), 0x4000);
  ASSERT_TRUE(bind_through(a2, a.id, 4, [&](M::Bind answer) {
    ASSERT_TRUE(a.recv());
    a.send(answer);
  }));
  const TevId c = 0x00030005;
  // The answer of a server on another router comes through the inbox, once
  // the request has left through the bridge.
  auto from_afar = [](tevrpc::RemoteMsgInbox& inbox, std::shared_ptr<CapturingInterceptor::Seen> seen) {
    return [&inbox, seen](M::Bind answer) {
      ASSERT_TRUE(support::eventually([&] {
        std::lock_guard lock(seen->mutex);
        return !seen->taken.empty() && seen->taken.back().hdr().dst_id == answer.hdr.src_id;
      }));
      TevRpcMessage m(std::move(answer));
      m.set_header_lengths();
      tevrpc::TevRpcRouter::deliver_remote_msg(inbox, std::move(m));
    };
  };
  ASSERT_TRUE(bind_through(a, c, 6, from_afar(*dying.inbox, seen1)));
  auto b = joined();
  ASSERT_TRUE(bind_through(*b, a.id, 5, from_afar(*router_.inbox, seen2)));
  ASSERT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(a.id)), 3u);
  {
    std::lock_guard lock(seen2->mutex);
    seen2->taken.clear();
  }

  // Router 1 dies without giving anything back.
  dying.shut();
  // The clean-up ends by giving the id back, then its lock.
  ASSERT_TRUE(support::eventually(
      [&] { return !*cache_->sismember(kRouterIds, 1u) && !*cache_->exists("tevrpc_router_cleanup:1"); }, 5000ms));
  for (TevId id : {a.id, a2.id}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(allocated(id));
    EXPECT_FALSE(cache_->hget<std::string>("tev_address_records", std::to_string(id))->has_value());
    EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(id)), 0u);
  }
  EXPECT_FALSE(cache_->hget<std::string>("identities_records", "alice")->has_value());
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(b->id)), 0u);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(c)), 0u);
  // Their partners are told: b here, c through the bridge.
  auto unbind = b->recv();
  ASSERT_TRUE(unbind && unbind->get_if<M::Unbind>());
  EXPECT_EQ(unbind->hdr().src_id, a.id);
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(seen2->mutex);
    return seen2->taken.size() == 1;
  }));
  {
    std::lock_guard lock(seen2->mutex);
    ASSERT_NE(seen2->taken[0].get_if<M::Unbind>(), nullptr);
    EXPECT_EQ(seen2->taken[0].hdr().dst_id, c);
  }
  // The live router keeps its own, and the dead one's id can be taken again.
  EXPECT_TRUE(*cache_->sismember(kRouterIds, 2u));
  EXPECT_TRUE(allocated(b->id));
  EXPECT_TRUE(*tevrpc::TevRpcRouter::reserve_router_id(*cache_, kRouterIds, 1, 10s));
}

// The cache loses every record (a Redis restarted without its data): no
// peer is given the tev id of a peer that is still connected, and a new
// interface name takes no id of a known one, even before the router
// publishes its records again.
TEST_P(RouterE2E, IdsAndInterfaceIdsInUseAreNeverGivenAgainAfterTheCacheLostThem) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a memory cache loses nothing";
  start(1, {}, [](tevrpc::RouterOptions& o) {
    o.handshake_timeout = 3000ms;
    o.liveness_refresh = 1h;  // nothing is published again during the test
    o.liveness_ttl = 2h;
  });
  std::vector<std::unique_ptr<RawPeer>> live;
  std::set<TevId> live_ids;
  for (int i = 0; i < 512; ++i) {
    live.push_back(joined());
    live_ids.insert(live.back()->id);
  }
  const auto known = register_ifaces(*live[0], {"Echo", "Files"});
  ASSERT_EQ(known.size(), 2u);

  server_->flush_all();
  const auto late = register_ifaces(*live[1], {"Late"});
  ASSERT_EQ(late.size(), 1u);
  EXPECT_NE(late[0], 0);
  EXPECT_EQ(std::count(known.begin(), known.end(), late[0]), 0) << "a new name took the id of a known one";
  EXPECT_EQ(register_ifaces(*live[1], {"Echo", "Files"}), known);

  // With 512 of 65,535 ids in use, 2,048 draws would hit one about 16 times.
  int reused = 0;
  for (int i = 0; i < 2048; ++i) {
    RawPeer newcomer(router_.port);
    newcomer.join();
    ASSERT_NE(newcomer.id, 0u);
    reused += live_ids.count(newcomer.id);
  }
  EXPECT_EQ(reused, 0);
}

// Within one liveness period after the cache lost its records, the router
// has published again what it holds: its id, its peers' ids, names ("kiv"
// too) and bind contexts, and the interface registry.
TEST_P(RouterE2E, ACacheThatLostItsRecordsHasThemBackWithinOneLivenessPeriod) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "a memory cache loses nothing";
  std::optional<tevrpc::InProcessConnector> connector;
  ASSERT_TRUE(*tevrpc::TevRpcRouter::reserve_router_id(*cache_, kRouterIds, 1, 10s));
  start(
      1, [&](tevrpc::TevRpcRouter& r) { connector.emplace(r.in_process_connector()); },
      [](tevrpc::RouterOptions& o) {
        short_cluster_liveness(o);
        o.liveness_ttl = 2000ms;
        o.reserved_names = {"kiv"};
      });
  auto server = host_peer(*connector, router_.executor(), "kiv");
  ASSERT_TRUE(server.identified);
  auto a = joined();
  auto b = joined();
  a->send(identify("alice"));
  ASSERT_EQ(flags_of(a->recv()), 0x4000);
  const auto ids = register_ifaces(*a, {"Echo"});
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(bind_through(*b, a->id, ids[0], [&](M::Bind answer) {
    ASSERT_TRUE(a->recv());
    a->send(answer);
  }));
  const std::string context = fmt::format("{}:{}:{}", b->id, a->id, ids[0]);

  server_->flush_all();
  const auto lost = std::chrono::steady_clock::now();
  auto c = joined();
  ASSERT_TRUE(support::eventually(
      [&] {
        auto kiv = resolve_name(*c, "kiv");
        return kiv && kiv->hdr().flags == 0x4000;
      },
      2000ms));
  const auto took = std::chrono::steady_clock::now() - lost;
  EXPECT_LT(took, 2000ms);
  std::cout << "records back after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ASSERT_TRUE(
      support::eventually([&] { return *cache_->scard("rpc_bind_context" + std::to_string(a->id)) == 1; }, 2000ms));

  EXPECT_EQ(resolve_name(*c, "kiv")->get_if<M::Resolve>()->msg.node_id, server.id);
  auto alice = resolve_name(*c, "alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->hdr().flags, 0x4000);
  EXPECT_EQ(alice->get_if<M::Resolve>()->msg.node_id, a->id);
  EXPECT_EQ(**cache_->hget<std::string>("tev_address_records", std::to_string(a->id)), "alice");
  for (TevId id : {server.id, a->id, b->id, c->id}) EXPECT_TRUE(allocated(id)) << id;
  EXPECT_TRUE(*cache_->sismember(kRouterIds, 1u));
  EXPECT_TRUE(*cache_->sismember("tev_ifaces", "Echo"));
  EXPECT_EQ(**cache_->hget<std::uint16_t>("tev_iface:Echo", "id"), ids[0]);
  EXPECT_EQ(**cache_->hget<std::uint16_t>("tev_iface:Echo", "tev_proc:p"), 1);
  for (TevId id : {a->id, b->id}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(*cache_->sismember("rpc_bind_context" + std::to_string(id), context));
    EXPECT_EQ(**cache_->hget<std::string>("rpc_bind_state" + std::to_string(id), context), "Bound");
  }
  // The bind bookkeeping goes on from the records published again.
  b->close();
  auto unbind = a->recv();
  ASSERT_TRUE(unbind && unbind->get_if<M::Unbind>());
  EXPECT_EQ(unbind->hdr().src_id, b->id);
}

// The liveness values of all routers are gone at once, as when the cache
// was away for longer than they live: no router takes another live one for
// dead, though some refresh long before others.
TEST_P(RouterE2E, NoLiveRouterIsTakenForDeadWhenTheCacheLostTheLivenessValues) {
  if (GetParam() == Variant::Memory) GTEST_SKIP() << "routers share records only through Redis";
  for (std::uint16_t id : {1, 2}) ASSERT_TRUE(*tevrpc::TevRpcRouter::reserve_router_id(*cache_, kRouterIds, id, 10s));
  // Router 1 refreshes often, router 2 seldom.
  tevrpc::RouterOptions o;
  short_cluster_liveness(o);
  o.liveness_ttl = 3000ms;
  RouterHarness one;
  one.start(*cache_, 1, {}, o);
  auto seen2 = std::make_shared<CapturingInterceptor::Seen>();
  start(
      2, [&](tevrpc::TevRpcRouter& r) { r.set_multi_router_peer(CapturingInterceptor(seen2, 0x20000)); },
      [](tevrpc::RouterOptions& o2) {
        short_cluster_liveness(o2);
        o2.liveness_ttl = 4000ms;
        o2.liveness_refresh = 1500ms;
      });
  RawPeer a(one.port);
  a.join();
  auto b = joined();
  a.send(identify("alice"));
  ASSERT_EQ(flags_of(a.recv()), 0x4000);
  b->send(identify("bob"));
  ASSERT_EQ(flags_of(b->recv()), 0x4000);
  // b (router 2) is bound to a (router 1), a's answer coming through the bridge.
  ASSERT_TRUE(bind_through(*b, a.id, 5, [&](M::Bind answer) {
    ASSERT_TRUE(support::eventually([&] {
      std::lock_guard lock(seen2->mutex);
      return !seen2->taken.empty();
    }));
    TevRpcMessage m(std::move(answer));
    m.set_header_lengths();
    tevrpc::TevRpcRouter::deliver_remote_msg(*router_.inbox, std::move(m));
  }));

  ASSERT_EQ(server_->command({"DEL", "tevrpc_router_alive:1", "tevrpc_router_alive:2"}), ":2");
  // Router 1 finds its value gone within 100 ms, router 2 only within 1.5 s.
  // Router 2 taken for dead would be cleaned up, and a told that b is gone,
  // well within one expiry.
  EXPECT_FALSE(a.recv(o.liveness_ttl + 500ms)) << "router 2 was taken for dead";
  for (std::uint16_t id : {1, 2}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(*cache_->sismember(kRouterIds, id));
    EXPECT_TRUE(*cache_->exists("tevrpc_router_alive:" + std::to_string(id)));
  }
  for (TevId id : {a.id, b->id}) EXPECT_TRUE(allocated(id)) << id;
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "alice"), a.id);
  EXPECT_EQ(**cache_->hget<std::uint32_t>("identities_records", "bob"), b->id);
  EXPECT_EQ(*cache_->scard("rpc_bind_context" + std::to_string(a.id)), 1u);
}

}  // namespace
