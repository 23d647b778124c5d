#pragma once
// Plain loopback sockets for fixtures: a free port, and a blocking connection
// with bounded reads and writes.

#include <chrono>
#include <cstdint>

namespace support {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// A connected socket to 127.0.0.1:`port` whose reads and writes give up after
// `limit`, or -1. The caller closes it.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace support
