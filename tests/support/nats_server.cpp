#include "support/nats_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"
#include "support/redis_server.hpp"

namespace support {
namespace {

// True when something on the port sends a NATS greeting.
bool greets(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[4] = {};
    ok = ::recv(fd, buf, sizeof buf, 0) == 4 && std::string(buf, 4) == "INFO";
  }
  ::close(fd);
  return ok;
}

}  // namespace

NatsServer::NatsServer() {
  port_ = free_loopback_port();
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (greets(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling readiness, bounded
  }
  throw std::runtime_error("nats-server did not become ready");
}

NatsServer::~NatsServer() = default;

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

}  // namespace support
