#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

// The errno of binding a socket without SO_REUSEADDR to 127.0.0.1:port, or 0
// when it binds. A bind to port 0 skips every port on which this would fail.
int bind_error(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The port of a stopped server refuses connections and is given to no other
// server; the server starts on it again.
TEST(RedisServer, KeepsItsPortAfterStop) {
  support::RedisServer server;
  EXPECT_EQ(server.command({"PING"}), "+PONG");
  server.stop();
  EXPECT_EQ(support::connect_loopback(server.port()), -1);
  EXPECT_EQ(bind_error(server.port()), EADDRINUSE);
  server.restart();
  EXPECT_EQ(server.command({"PING"}), "+PONG");
}

}  // namespace
