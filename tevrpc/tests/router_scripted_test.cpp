// The router below the network: the connection task, message processing and
// forwarding driven with scripted connections, so that the order of events is
// fixed and what the router hands to each connection can be inspected.
#include "router/router_shared.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "router/connection.hpp"
#include "router/ifaces.hpp"
#include "router/listener_adapter.hpp"
#include "router/peer_task.hpp"
#include "router_test_peer.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"

namespace router_scripted {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using tevrpc::TevId;
using tevrpc::TevRpcMessage;
using M = tevrpc::TevRpcMessage;

// What the router handed to one scripted connection. Sends can be made to
// fail; flushes can be made slow.
struct SinkLog {
  std::mutex mutex;
  std::vector<TevRpcMessage> sent;     // guarded by mutex
  std::vector<std::size_t> flushed_at;  // guarded by mutex: sent.size() when each flush began
  int flushing = 0;                    // guarded by mutex
  int max_flushing = 0;                // guarded by mutex
  bool fail_send = false;
  std::chrono::milliseconds flush_delay{0};
};

class ScriptSink final : public tevrpc::PeerSink {
 public:
  explicit ScriptSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}

  tevrpc::TevRpcResult<void> send(TevRpcMessage m) override {
    std::lock_guard lock(log_->mutex);
    if (log_->fail_send) return base::Unexpected(tevrpc::TevRpcError::internal("connection gone"));
    log_->sent.push_back(std::move(m));
    return {};
  }

  net::awaitable<tevrpc::TevRpcResult<void>> flush() override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(log_->mutex);
      log_->flushed_at.push_back(log_->sent.size());
      log_->max_flushing = std::max(log_->max_flushing, ++log_->flushing);
      delay = log_->flush_delay;
    }
    if (delay.count() > 0) {
      net::steady_timer t(co_await net::this_coro::executor, delay);
      co_await t.async_wait(base::use_nothrow);
    }
    std::lock_guard lock(log_->mutex);
    --log_->flushing;
    co_return tevrpc::TevRpcResult<void>{};
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

// Yields the given messages, then the end of the stream.
class ScriptStream final : public tevrpc::PeerStream {
 public:
  explicit ScriptStream(std::vector<TevRpcMessage> msgs) : q_(msgs.begin(), msgs.end()) {}
  net::awaitable<tevrpc::TevRpcResult<std::optional<TevRpcMessage>>> next() override {
    if (q_.empty()) co_return std::optional<TevRpcMessage>{};
    TevRpcMessage m = std::move(q_.front());
    q_.pop_front();
    co_return std::optional<TevRpcMessage>(std::move(m));
  }
  bool has_buffered() const override { return !q_.empty(); }

 private:
  std::deque<TevRpcMessage> q_;
};

// Yields a Handshake, then `count` Calls to `to`, all of them received at
// once (one read's worth), from the id that the router's answer gave
// (the first message in `answers`); then the end of the stream.
class BurstStream final : public tevrpc::PeerStream {
 public:
  BurstStream(std::shared_ptr<SinkLog> answers, TevId to, std::uint32_t count)
      : answers_(std::move(answers)), to_(to), count_(count) {}
  net::awaitable<tevrpc::TevRpcResult<std::optional<TevRpcMessage>>> next() override;
  bool has_buffered() const override { return shaken_ && taken_ < count_; }

 private:
  std::shared_ptr<SinkLog> answers_;
  TevId to_;
  std::uint32_t count_;
  bool shaken_ = false;
  std::uint32_t taken_ = 0;
};

TevRpcMessage handshake() {
  TevRpcMessage m = M::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}};
  m.set_header_lengths();
  return m;
}

TevRpcMessage call(TevId src, TevId dst, std::uint32_t call_id) {
  M::Call c;
  c.hdr.src_id = src;
  c.hdr.dst_id = dst;
  c.msg = {call_id, 3, 4};
  TevRpcMessage m(std::move(c));
  m.set_header_lengths();
  return m;
}

