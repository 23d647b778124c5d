#include "support/nats_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The first bytes that a TCP client of 127.0.0.1:port receives, or the empty
// text when it cannot connect or nothing comes within a second.
std::string greeting(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(NatsServer, ServesClientsOnItsOwnLoopbackPortUntilStopped) {
  support::NatsServer a;
  support::NatsServer b;
  ASSERT_NE(a.port(), 0);
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.url(), "nats://127.0.0.1:" + std::to_string(a.port()));
  EXPECT_EQ(greeting(a.port()).substr(0, 5), "INFO ");

  a.stop();
  EXPECT_EQ(greeting(a.port()), "");
  EXPECT_EQ(greeting(b.port()).substr(0, 5), "INFO ");
  a.stop();  // a second stop is harmless
}

}  // namespace
