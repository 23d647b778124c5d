#pragma once
// InboundBudget: the memory that the messages still arriving on a set of
// connections (a router's) may hold together. A stream that shares it holds,
// for the message it is reading, the size that message's header declares (its
// read buffer is made that large), once it is larger than one read chunk; a
// smaller one costs no more than the connection's usual buffer. Past the
// bound, the connection that holds the most is closed (of two that hold as
// much, the one that has held it longer): the one piling up messages it does
// not finish gives way, and a message of the largest size still passes while
// the others leave it room.
//
// The total never misses a byte held: a connection closed for holding too
// much keeps its share in it until its stream is gone (release), but the
// bound leaves that share out. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tevrpc::transport {

class InboundBudget {
 public:
  // What one connection holds.
  class Account {
   public:
    explicit Account(std::function<void()> close) : close_(std::move(close)) {}

   private:
    friend class InboundBudget;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> since_{0};  // when it began holding what it holds (a count of holds)
    std::atomic<bool> shed_{false};        // closed for holding the most
    std::function<void()> close_;
  };

  explicit InboundBudget(std::uint64_t limit) : limit_(limit) {}

  // An account for a new connection; `close` closes that connection.
  std::shared_ptr<Account> open(std::function<void()> close);
  // The message under way on the account's connection is `bytes` large (0:
  // none, or one within a read chunk). False once the connection was closed
  // for holding the most, now or before: it reads no further.
  bool hold(Account& a, std::uint64_t bytes);
  // The connection's stream is gone: what it held leaves the total. Once.
  void release(Account& a);
  std::uint64_t total() const { return total_.load(); }

 private:
  // Closes the connections that hold the most until those left are within
  // the bound.
  void shed();

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> holds_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Account>> accounts_;  // guarded by mutex_
};

}  // namespace tevrpc::transport