net::awaitable<tevrpc::TevRpcResult<std::optional<TevRpcMessage>>> BurstStream::next() {
  if (!std::exchange(shaken_, true)) co_return std::optional<TevRpcMessage>(handshake());
  if (taken_ == count_) co_return std::optional<TevRpcMessage>{};
  TevId self = 0;
  {
    std::lock_guard lock(answers_->mutex);
    if (!answers_->sent.empty()) self = answers_->sent.front().hdr().dst_id;
  }
  co_return std::optional<TevRpcMessage>(call(self, to_, taken_++));
}

TevRpcMessage identify(const std::string& name) {
  TevRpcMessage m = M::Identity{{}, {tevrpc::TevRpcIdentityType::Upn, 0, name}};
  m.set_header_lengths();
  return m;
}

// The shared state of router 1 on a memory cache, and a runtime driven by
// the test thread with bounded runs.
class ScriptedRouter : public ::testing::Test {
 protected:
  static constexpr TevId kBase = 0x10000;

  ScriptedRouter() { rebuild(1000ms); }

  // A fresh shared state with the given handshake time-out.
  void rebuild(std::chrono::milliseconds handshake_timeout) {
    tevrpc::RouterOptions o;
    o.cache_pool = pool_;
    o.handshake_timeout = handshake_timeout;
    shared = std::make_shared<tevrpc::TevRpcRouterShared>(cache, tevrpc::TevRpcIfaces::load_from_cache(cache), kBase,
                                                          o);
  }
  ~ScriptedRouter() override {
    // Lets started flushes and cache hops end (the run ends early once the
    // runtime has no work left), then the runtime ends in order.
    work_.reset();
    ioc_.run_for(2s);
    runtime_.stop();
  }

  // Runs `task` until it ends; false when it did not end within `limit`.
  bool run(net::awaitable<void> task, std::chrono::milliseconds limit = 3000ms) {
    auto done = start(std::move(task));
    return run_until([&] { return *done; }, limit);
  }
  // Starts `task`; the flag turns true when it ends.
  std::shared_ptr<bool> start(net::awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    net::co_spawn(ioc_, std::move(task), [done](std::exception_ptr e) {
      *done = true;
      if (e) ADD_FAILURE() << "task ended by an exception";
    });
    return done;
  }
  // Runs the runtime until `cond` holds (bounded).
  bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < deadline) ioc_.run_for(5ms);
    return cond();
  }

  // A connected peer with id `id` in the peer table, writing to `log`.
  tevrpc::RouterPeer add_peer(TevId id, std::shared_ptr<SinkLog> log) {
    auto rec = std::make_shared<tevrpc::RouterPeerRecord>(tevrpc::RouterPeerState::Connected,
                                                          std::make_unique<ScriptSink>(std::move(log)),
                                                          tevrpc::BindCollection(cache, id), id);
    {
      std::unique_lock lock(shared->peers_mutex);
      shared->peers.insert_or_assign(id, rec);
    }
    return tevrpc::RouterPeer{rec, std::nullopt, shared};
  }

  // Declared first: goes last. Driven by the test thread.
  support::TestRuntime runtime_{{.threads = 0, .blocking_threads = 1}};
  redis_cache::RedisCache cache = redis_cache::RedisCache::new_memory();
  std::shared_ptr<net::thread_pool> pool_ = runtime_.pool();

 private:
  net::io_context& ioc_ = runtime_.context();
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{ioc_.get_executor()};

 protected:
  tevrpc::SharedPtr shared;
};

