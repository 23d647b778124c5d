#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace support {
namespace {

class IgnoreSigpipe : public testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

[[maybe_unused]] testing::Environment* const kIgnoreSigpipe = testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

std::string encode(const std::vector<std::string>& args) {
  std::string out = "*";
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

// Sends `payload` and reads reply lines until `replies` lines came; returns the last.
std::string exchange(std::uint16_t port, const std::string& payload, int replies) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string got;
  if (::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(payload.size())) {
    std::string buf;
    char chunk[512];
    int lines = 0;
    std::string line;
    while (lines < replies) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while (lines < replies && (pos = buf.find("\r\n")) != std::string::npos) {
        line = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        ++lines;
      }
    }
    if (lines == replies) got = line;
  }
  ::close(fd);
  return got;
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extra_args, std::optional<std::string> password)
    : password_(std::move(password)) {
  args_ = {"redis-server", "--port", std::to_string(port()), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"};
  if (password_) {
    args_.push_back("--requirepass");
    args_.push_back(*password_);
  }
  for (auto& a : extra_args) args_.push_back(std::move(a));
  launch();
}

void RedisServer::launch() {
  process_.emplace(args_, ChildProcess::Options{.output = ChildProcess::Output::Discard});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    if (command({"PING"}) == "+PONG") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling readiness, bounded
  }
  stop();
  throw std::runtime_error("redis-server did not become ready");
}

void RedisServer::restart() {
  stop();
  launch();
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::stop() {
  if (process_) process_->kill();
}

void RedisServer::freeze() {
  if (process_) process_->pause();
}

void RedisServer::resume() {
  if (process_) process_->resume();
}

std::string RedisServer::host() const { return "127.0.0.1:" + std::to_string(port()); }

std::string RedisServer::command(const std::vector<std::string>& args) const {
  if (password_) return exchange(port(), encode({"AUTH", *password_}) + encode(args), 2);
  return exchange(port(), encode(args), 1);
}

void RedisServer::flush_all() const { command({"FLUSHALL"}); }

}  // namespace support
