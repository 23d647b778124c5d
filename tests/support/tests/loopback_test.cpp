#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// A socket bound to 127.0.0.1:`port` (SO_REUSEADDR when `reuse`), or -1 with errno set.
int bound_to(std::uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// While the server is down the port refuses connections and no one else
// binds it; a server that binds it as servers do (SO_REUSEADDR) serves on
// it, and does again after a restart.
TEST(ReservedPort, RefusesWhileDownAndServesEachStartOfItsServer) {
  support::ReservedPort reserved;
  const auto port = reserved.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(support::connect_loopback(port), -1);
  ASSERT_EQ(bound_to(port, false), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const int server = bound_to(port, true);
    ASSERT_GE(server, 0) << std::strerror(errno);
    ASSERT_EQ(::listen(server, 4), 0) << std::strerror(errno);
    const int client = support::connect_loopback(port);
    EXPECT_GE(client, 0);
    const int accepted = ::accept(server, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    for (int fd : {client, accepted, server}) {
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(support::connect_loopback(port), -1) << "the stopped server's port answers";
  }
}

}  // namespace
