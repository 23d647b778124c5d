/*
 * Drives a router host in process through its public calls and checks the errors, wire answers,
 * metrics, analytics and log lines that come out. Most tests follow one path: build a config,
 * create the router on a test runtime, run it, connect peers over loopback, then stop it. Creation
 * and running can each fail with their own error text, and the tests check which stage refuses.
 * The runtime and the port reservation are declared before the router, so they are destroyed after
 * it; handler state and log capture come earlier still where they are used.
 */
#include "router/router.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "metrics/server_metrics.hpp"
#include "support/analytics_stub.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/raw_peer.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_runtime.hpp"
#include "support/test_tls.hpp"
#include "tevrpc/peer.hpp"

namespace kiv_server::router {
namespace {

using namespace std::chrono_literals;
using support::eventually;
namespace rpc = tevrpc;

// Tests change the returned copy further before creating a router, for example with certificates,
// analytics keys or another listener scheme.
config::Config onprem(std::uint16_t port) {
  auto c = support::server_config();
  c.mode = config::StartupMode::OnPrem;
  c.kiv_router.listener_url = "tcp://127.0.0.1:" + std::to_string(port);
  return c;
}

TEST(RouterCreate, ClusterModeNeedsRedisThenNats) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 1});  // nothing starts on it
  const support::PortReservation nothing_there;
  // Each row pairs the exact error text expected with the change that provokes it, applied to a
  // fresh cloud-mode config.
  const std::pair<std::string_view, std::function<void(config::Config&)>> kCases[] = {
      {Router::kNoRedis, [](config::Config&) {}},
      {R"(An error occurred during configuration: "Cannot configure router. Nats informations are needed in cluster mode")",
       [](config::Config& c) {
         // The NATS password is left out here. The expected text names NATS although the test
         // starts no Redis on this port, so incomplete settings must be reported ahead of an
         // unreachable Redis.
         c.kiv_router.redis_host = "127.0.0.1:6379";
         c.kiv_router.nats_host = "127.0.0.1:4222";
         c.kiv_router.nats_username = "u";
       }},
      {Router::kNoRedis,  // nothing listens there: the port is held while the case runs
       [&nothing_there](config::Config& c) {
         // All the settings are present here, and an unreachable Redis must give the same text as
         // a missing one.
         c.kiv_router.redis_host = "127.0.0.1:" + std::to_string(nothing_there.port());
         c.kiv_router.nats_host = "127.0.0.1:4222";
         c.kiv_router.nats_username = "u";
         c.kiv_router.nats_password = "p";
       }},
  };
  for (const auto& [text, change] : kCases) {
    SCOPED_TRACE(text);
    auto c = support::server_config();
    c.mode = config::StartupMode::Cloud;
    change(c);
    auto r = Router::create(std::move(c), runtime.executor(), runtime.pool());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
}

TEST(RouterHost, RunsOnceCountsPeersAndTellsTheServerOfDepartures) {
  std::mutex m;  // outlive the runtime, which calls the handler
  std::vector<tevrpc::TevId> departed;
  support::TestRuntime rt({.threads = 2});
  const support::PortReservation reserved;  // held until the router is gone
  const auto port = reserved.port();
  auto c = onprem(port);
  c.kiv_router.redis_host = "127.0.0.1:1";  // ignored alone
  auto r = Router::create(std::move(c), rt.executor(), rt.pool());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->router_id(), 0);
  // The handler runs on the runtime's threads while the test thread reads the list, hence the lock
  // on both sides.
  r->server_link().on_peer_removed([&](std::uint32_t id, const std::string&) {
    std::lock_guard lock(m);
    departed.push_back(id);
  });
  ASSERT_TRUE(r->run());
  // A second run must be refused without disturbing the first: the peer below still joins
  // afterwards.
  auto again = r->run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Router::kRunTwice);

  auto& gauge = metrics::kiv_router_current_connections();
  // The gauge is not reached through this router, so the checks compare with a starting value
  // instead of assuming zero.
  const auto before = gauge.get();
  {
    support::BlockingRawPeer peer(port);
    ASSERT_NE(peer.join(), 0u);
    EXPECT_TRUE(eventually([&] { return gauge.get() == before + 1; }));
    peer.close();
    EXPECT_TRUE(eventually([&] { return gauge.get() == before; }));
    // Equality with a one-element list also fails on a duplicate or foreign id. The lock is taken
    // anew for each poll, so the handler can add its entry in between.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return departed == std::vector<tevrpc::TevId>{peer.id};
    }));
  }
  Router::stop(std::move(*r));
}