// The host counts connected peers with the two callbacks: a connection that
// never became a peer (its Handshake answer could not be written) must not
// be counted as leaving, or the count ends below zero.
TEST_F(ScriptedRouter, OnlyAnnouncedPeersAreAnnouncedAsLeaving) {
  int added = 0;
  int removed = 0;
  shared->peer_added_callback.set([&](TevId) { ++added; });
  shared->peer_removed_callback.set([&](TevId, tevrpc::PeerIdentity, const std::string&) { ++removed; });
  struct Case {
    const char* name;
    bool answer_fails;
    int want_added;
  };
  const Case cases[] = {{"answer written", false, 1}, {"answer lost", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    added = removed = 0;
    auto log = std::make_shared<SinkLog>();
    log->fail_send = c.answer_fails;
    std::vector<TevRpcMessage> script;
    script.push_back(handshake());
    tevrpc::AcceptedConnection conn{std::make_unique<ScriptStream>(std::move(script)),
                                    std::make_unique<ScriptSink>(log), "None"};
    ASSERT_TRUE(run(tevrpc::run_connection(shared, std::move(conn))));
    EXPECT_EQ(added, c.want_added);
    EXPECT_EQ(removed, added);
    EXPECT_EQ(*cache.scard("allocated_tev_id"), 0u);
    std::shared_lock lock(shared->peers_mutex);
    EXPECT_TRUE(shared->peers.empty());
  }
}

// A cache that answers only after the Handshake's time has run out: the
// connection is dropped at its time-out, and the id reserved for it later is
// given back (it would otherwise stay taken in the shared cache for good).
TEST_F(ScriptedRouter, TimedOutAdmissionLeavesNoIdReserved) {
  rebuild(50ms);
  std::promise<void> release;
  auto busy = release.get_future().share();
  net::post(*pool_, [busy] { busy.wait(); });  // the cache calls queue behind this one
  auto log = std::make_shared<SinkLog>();
  std::vector<TevRpcMessage> script;
  script.push_back(handshake());
  auto done = start(tevrpc::run_connection(
      shared, tevrpc::AcceptedConnection{std::make_unique<ScriptStream>(std::move(script)),
                                         std::make_unique<ScriptSink>(log), "None"}));
  EXPECT_TRUE(run_until([&] { return *done; }, 500ms));  // ended at its time-out, the cache still busy
  release.set_value();
  pool_->join();  // the late reservation, then its return
  EXPECT_EQ(*cache.scard("allocated_tev_id"), 0u);
  std::lock_guard lock(log->mutex);
  EXPECT_TRUE(log->sent.empty());
}

// A leaving peer's bind partners are told of its going. A partner that
// cannot be told (a local one that left the table already, or one of another
// router without a multi-router peer) is named in a warning; the context goes
// all the same.
TEST_F(ScriptedRouter, BindPartnersThatCannotBeToldAreNamedInAWarning) {
  struct Case {
    const char* name;
    TevId partner;
    bool in_table;
    std::vector<std::string> want_warnings;
  };
  const Case cases[] = {
      {"local partner in the table", kBase | 2, true, {}},
      {"local partner already gone", kBase | 3, false,
       {"tevrpc::async_router warning No peer found with tev id 65539"}},
      {"partner on another router", 0x20005, false, {"tevrpc::async_router warning No peer found with tev id 131077"}},
  };
  const TevId leaving = kBase | 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    auto partner_log = std::make_shared<SinkLog>();
    if (c.in_table) add_peer(c.partner, partner_log);
    add_peer(leaving, std::make_shared<SinkLog>());
    const tevrpc::BindContextKey key{leaving, c.partner, 3};
    tevrpc::BindCollection coll(cache, leaving);
    ASSERT_TRUE(coll.add(leaving, key));
    ASSERT_TRUE(coll.add(c.partner, key));
    ASSERT_TRUE(run(tevrpc::remove_peer(shared, leaving, std::nullopt)));
    EXPECT_EQ(logs.lines_with("No peer found with tev id"), c.want_warnings);
    EXPECT_TRUE(coll.list(leaving)->empty());
    EXPECT_TRUE(coll.list(c.partner)->empty());
    if (c.in_table) {
      ASSERT_TRUE(run_until([&] {
        std::lock_guard lock(partner_log->mutex);
        return !partner_log->sent.empty();
      }));
      std::lock_guard lock(partner_log->mutex);
      EXPECT_NE(partner_log->sent[0].get_if<M::Unbind>(), nullptr);
      std::unique_lock table(shared->peers_mutex);
      shared->peers.erase(c.partner);
    }
  }
}

