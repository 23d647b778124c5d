#pragma once
// OpenFiles: the process's open-file limit, raised to its hard limit at start,
// and its division among what holds descriptors, so that none of them can take
// what another needs. Past its share a listener treats a new connection as
// when it is at its cap (the source over its share gives way, base::Shares);
// the rest of the process keeps what is reserved for it whatever the
// listeners' callers do.
//
// A limit L is divided so:
//  - reserved, for the rest of the process: what it may hold at once at its
//    configured sizes (DescriptorUse: the database pool, the Redis pools,
//    NATS, the outside services' exchanges, files and logs, event loops and
//    its own few), set once at start (OpenFileShares::use) before the
//    listeners are made.
//  - rest, the REST listener's connections: an eighth of what is left, at
//    least 16, at most 4,096 (administrators and the web application: a few
//    clients, each with a few connections; a NAT's clients within it);
//  - rpc, the RPC listener's connections, those still in their handshakes
//    included: all the remainder (every peer of the product holds one).
// When the limit leaves the listeners fewer than 32, each keeps 16 and the
// rest of the process what is left (the start warns).
//
// Any thread; the limit is read when asked.

#include <cstdint>
#include <optional>
#include <string>

namespace base {

// The descriptors the rest of the process may hold at once, from the sizes
// it is configured with.
struct DescriptorUse {
  std::uint64_t database = 20;     // the database pool's clients, one connection to each server
  std::uint64_t redis = 0;         // the Redis pools' connections
  std::uint64_t nats = 0;          // NATS connections
  std::uint64_t outside = 74;      // outside-service exchanges at once (a connection each)
  std::uint64_t files = 8;         // web files being read, log files
  std::uint64_t event_loops = 16;  // io_contexts and pools: an epoll, an eventfd and a timerfd each
  // The standard streams, the listeners' sockets, pipes, the connections
  // being closed and the reads of the process's own files.
  static constexpr std::uint64_t kOwn = 32;
  std::uint64_t total() const { return database + redis + nats + outside + files + 3 * event_loops + kOwn; }
};

struct OpenFileShares {
  static constexpr std::uint64_t kListenerAtLeast = 16;
  static constexpr std::uint64_t kRestAtMost = 4096;

  std::uint64_t limit = 0;     // the limit divided
  std::uint64_t needed = 0;    // what the rest of the process may hold (DescriptorUse::total)
  std::uint64_t reserved = 0;  // the rest of the process: `needed`, or less when the limit is too low
  std::uint64_t rest = 0;      // the REST listener's connections
  std::uint64_t rpc = 0;       // the RPC listener's connections

  // The division of `limit` for a process that uses `use`.
  static OpenFileShares of(std::uint64_t limit, const DescriptorUse& use);
  // The division of this process's soft limit now (an unlimited one counts
  // as the system's most per process) for the use set last (the default
  // sizes while none was set).
  static OpenFileShares current();
  // Sets what the rest of the process uses: once at start, before the
  // listeners are made.
  static void use(const DescriptorUse& use);
  // Whether the limit leaves the rest of the process less than it needs.
  bool squeezed() const { return reserved < needed; }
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
