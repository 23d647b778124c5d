#pragma once
// OpenFiles: the process's open-file limit, raised to its hard limit at start,
// and its division between the rest of the process and the listeners'
// connections, so that the listeners' callers cannot take what the rest of
// the process needs, while the listeners themselves take what the other does
// not use.
//
// A limit L is divided so:
//  - reserved, for the rest of the process: what it may hold at once at its
//    configured sizes (DescriptorUse: the database pool, the Redis pools,
//    NATS, the outside services' exchanges, files and logs, event loops and
//    its own few), set once at start (OpenFileShares::use) before the
//    listeners are made.
//  - places, the listeners' connections (the RPC listener's, those still in
//    their handshakes included, and the REST listener's): all the remainder,
//    one pool (pool(): one base::Shares) that both listeners take their
//    connections from by source. While it has room a source takes free
//    places, whichever listener it comes to; once it is full, the max-min
//    rule picks who gives way (the source holding the most, in both listeners
//    together), and each listener then picks which of its connections.
//  - floor: what each listener keeps of the places whatever the other's
//    callers do (a part of the pool, base::Shares(capacity, floors)): an
//    eighth of the places, at least 16, at most 64. It is no reserve: while
//    there is room the other listener takes it too; once the pool is full, a
//    listener under its floor makes room in the other, and a listener at its
//    floor never gives way for the other's sake. So the REST API stays
//    reachable under a flood of RPC peers from many addresses, and peers can
//    still join under a flood of REST clients.
// When the limit leaves the listeners fewer than 32 places, they have 32 and
// the rest of the process what is left (the start warns).
//
// Any thread; the limit is read when asked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/shares.hpp"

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
  static constexpr std::uint64_t kPlacesAtLeast = 32;
  static constexpr std::uint64_t kFloorAtLeast = 16;
  static constexpr std::uint64_t kFloorAtMost = 64;
  // The listeners' parts of the pool.
  static constexpr std::size_t kRpcPart = 0;
  static constexpr std::size_t kRestPart = 1;

  std::uint64_t limit = 0;     // the limit divided
  std::uint64_t needed = 0;    // what the rest of the process may hold (DescriptorUse::total)
  std::uint64_t reserved = 0;  // the rest of the process: `needed`, or less when the limit is too low
  std::uint64_t places = 0;    // the listeners' connections, both listeners' together
  std::uint64_t floor = 0;     // of them, what each listener keeps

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
  // A pool of the places, a part of `floor` for each listener: made once by
  // the program's run before both listeners, each listener given it with
  // its part (ListenerPlaces).
  Shares pool() const { return Shares(places, {floor, floor}); }
};

// A listener's way to its connection places: the pool both listeners take
// them from, and the listener's part of it.
struct ListenerPlaces {
  Shares pool;
  std::size_t part = 0;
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