// The server's own peer records "kiv" as "kiv" followed by the decimal tev-id
// base of its router, so those names (a multiple of 65536 in plain decimal)
// are kept for it. Every other name is a peer's to take, also when it starts
// with "kiv" and digits.
TEST_F(ScriptedRouter, OnlyNamesOfAServersPeerAreKeptFromIdentify) {
  struct Case {
    const char* name;
    std::uint16_t want_flags;
  };
  const Case cases[] = {
      {"kiv7", 0x4000},          {"kiv2024", 0x4000},       {"kiv065536", 0x4000},
      {"kiv4294967296", 0x4000}, {"kivx", 0x4000},          {"kiv0", 0xC021},
      {"kiv65536", 0xC021},      {"kiv131072", 0xC021},     {"kiv4294901760", 0xC021},
  };
  TevId next = kBase | 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<SinkLog>();
    auto peer = add_peer(next++, log);
    ASSERT_TRUE(run([&]() -> net::awaitable<void> {
      // Named: GCC 12 destroys a temporary of a co_await expression twice.
      auto op = tevrpc::process_msg(peer, identify(c.name));
      auto r = co_await std::move(op);
      EXPECT_TRUE(r);
    }()));
    std::lock_guard lock(log->mutex);
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0].hdr().flags, c.want_flags);
    EXPECT_EQ(peer.identity.has_value(), c.want_flags == 0x4000);
  }
}

// The router answers Register, Identity, Resolve, Verify and Terminate itself
// and takes a Handshake only as a connection's first message: any of them
// flagged as a response, and a later Handshake, is dropped with an error line
// (a Verify's without its record) and changes nothing; the request forms of
// the same kinds are answered.
TEST_F(ScriptedRouter, ResponsesToTheRoutersOwnKindsAreDroppedWithAnError) {
  const auto hdr = [](bool response) {
    tevrpc::TevRpcHdr h;
    h.flags = response ? tevrpc::kFlagResponse : 0;
    return h;
  };
  struct Case {
    const char* name;
    std::function<TevRpcMessage(bool response)> make;
    bool refused_as_request;  // a Handshake is refused in either form
    bool logs_record;
  };
  const Case cases[] = {
      {"Handshake",
       [&](bool r) -> TevRpcMessage { return M::Handshake{hdr(r), tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}}; },
       true, true},
      {"Register", [&](bool r) -> TevRpcMessage { return M::Register{hdr(r), {}}; }, false, true},
      {"Identity",
       [&](bool r) -> TevRpcMessage {
         return M::Identity{hdr(r), {tevrpc::TevRpcIdentityType::Upn, 0, "someone"}};
       },
       false, true},
      {"Resolve", [&](bool r) -> TevRpcMessage { return M::Resolve{hdr(r), {kBase | 9, std::nullopt}}; }, false, true},
      {"Verify", [&](bool r) -> TevRpcMessage { return M::Verify{hdr(r), {7}, "GET / HTTP/1.1\r\n\r\n"}; }, false,
       false},
      {"Terminate", [&](bool r) -> TevRpcMessage { return M::Terminate{hdr(r)}; }, false, false},
  };
  TevId next = kBase | 1;
  for (const auto& c : cases) {
    for (bool response : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (response ? " response" : " request"));
      support::LogCapture logs;
      auto log = std::make_shared<SinkLog>();
      auto peer = add_peer(next++, log);
      TevRpcMessage m = c.make(response);
      m.set_header_lengths();
      const std::string hdr_text = m.hdr().debug();
      ASSERT_TRUE(run([&]() -> net::awaitable<void> {
        // Named: GCC 12 destroys a temporary of a co_await expression twice.
        auto op = tevrpc::process_msg(peer, std::move(m));
        auto r = co_await std::move(op);
        EXPECT_TRUE(r);
      }()));
      const auto errors = logs.lines_with("Router can't process a response");
      if (response || c.refused_as_request) {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("TevRpc Protocol Error: Router can't process a response: hdr=" + hdr_text),
                  std::string::npos);
        EXPECT_EQ(errors[0].find(" - msg=") != std::string::npos, c.logs_record);
        std::lock_guard lock(log->mutex);
        EXPECT_TRUE(log->sent.empty());
        EXPECT_EQ(peer.record->state(), tevrpc::RouterPeerState::Connected);
      } else {
        EXPECT_TRUE(errors.empty());
        std::lock_guard lock(log->mutex);
        ASSERT_EQ(log->sent.size(), 1u);
        EXPECT_TRUE(log->sent[0].hdr().is_response());
      }
    }
  }
}

