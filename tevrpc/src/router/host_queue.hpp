#pragma once
// HostQueue: what peers sent one of the host's own connections (the
// server's peer, in process) and is not yet handed to it, served in turns
// by source (base::FairQueue): any number of connections of one source share
// one turn with every other source, then take turns among themselves, and a
// connection's messages keep their order. A Bind or an Unbind counts for as
// many turns as it lists interfaces (each is answered on its own). The
// host's sink gets a few turns' worth at a time (take), the next ones once
// those are written, so that the order of what waits is decided here, where it is
// fair, rather than in the sink or the socket.
//
// The memory of what waits (tevrpc/message_memory.hpp) is shared out by
// source (base::Shares `waiting`, RouterOptions::max_host_waiting_bytes,
// one for all of a router's host connections): for a message of a source
// that holds its share of a full queue, the connection of that source
// holding the most gives way (it is closed) when it holds more than the
// sender would with the message; else the message is refused (push is
// false, and its sender gets a failure answer), while its connection is
// read on as ever. For one of a source under its share, the source holding
// the most gives way at its connection whose messages were served least
// recently, which is closed. What a connection left waiting is dropped when
// it leaves (drop).
//
// Thread-safety: every member from any thread (one lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fair_queue.hpp"
#include "base/shares.hpp"
#include "router/queue_ledger.hpp"
#include "tevrpc/message.hpp"

namespace tevrpc {

class HostQueue : public std::enable_shared_from_this<HostQueue> {
 public:
  explicit HostQueue(base::Shares waiting) : waiting_(std::move(waiting)) {}

  // Queues `m` from the connection of `sender` (a peer's; `m`'s source id
  // names it); false when its source is at its share of a full queue: `m`
  // is left as it was. A connection on its way out (closed for its share)
  // has its message dropped: true.
  bool push(QueueLedger::Account& sender, TevRpcMessage& m);
  // The next messages in turn, as many as take `turns_at_most` turns (at
  // least one message when any waits).
  std::vector<TevRpcMessage> take(std::uint64_t turns_at_most);
  // Drops what the connection of tev id `member` left waiting.
  void drop(TevId member);
  bool empty() const;

  // Turns that `m` takes: one, or one per interface a Bind or Unbind lists.
  static std::uint64_t turns(const TevRpcMessage& m);

 private:
  struct Item {
    TevRpcMessage msg;
    base::Shares::HolderPtr hold;  // the sender's, charged with `memory`
    std::uint64_t memory;
  };

  const base::Shares waiting_;
  mutable std::mutex mutex_;
  base::FairQueue<Item> queue_;  // guarded by mutex_
};

}  // namespace tevrpc
