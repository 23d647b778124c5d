#pragma once
// OpenFiles: the process's open-file limit, raised to its hard limit at start,
// and its division among what holds descriptors, so that none of them can take
// what another needs. Past its share a listener treats a new connection as
// when it is at its cap (the source over its share gives way, base::Shares);
// the rest of the process keeps what is reserved for it whatever the
// listeners' callers do.
//
// A limit L is divided so:
//  - reserved, for the rest of the process: max(L / 4, 192). Its clients
//    hold at most about that at their default sizes: MongoDB 20 connections,
//    Redis 15 and one for the router's liveness, NATS 1, the outside services
//    one per request in progress (64 REST requests and 8 blocking jobs at
//    most), plus the process's own (about 30 for its event loops, the
//    standard streams, the log, pipes, files being read) and the connections
//    being closed. A quarter of a large limit leaves room for larger pools.
//  - rest, the REST listener's connections: a quarter of what is left, at
//    most 4,096 (administrators and the web application: a few clients,
//    each with a few connections);
//  - rpc, the RPC listener's connections, those still in their handshakes
//    included: the remainder (every peer of the product holds one).
// Below 192 + 32, each listener keeps 16 and the rest of the process what is
// left (the start warns).
//
// Any thread; the limit is read when asked.

#include <cstdint>
#include <optional>
#include <string>

namespace base {

struct OpenFileShares {
  static constexpr std::uint64_t kReservedAtLeast = 192;
  static constexpr std::uint64_t kListenerAtLeast = 16;
  static constexpr std::uint64_t kRestAtMost = 4096;

  std::uint64_t limit = 0;     // the limit divided
  std::uint64_t reserved = 0;  // the rest of the process
  std::uint64_t rest = 0;      // the REST listener's connections
  std::uint64_t rpc = 0;       // the RPC listener's connections

  // The division of `limit`.
  static OpenFileShares of(std::uint64_t limit);
  // The division of this process's soft limit now (an unlimited one counts
  // as the system's most per process).
  static OpenFileShares current();
  // Whether the reserved part is below kReservedAtLeast (a limit too low).
  bool squeezed() const { return reserved < kReservedAtLeast; }
};

// Raises this process's soft open-file limit to its hard limit (to the
// system's most per process when the hard limit is unlimited). The soft limit
// before and after, and why it could not be raised when it could not.
struct RaisedLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::optional<std::string> error;
};
RaisedLimit raise_open_file_limit();

}  // namespace base