// Each forwarded message asks for a flush of its destination. While a flush
// to a slow peer is under way, further asks must not pile up one waiting task
// each (a fast sender would grow them without bound); the last message must
// still be flushed.
TEST_F(ScriptedRouter, ForwardingToASlowPeerKeepsFlushesBounded) {
  auto slow = std::make_shared<SinkLog>();
  slow->flush_delay = 100ms;
  add_peer(kBase | 2, slow);
  constexpr std::uint32_t kCount = 200;
  ASSERT_TRUE(run([&]() -> net::awaitable<void> {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      auto op = tevrpc::forward_msg(shared, call(kBase | 1, kBase | 2, i));
      co_await std::move(op);
    }
  }()));
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(slow->mutex);
    return slow->flushing == 0 && !slow->flushed_at.empty() && slow->flushed_at.back() == kCount;
  })) << "the last forwarded message was never flushed";
  std::lock_guard lock(slow->mutex);
  EXPECT_EQ(slow->sent.size(), kCount);
  EXPECT_LE(slow->max_flushing, 2);
}

// The Calls of one read for one peer are handed to its connection in one
// flush once all of them are queued: a flush (a write) every few messages
// cost the router more than the messages themselves.
TEST_F(ScriptedRouter, ABurstForOnePeerLeavesInOneFlush) {
  auto receiver = std::make_shared<SinkLog>();
  add_peer(kBase | 2, receiver);
  constexpr std::uint32_t kCount = 64;  // several times the messages a task handles in a row
  auto answers = std::make_shared<SinkLog>();
  ASSERT_TRUE(run(tevrpc::run_connection(
      shared, tevrpc::AcceptedConnection{std::make_unique<BurstStream>(answers, kBase | 2, kCount),
                                         std::make_unique<ScriptSink>(answers), "None"})));
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(receiver->mutex);
    return receiver->flushing == 0 && !receiver->flushed_at.empty();
  }));
  std::lock_guard lock(receiver->mutex);
  EXPECT_EQ(receiver->sent.size(), kCount);
  EXPECT_EQ(receiver->flushed_at, std::vector<std::size_t>{kCount});
}

// The address of a connecting peer, as the router logs it, in the usual
// socket-address form: an IPv6 address stands in brackets before its port.
TEST(RouterListenerAddress, RemoteAddressIsWrittenAsSocketAddress) {
  struct Case {
    const char* host;
    const char* url_host;
    const char* shown;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, {"::1", "[::1]", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    net::io_context ioc;
    // Held until the listener is gone (on 127.0.0.1: for ::1 it keeps the
    // port from binds to the IPv4 and dual-stack wildcard addresses).
    const support::PortReservation reserved;
    const auto port = reserved.port();
    auto listener = tevrpc::bind_router_listener(fmt::format("tcp://{}:{}", c.url_host, port), ioc.get_executor(),
                                                 std::nullopt, nullptr);
    ASSERT_TRUE(listener) << listener.error().display();
    std::optional<std::string> remote;
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          auto next = (*listener)->next();
          auto pending = co_await std::move(next);
          if (!pending || !*pending) co_return;
          auto open = (**pending).open();
          auto conn = co_await std::move(open);
          remote = conn ? conn->remote_addr : std::string("failed");
        },
        [](std::exception_ptr e) {
          if (e) ADD_FAILURE() << "accept ended by an exception";
        });
    net::ip::tcp::socket client(ioc);
    client.connect({net::ip::make_address(c.host), port});
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!remote && std::chrono::steady_clock::now() < deadline) ioc.run_for(5ms);
    EXPECT_EQ(remote, fmt::format("Some({}:{})", c.shown, client.local_endpoint().port()));
  }
}

