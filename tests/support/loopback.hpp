#pragma once
// Plain loopback sockets for fixtures: a port held for a server, and a
// blocking connection with bounded reads and writes.

#include <chrono>
#include <cstdint>

namespace support {

// A TCP port on 127.0.0.1 kept for its owner: a bound socket that does not
// listen, with SO_REUSEADDR. A server that sets SO_REUSEADDR too (Redis does)
// can bind and listen on the port, again after a restart, while no bind to
// port 0 anywhere on this machine is given the port until the reservation is
// destroyed, also after that server has gone: a connection to the port of a
// stopped server is refused, never taken by another test's server. Throws
// std::runtime_error when no port is free.
class PortReservation {
 public:
  PortReservation();
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A connected socket to 127.0.0.1:`port` whose reads and writes give up after
// `limit` (zero: they wait as long as it takes), or -1. The caller closes it.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace support
