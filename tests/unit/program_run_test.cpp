// The built program in its running state, with the stand-ins of its outside
// services: it starts in on-premises mode (registering the web client at the
// identity service), answers its health and metrics routes and an
// administrator route with the API key, and stops in order on SIGTERM with
// status 0.
//
// The REST port is fixed (10255), so this test runs in a network namespace of
// its own (ctest entry kiv_server_program); it fails at once when the port is
// taken.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/mongo_standin.hpp"
#include "support/service_stubs.hpp"
#include "support/test_keys.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/msgpack_codec.hpp"
#include "tevrpc/peer.hpp"
#include "unit/rest_client.hpp"

namespace kiv_server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::rest_body;
using testing::rest_get;

constexpr unsigned short kRestPort = 10255;
constexpr unsigned short kRouterPort = 4491;
const std::string kApiKey = "program-test-api-key-0123456789";
const std::string kRouter = "ws://127.0.0.1:" + std::to_string(kRouterPort);

bool port_free(unsigned short port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  // As the program binds: connections of an earlier test in TIME_WAIT do not count.
  if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({boost::asio::ip::address_v4::any(), port}, ec);
  return !ec;
}

// Reads output lines until one holds `text` (kept in `seen`); false after `limit`.
bool read_until(support::ChildProcess& p, const std::string& text, std::string& seen, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line =
        p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (line.empty() && !p.running()) return false;
    if (!line.empty()) seen += line + "\n";
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class RunningProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KIV_BUILD_DIR") == nullptr) GTEST_SKIP() << "KIV_BUILD_DIR is not set";
    ASSERT_TRUE(port_free(kRestPort) && port_free(kRouterPort))
        << "ports " << kRestPort << " and " << kRouterPort
        << " are taken: run this test in a network namespace of its own (ctest -R kiv_server_program)";
    dir_ = std::filesystem::temp_directory_path() / ("kiv-program-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto& keys = test_support::rsa_key(0);
    std::ofstream(dir_ / "private.pem") << keys.pkcs8_pem;
    std::ofstream(dir_ / "public.pem") << keys.public_pem;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The program in on-premises mode on the stand-ins, its router listening
  // on kRouter.
  support::ChildProcess& start_program(const support::MongoStandin& database, const support::HttpStub& morsk) {
    const std::string program = std::string(std::getenv("KIV_BUILD_DIR")) + "/kiv-server";
    return program_.emplace(
        std::vector<std::string>{program, "--mode", "onprem", "--kiv-router-listener-url", kRouter,
                                 "--kiv-router-external-url", kRouter, "--db_url", database.url(), "--key-pair",
                                 (dir_ / "private.pem").string(), (dir_ / "public.pem").string(), "--morsk-url",
                                 morsk.url("")},
        support::ChildProcess::Options{.env = {"KIV_API_KEY=" + kApiKey, "MORSK_AUTHENTICATION_KEY=morsk-key"},
                                       .merge_stderr = true,
                                       .grace = 20s});
  }

  std::filesystem::path dir_;
  std::optional<support::ChildProcess> program_;
};

TEST_F(RunningProgram, ServesItsRoutesAndStopsInOrderOnSigterm) {
  support::MongoStandin database;
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  auto& server = start_program(database, morsk);
  std::string log;
  ASSERT_TRUE(read_until(server, "Http server succesfully started", log, 60s)) << log;
  EXPECT_THAT(log, HasSubstr("Starting tev server ..."));
  EXPECT_EQ(morsk.count("GET", "/client"), 1);
  EXPECT_EQ(morsk.count("POST", "/client"), 1);

  auto health = rest_get(kRestPort, "/health");
  EXPECT_THAT(health, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(rest_body(health), "I'm here and I'm alive, that's enough");

  // The metrics text passes Prometheus' own check.
  auto metrics = rest_get(kRestPort, "/metrics");
  EXPECT_THAT(metrics, HasSubstr("HTTP/1.1 200 OK"));
  std::ofstream(dir_ / "metrics.txt") << rest_body(metrics);
  support::ChildProcess promtool({"/bin/sh", "-c", "promtool check metrics < \"$0\"", (dir_ / "metrics.txt").string()},
                                 support::ChildProcess::Options{.merge_stderr = true});
  auto promtool_said = promtool.read_all(30s);
  auto checked = promtool.wait(30s);
  // 0: clean; 3: only style advice. The metric names are the fixed names
  // scrapers know ("KivRouter_CurrentConnections"), which the style check
  // would have in snake case: that advice, and only that, is accepted.
  ASSERT_TRUE(checked == 0 || checked == 3) << promtool_said;
  std::istringstream advice(promtool_said);
  for (std::string line; std::getline(advice, line);) {
    if (!line.empty()) EXPECT_THAT(line, HasSubstr("metric names should be written in 'snake_case' not 'camelCase'"));
  }

  // An administrator list with the API key; refused without it.
  auto listed = rest_get(kRestPort, "/user/", "Authorization: Bearer " + kApiKey + "\r\n");
  EXPECT_THAT(listed, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(rest_body(listed), "[]");
  auto refused = rest_get(kRestPort, "/user/");
  EXPECT_THAT(refused, HasSubstr("HTTP/1.1 401 Unauthorized"));

  ::kill(server.pid(), SIGTERM);
  auto status = server.wait(30s);
  log += server.read_all(5s);
  ASSERT_TRUE(status) << log;
  EXPECT_EQ(*status, 0) << log;
  const std::string kStops[] = {"Shutting down kiv-server...", "Terminating http server ...",
                                "Terminating tev server ...", "Shutting down router..."};
  std::size_t at = 0;
  for (const auto& text : kStops) {
    auto found = log.find(text, at);
    EXPECT_NE(found, std::string::npos) << text << " missing or out of order in:\n" << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(log.find(kApiKey), std::string::npos) << "the API key was logged";
  EXPECT_TRUE(rest_get(kRestPort, "/health").empty()) << "still listening after the stop";
}

// A peer of the test's own on the program's router that has bound the
// server's KivServer interface.
struct KivPeer {
  std::optional<tevrpc::TevRpcPeerHandle> handle;
  tevrpc::TevRpcBindContextPtr bind;
};

boost::asio::awaitable<bool> join_and_bind(boost::asio::any_io_executor ex, std::string url, KivPeer& out) {
  auto [peer, handle] = tevrpc::TevRpcPeer::create(url, 5s, false);
  const auto iface = peer.register_iface(tev::kiv_server_iface::iface_desc());
  out.handle.emplace(handle);
  if (!co_await std::move(peer).run(ex)) co_return false;
  auto kiv = co_await handle.resolve_async("kiv", 5s);
  if (!kiv) co_return false;
  auto bind = co_await handle.bind_async(*kiv, iface, 5s);
  if (!bind) co_return false;
  out.bind = *bind;
  co_return true;
}

// With the database hung (it accepts and never answers), 64 GetId calls wait
// on it; the router's own work does not: a new peer joins and its Resolve is
// answered at once.
TEST_F(RunningProgram, ANewPeerJoinsAndResolvesWhileGetIdCallsWaitOnAHungDatabase) {
  support::MongoStandin database;
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  auto& server = start_program(database, morsk);
  std::string log;
  ASSERT_TRUE(read_until(server, "Http server succesfully started", log, 60s)) << log;

  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  auto on_runtime = [&](auto op) { return boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future).get(); };

  constexpr int kCallers = 8;
  constexpr int kCallsEach = 8;  // 64 calls in flight, the server peer's most
  std::vector<KivPeer> callers(kCallers);
  for (auto& c : callers) ASSERT_TRUE(on_runtime(join_and_bind(ioc.get_executor(), kRouter, c)));

  database.pause();
  const std::string args = tev::msgpack::Writer().array(2).str("").bin("").bytes();
  std::atomic<int> answered{0};
  for (auto& c : callers) {
    for (int i = 0; i < kCallsEach; ++i) {
      auto call = [](KivPeer& p, std::string a, std::atomic<int>& done) -> boost::asio::awaitable<void> {
        (void)co_await p.handle->call_async(p.bind, tev::kiv_server_iface::kGetId, std::move(a), 15s);
        ++done;
      };
      boost::asio::co_spawn(ioc, call(c, args, answered), boost::asio::detached);
    }
  }
  std::this_thread::sleep_for(500ms);  // the calls reach the server and wait on the database
  EXPECT_EQ(answered.load(), 0);

  using Clock = std::chrono::steady_clock;
  auto newcomer = [](boost::asio::any_io_executor ex, std::string url)
      -> boost::asio::awaitable<std::pair<Clock::duration, std::optional<Clock::duration>>> {
    const auto t0 = Clock::now();
    auto [peer, handle] = tevrpc::TevRpcPeer::create(url, 15s, false);
    auto ran = co_await std::move(peer).run(ex);
    const auto joined = Clock::now() - t0;
    if (!ran) co_return std::make_pair(joined, std::optional<Clock::duration>());
    const auto t1 = Clock::now();
    auto kiv = co_await handle.resolve_async("kiv", 5s);
    const auto resolved = Clock::now() - t1;
    (void)co_await handle.exit();
    co_return std::make_pair(joined, kiv ? std::optional<Clock::duration>(resolved) : std::nullopt);
  };
  auto [joined, resolved] = on_runtime(newcomer(ioc.get_executor(), kRouter));
  EXPECT_LT(joined, 1s);
  ASSERT_TRUE(resolved) << "the new peer could not join or resolve \"kiv\"";
  EXPECT_LT(*resolved, 100ms);

  database.resume();
  const auto deadline = Clock::now() + 30s;
  while (answered.load() < kCallers * kCallsEach && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answered.load(), kCallers * kCallsEach);

  // The callers stay connected through the stop.
  ::kill(server.pid(), SIGTERM);
  auto status = server.wait(30s);
  log += server.read_all(5s);
  EXPECT_EQ(status, std::optional<int>(0)) << log;
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kiv_server
