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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/mongo_standin.hpp"
#include "support/service_stubs.hpp"
#include "support/test_keys.hpp"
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

bool port_free(unsigned short port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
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

  std::filesystem::path dir_;
};

TEST_F(RunningProgram, ServesItsRoutesAndStopsInOrderOnSigterm) {
  support::MongoStandin database;
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  const std::string program = std::string(std::getenv("KIV_BUILD_DIR")) + "/kiv-server";
  const std::string router = "ws://127.0.0.1:" + std::to_string(kRouterPort);
  support::ChildProcess server(
      {program, "--mode", "onprem", "--kiv-router-listener-url", router, "--kiv-router-external-url", router,
       "--db_url", database.url(), "--key-pair", (dir_ / "private.pem").string(), (dir_ / "public.pem").string(),
       "--morsk-url", morsk.url("")},
      support::ChildProcess::Options{
          .env = {"KIV_API_KEY=" + kApiKey, "MORSK_AUTHENTICATION_KEY=morsk-key"}, .merge_stderr = true, .grace = 20s});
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
  auto listed = rest_get(kRestPort, "/session/", "Authorization: Bearer " + kApiKey + "\r\n");
  EXPECT_THAT(listed, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(rest_body(listed), "[]");
  auto refused = rest_get(kRestPort, "/session/");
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

}  // namespace
}  // namespace kiv_server
