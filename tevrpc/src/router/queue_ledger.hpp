#pragma once
// QueueLedger: the bytes that the router has queued for its peers and not
// yet written, shared out by source (base::Shares, the capacity
// RouterOptions::max_queued_bytes). Each queued message is charged to the
// connection that sent it, a request (Call, Bind, Unbind, Http) and a
// response alike: a receiver that pauses or reads slowly holds nothing of
// what others send it, and one peer that sends unasked answers pays for
// them. A message without a peer that sent it (the router's own answers,
// what the host's own connections send, messages from other routers) is
// charged to its receiver, which asked for it.
// The host's own connections (in process) are never charged, counted or
// shed: what is queued for them counts for nobody (what peers send them
// waits in a HostQueue, which shares it out). Past the capacity the source
// holding the most gives way at its connection whose charged bytes were
// written least recently: that connection is closed, and what would be
// charged to it from then on is dropped.
//
// Per receiver, its queue in runs of consecutive messages charged to one
// connection, in queue order: a write lets go of the runs it wrote. The
// bytes written of a receiver's queue are marked by sent() values: a flush
// takes sent() before it writes and hands it to written() once done.
//
// Thread-safety: every member from any thread. A receiver's runs take its
// account's lock, once per message queued and once per write (written());
// its mark (sent()) is read with none. What a connection is charged
// changes by atomic adds. A host connection's queue, never charged, takes no
// lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/circular_buffer.hpp>

#include "base/shares.hpp"

namespace tevrpc {

class HostQueue;

class QueueLedger {
 public:
  // One connection: what it is charged, its queue's runs, and what it waits
  // for in the host's queue.
  class Account {
   public:
    Account(base::Source source, std::function<void()> close) : source_(source), close_(std::move(close)) {}

    const base::Source& source() const { return source_; }
    // A host connection's account has no holder: it is never charged.
    bool host() const { return !holder_; }
    const base::Shares::HolderPtr& holder() const { return holder_; }
    // What is charged to this connection (and queued for it or others).
    std::uint64_t charged() const { return holder_ ? holder_->held() : 0; }
    // True once it was closed for what it was charged.
    bool shed() const { return holder_ && holder_->gave_way(); }
    // Bytes queued for it, charged to someone, and not yet written.
    std::uint64_t unwritten() const {
      std::lock_guard lock(mutex_);
      return unwritten_;
    }
    // Closes the connection (any thread).
    void close() const {
      if (close_) close_();
    }

    // Its holder in the share of the hosts' queues `waiting`: made on its
    // first message for a host, closing the connection when it gives way.
    base::Shares::HolderPtr host_hold(const base::Shares& waiting, const std::shared_ptr<HostQueue>& queue);
    // The host queue it last waited in, if any (its work there is dropped
    // when it leaves).
    std::shared_ptr<HostQueue> host_queue() const;

   private:
    friend class QueueLedger;
    // Consecutive bytes of the queue charged to one connection, ending at
    // `end` (a sent() value), of which `bytes` are not yet written.
    struct Run {
      std::uint64_t end;
      base::Shares::HolderPtr payer;
      std::uint64_t bytes;
    };

    const base::Source source_;
    const std::function<void()> close_;
    base::Shares::HolderPtr holder_;  // set by open(); none for a host connection
    mutable std::mutex mutex_;
    // Bytes queued for it since it opened: changed under mutex_ (a host
    // connection's, which has no runs, with none), read with none.
    std::atomic<std::uint64_t> queued_{0};
    std::uint64_t unwritten_ = 0;          // guarded by mutex_: the bytes of runs_ not yet written
    boost::circular_buffer<Run> runs_;     // guarded by mutex_: its queue's runs, oldest first
    base::Shares::HolderPtr host_hold_;    // guarded by mutex_
    std::weak_ptr<HostQueue> host_queue_;  // guarded by mutex_
  };
  using AccountPtr = std::shared_ptr<Account>;

  explicit QueueLedger(std::uint64_t capacity) : shares_(capacity) {}

  // The account of a new connection of `source`; `close` closes it. A host
  // connection's is never charged.
  AccountPtr open(const base::Source& source, std::function<void()> close, bool host = false);

  // The holder that a message for `receiver` pays through, sent by the
  // connection of `sender` (null: none); null when it counts for nobody
  // (queued for a host connection).
  static const base::Shares::HolderPtr& payer(const Account& receiver, const Account* sender) {
    if (receiver.host()) return receiver.holder_;
    if (sender != nullptr && !sender->host()) return sender->holder_;
    return receiver.holder_;
  }

  // `n` bytes (one message) queued for `receiver`, charged to `payer`.
  void queued(Account& receiver, std::uint64_t n, const base::Shares::HolderPtr& payer);
  // The receiver's mark of what was queued for it so far.
  std::uint64_t sent(const Account& receiver) const;
  // What was queued for `receiver` before `mark` is written: its charges are let go.
  void written(Account& receiver, std::uint64_t mark);
  // The receiver's sink is gone: every charge of its queue is let go. Once.
  void forget(Account& receiver);

  // What all queues hold, charged or not yet let go.
  std::uint64_t total() const { return shares_.total(); }
  const base::Shares& shares() const { return shares_; }

 private:
  // With the receiver's lock held: lets go of the runs up to `mark`.
  static void settle(Account& receiver, std::uint64_t mark);

  base::Shares shares_;
};

}  // namespace tevrpc
