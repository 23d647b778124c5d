#pragma once
// Plain loopback sockets for fixtures: a free port, and a blocking connection
// with bounded reads and writes.

#include <chrono>
#include <cstdint>

namespace support {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// A TCP port of 127.0.0.1 held for a server that a test starts, stops and
// starts again at the same address. It is a bound socket that does not
// listen: while the server is down a connection to the port is refused, and
// no other program is given the port (neither for a listener on port 0 nor as
// a connection's own port). The server binds it with SO_REUSEADDR, which lets
// a listener share a port with sockets that do not listen. One owner.
class ReservedPort {
 public:
  ReservedPort();  // throws std::runtime_error when no port can be had
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A connected socket to 127.0.0.1:`port` whose reads and writes give up after
// `limit`, or -1. The caller closes it.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace support