// Ids are 16-bit: a set of names gives distinct ids to at most 65535 of them.
// A name beyond that is refused rather than given an id that an earlier name
// holds (or 0, which stands for no id).
TEST(IfaceIdLimit, NamesBeyondSixteenBitIdsAreRefused) {
  auto cache = redis_cache::RedisCache::new_memory();
  tevrpc::TevRpcIfaces table(cache);
  tevrpc::TevRpcIfaceDef first{0, tevrpc::kDefFlagName, "first", {{0, tevrpc::kDefFlagName, "p1"}}};
  ASSERT_TRUE(table.register_iface(first));
  ASSERT_EQ(first.id, 1);

  // Fill both sets to 65535 names.
  std::vector<std::string> fillers;
  for (int i = 2; i <= 65535; ++i) fillers.push_back("filler" + std::to_string(i));
  ASSERT_TRUE(cache.sadd("tev_ifaces", fillers));
  ASSERT_TRUE(cache.sadd("tev_procs:first", fillers));

  for (const char* name : {"late1", "late2"}) {
    SCOPED_TRACE(name);
    tevrpc::TevRpcIfaceDef late{0, tevrpc::kDefFlagName, name, {}};
    EXPECT_FALSE(table.register_iface(late)) << "given id " << late.id;
    tevrpc::TevRpcIfaceDef more{0, tevrpc::kDefFlagName, "first", {{0, tevrpc::kDefFlagName, name}}};
    auto r = table.register_iface(more);
    EXPECT_FALSE(r) << "given procedure id " << more.procs[0].id;
  }
  EXPECT_EQ(table.find("first")->id, 1);
}

// A peer may send only under its own tev id, also to peers of other routers:
// a message under another source never reaches the bridge.
TEST(RouterClusterSource, MessagesForOtherRoutersKeepTheSendersOwnSource) {
  support::TestRuntime runtime({.threads = 1, .blocking_threads = 1});
  tevrpc::RouterOptions options;
  options.cache_pool = runtime.pool();
  const support::PortReservation reserved;  // held until the router is gone
  const auto port = reserved.port();
  auto [router, stop] = tevrpc::TevRpcRouter::create(1, redis_cache::RedisCache::new_memory(),
                                                     "tcp://127.0.0.1:" + std::to_string(port), std::nullopt, options);
  auto taken = std::make_shared<router_test::CapturingInterceptor::Seen>();
  router.set_multi_router_peer(router_test::CapturingInterceptor(taken));
  ASSERT_TRUE(tevrpc::TevRpcRouter::spawn(std::move(router), runtime.executor()));
  {
    router_test::RawPeer a(port);
    router_test::RawPeer b(port);
    ASSERT_NE(a.join(), 0u);
    ASSERT_NE(b.join(), 0u);
    const TevId remote = 0x00070001;
    a.send(call(b.id, remote, 1));  // a pretends to be b
    a.send(call(a.id, remote, 2));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::vector<std::pair<TevId, std::uint32_t>> seen;  // source, call id
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(taken->mutex);
        seen.clear();
        for (const auto& m : taken->taken) seen.emplace_back(m.hdr().src_id, m.get_if<M::Call>()->msg.call_id);
      }
      if (!seen.empty() && seen.back().second == 2) break;
      std::this_thread::sleep_for(5ms);  // polling a condition, bounded
    }
    EXPECT_EQ(seen, (std::vector<std::pair<TevId, std::uint32_t>>{{a.id, 2}}));
  }
}

}  // namespace
}  // namespace router_scripted
