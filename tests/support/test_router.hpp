#pragma once
// TestRouter: the test router program (build/tests/support/tevrpc-test-router)
// started for a test on 127.0.0.1 and a port held for it while the object
// lives, with the given listener scheme ("tcp" or "ws"). The constructor waits
// for its ready line (ChildProcess::wait_ready); the process is stopped
// (SIGTERM) and reaped on destruction.

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/redis_server.hpp"

namespace support {

class TestRouter {
 public:
  explicit TestRouter(const std::string& scheme,
                      std::chrono::milliseconds ready_limit = std::chrono::milliseconds(10000))
      : TestRouter(scheme, {}, {}, ready_limit) {}
  // With program options before the URL (`options`), arguments after it
  // (`rest`, such as a Redis host) and environment entries of its own (`env`).
  TestRouter(const std::string& scheme, const std::vector<std::string>& options, const std::vector<std::string>& rest,
             std::chrono::milliseconds ready_limit = std::chrono::milliseconds(10000),
             std::vector<std::string> env = {})
      : url_(scheme + "://127.0.0.1:" + std::to_string(reserved_.port())),
        process_(command(url_, options, rest), with_log_level(std::move(env))),
        banner_(first_line(process_, ready_limit)) {}

  // True once the program said it accepts peers.
  bool ready() const { return banner_.rfind("ready", 0) == 0; }
  // "<scheme>://127.0.0.1:<port>"
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }
  pid_t pid() const { return process_.pid(); }
  // True while the program has not ended.
  bool running() { return process_.running(); }

 private:
  static std::string first_line(ChildProcess& process, std::chrono::milliseconds limit) {
    try {
      return process.wait_ready(limit);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  static std::vector<std::string> with_log_level(std::vector<std::string> env) {
    env.push_back("TEVRPC_LOG_LEVEL=warn");
    return env;
  }
  static std::vector<std::string> command(const std::string& url, const std::vector<std::string>& options,
                                          const std::vector<std::string>& rest) {
    std::vector<std::string> argv{support_program("tevrpc-test-router")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  PortReservation reserved_;  // first: held before the program starts and until it is gone
  std::string url_;
  ChildProcess process_;
  std::string banner_;  // its ready line, or why none came
};

}  // namespace support