// A library peer connected through the server link that identifies as `name`.
bool server_peer_takes(const ServerLink& link, boost::asio::any_io_executor ex, const std::string& name,
                       std::optional<tevrpc::TevRpcPeerHandle>& keep) {
  auto transport = link.connect();
  if (!transport) return false;
  // The URL is empty because the peer runs over the transport obtained from the link and dials
  // nothing itself.
  auto [peer, handle] = tevrpc::TevRpcPeer::create("", 3s, false);
  // The coroutine takes everything by value and captures nothing. If the wait below times out,
  // this function returns while the coroutine may still be running, and it must not refer to
  // locals that are gone.
  auto task = [](tevrpc::TevRpcPeer p, tevrpc::TevRpcPeerHandle h, tevrpc::transport::TevRpcTransport t,
                 boost::asio::any_io_executor ex, std::string n) -> boost::asio::awaitable<bool> {
    auto ran = co_await std::move(p).run_over(std::move(t), ex);
    if (!ran) co_return false;
    auto id = co_await h.identify_async(n, tevrpc::TevRpcIdentityType::Upn, 3s);
    co_return id.has_value();
  };
  // The task gets a copy of the handle, so the original can still be moved to the caller
  // afterwards.
  auto done = boost::asio::co_spawn(ex, task(std::move(peer), handle, std::move(transport).value(), ex, name),
                                    boost::asio::use_future);
  keep.emplace(std::move(handle));
  // The result is fetched only once it is ready, so a stuck task gives false after 5 s instead of
  // blocking the test.
  return done.wait_for(5s) == std::future_status::ready && done.get();
}

TEST(RouterHost, OnlyTheServersPeerCanHoldKiv) {
  support::TestRuntime rt({.threads = 2});
  const support::PortReservation reserved;  // held until the router is gone
  const auto port = reserved.port();
  auto r = Router::create(onprem(port), rt.executor(), rt.pool());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->server_link().connect());  // not running yet
  ASSERT_TRUE(r->run());

  // Before the server's peer connected: refused.
  support::BlockingRawPeer squatter(port);
  ASSERT_NE(squatter.join(), 0u);
  rpc::TevRpcMessage::Identity claim;
  claim.msg = {rpc::TevRpcIdentityType::Upn, 0, "kiv"};
  squatter.send(claim);
  auto refused = squatter.recv();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->hdr().flags, 0xC021);

  std::optional<tevrpc::TevRpcPeerHandle> server_peer;
  ASSERT_TRUE(server_peer_takes(r->server_link(), rt.executor(), "kiv", server_peer));
  rpc::TevRpcMessage::Resolve find;
  find.msg.identity = rpc::TevRpcIdentityMsg{rpc::TevRpcIdentityType::Upn, 0, "kiv"};
  // Each send on this connection is followed by one receive, which keeps every answer matched to
  // its request.
  squatter.send(find);
  auto found = squatter.recv();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hdr().flags, 0x4000);
  // The name must resolve to the peer that came through the server link, not to the raw peer that
  // claimed it first.
  EXPECT_EQ(found->get_if<rpc::TevRpcMessage::Resolve>()->msg.node_id, server_peer->get_ctx()->tev_id());
  squatter.send(claim);  // still refused while the server's peer holds it
  EXPECT_EQ(squatter.recv()->hdr().flags, 0xC021);
  Router::stop(std::move(*r));
}

TEST(RouterHost, ServerInterfacesAreRegisteredBeforeRunOnly) {
  support::TestRuntime rt({.threads = 2});
  const support::PortReservation reserved;  // held until the router is gone
  auto r = Router::create(onprem(reserved.port()), rt.executor(), rt.pool());
  ASSERT_TRUE(r);
  std::vector<tevrpc::TevRpcIfaceDef> defs{
      {0, tevrpc::kDefFlagName, "KivServer", {{0, tevrpc::kDefFlagName, "Handshake"}}}};
  EXPECT_TRUE(r->register_server_interfaces(defs));
  ASSERT_TRUE(r->run());
  // The same definitions were accepted before the run, so the error text is checked to show that
  // the timing is what refuses them.
  auto late = r->register_server_interfaces(defs);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Router::kTooLate);
  Router::stop(std::move(*r));
}

class TempFiles {
 public:
  TempFiles() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-router-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempFiles() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is handed out.
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::filesystem::path dir_;
};

TEST(RouterHost, TlsIdentityComesFromTheCertificateAndKeyFilesOrStopsTheStart) {
  support::TestRuntime rt({.threads = 2});
  TempFiles files;
  const auto pki = support::TestPki::make();
  // A second, independent identity supplies a key that is well formed but does not belong to the
  // first certificate.
  const auto other = support::TestPki::make();
  const auto cert = files.write("cert.pem", pki.server_cert_pem);
  const auto key = files.write("key.pem", pki.server_key_pem);
  const auto other_key = files.write("other.pem", other.server_key_pem);
  const auto not_pem = files.write("junk.pem", "not a certificate");

  struct Case {
    const char* name;
    std::optional<std::string> cert, key;
    std::string scheme;
    // Expected success of the create and run stages; the second value is read only when the first
    // is true.
    bool created, ran;
  };
  // Unusable files or a mismatched pair already fail at creation. A certificate without a key
  // passes creation and fails only at the run, and only when the listener needs TLS: the tcp row
  // runs, the tls row does not.
  const Case cases[] = {
      {"good identity on tls", cert, key, "tls", true, true},
      {"good identity on wss", cert, key, "wss", true, true},
      {"certificate not PEM", not_pem, key, "tls", false, false},
      {"key of another certificate", cert, other_key, "tls", false, false},
      {"missing key file", cert, "/nonexistent/key.pem", "tls", false, false},
      {"only a certificate, plain listener", cert, std::nullopt, "tcp", true, true},
      {"only a certificate, tls listener", cert, std::nullopt, "tls", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const support::PortReservation reserved;  // held until the router is gone
    auto c = onprem(reserved.port());
    c.kiv_router.listener_url = k.scheme + "://127.0.0.1:" + std::to_string(reserved.port());
    c.cert_path = k.cert;
    c.pkey_path = k.key;
    auto r = Router::create(std::move(c), rt.executor(), rt.pool());
    ASSERT_EQ(r.has_value(), k.created);
    if (!r) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the message may vary.
      EXPECT_EQ(r.error().rfind(Router::kTlsIdentityFailed, 0), 0u) << r.error();
      // The error must not carry the key file's text, recognised by its PEM marker.
      EXPECT_EQ(r.error().find("PRIVATE KEY"), std::string::npos);
      continue;
    }
    auto ran = r->run();
    EXPECT_EQ(ran.has_value(), k.ran);
    if (!ran) {
      EXPECT_EQ(ran.error().rfind(Router::kSpawnFailed, 0), 0u) << ran.error();
    }
    // Reached also when the run failed: a created router is stopped either way.
    Router::stop(std::move(*r));
  }
}

TEST(RouterStatistics, EachPeriodSendsTheConnectionCountUnderOneRouterId) {
  support::TestRuntime rt({.threads = 2});
  support::AnalyticsStub keen("proj");
  const support::PortReservation reserved;  // held until the router is gone
  const auto port = reserved.port();
  auto c = onprem(port);
  c.keen_project_id = "proj";
  c.keen_api_key = "secret-key";
  RouterHostOptions options;
  options.keen_base_url = keen.base_url();
  options.statistics_period = 150ms;
  auto r = Router::create(std::move(c), rt.executor(), rt.pool(), options);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->run());
  support::BlockingRawPeer peer(port);
  ASSERT_NE(peer.join(), 0u);
  // Several batches are needed to show that the id stays the same from one period to the next.
  ASSERT_TRUE(eventually([&] { return keen.batches().size() >= 3; }, 10s));
  Router::stop(std::move(*r));

  std::string router_id;
  for (const auto& batch : keen.batches()) {
    ASSERT_TRUE(batch.contains("Connection")) << batch.dump();
    for (const auto& event : batch["Connection"]) {
      ASSERT_TRUE(event["router_id"].is_string());
      // The first event sets the id that all later events, across batches, must repeat.
      if (router_id.empty()) router_id = event["router_id"];
      EXPECT_EQ(event["router_id"], router_id);
      EXPECT_TRUE(event["connection_qty"].is_number_integer());
      EXPECT_GE(event["connection_qty"].get<int>(), 1);
    }
  }
  // The id has the text form of a version 4 UUID: 36 characters with dashes at indexes 8 and 13,
  // which puts the version digit at index 14.
  EXPECT_EQ(router_id.size(), 36u);
  EXPECT_EQ(router_id[14], '4');
}

TEST(RouterStatistics, WithoutKeenNothingIsSent) {
  support::LogCapture logs;
  support::TestRuntime rt({.threads = 2});
  RouterHostOptions options;
  options.statistics_period = 50ms;
  const support::PortReservation reserved;  // held until the router is gone
  auto r = Router::create(onprem(reserved.port()), rt.executor(), rt.pool(), options);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->run());
  // Nothing being sent cannot be polled for, so the test waits a fixed time, about four 50 ms
  // periods.
  std::this_thread::sleep_for(200ms);
  Router::stop(std::move(*r));
  // Exactly one line is expected although several periods passed, so the warning must not repeat
  // each period.
  EXPECT_EQ(logs.lines_with("kiv_server::router::router warning Keen client not configured.").size(), 1u);
  EXPECT_TRUE(logs.lines_with("keen_client.add_event").empty());
}

}  // namespace
}  // namespace kiv_server::router
