#pragma once
// QueueLedger: the bytes that the router has queued for all its peers
// together and not yet written, with each peer's share. Past the bound, the
// connection with the largest share is closed (a peer that does not read
// cannot make the router hold its messages without end). Per message: two
// atomic adds; the lock is taken when a connection comes or goes, and when
// the bound is passed. Thread-safe.
//
// The total never counts a byte that is not queued, and never misses one
// that is: a share is added to the total before it is added to its account
// (so a flush cannot take off what was never put on), and it leaves the
// total only through a write or once the connection's sink is gone
// (forget), when nothing can queue or flush on it any more. A connection
// closed for taking too much (shed) keeps its share in the total until
// then, but the bound leaves it out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tevrpc {

class QueueLedger {
 public:
  // One connection's share.
  class Account {
   public:
    explicit Account(std::function<void()> close) : close_(std::move(close)) {}
    std::uint64_t outstanding() const {
      // flushed_ first: sent_ only grows, so the difference never wraps.
      const std::uint64_t flushed = flushed_.load();
      return sent_.load() - flushed;
    }

   private:
    friend class QueueLedger;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> flushed_{0};
    std::atomic<bool> shed_{false};  // closed for taking too much
    std::atomic<bool> gone_{false};  // its sink is gone: its share left the total
    std::function<void()> close_;
  };

  explicit QueueLedger(std::uint64_t limit) : limit_(static_cast<std::int64_t>(limit)) {}

  // An account for a new connection; `close` closes that connection.
  std::shared_ptr<Account> open(std::function<void()> close) {
    auto a = std::make_shared<Account>(std::move(close));
    std::lock_guard lock(mutex_);
    std::erase_if(accounts_, [](const std::weak_ptr<Account>& w) { return w.expired(); });
    accounts_.push_back(a);
    return a;
  }

  // `n` bytes queued for the account's connection.
  void queued(Account& a, std::uint64_t n) {
    const auto bytes = static_cast<std::int64_t>(n);
    const std::int64_t total = total_.fetch_add(bytes) + bytes;
    a.sent_.fetch_add(n);
    if (total > limit_ && !a.shed_.load()) shed();
  }
  // What was queued before `mark` (a value of sent() taken before a flush) is written.
  void written(Account& a, std::uint64_t mark) {
    std::uint64_t before = a.flushed_.load();
    while (before < mark && !a.flushed_.compare_exchange_weak(before, mark)) {
    }
    if (before < mark) total_.fetch_sub(static_cast<std::int64_t>(mark - before));
  }
  std::uint64_t sent(const Account& a) const { return a.sent_.load(); }
  // True once the account's connection was closed for taking too much.
  bool shed(const Account& a) const { return a.shed_.load(); }
  // The connection's sink is gone: nothing queues or flushes on the account
  // any more, and what it still held leaves the total. Call once.
  void forget(Account& a) {
    if (!a.gone_.exchange(true)) total_.fetch_sub(static_cast<std::int64_t>(a.outstanding()));
  }
  std::int64_t total() const { return total_.load(); }

 private:
  void shed() {
    std::shared_ptr<Account> largest;
    {
      std::lock_guard lock(mutex_);
      // The bound counts the shares of the connections still open, each
      // read now. Shares of connections already closed for taking too much
      // are on their way out and do not count again. (The total, less those
      // shares, is no measure here: a closed share may be written out or
      // let go between reading the total and reading the share, and a new
      // share is on the total before it is on its account.)
      std::uint64_t counted = 0;
      std::uint64_t most = 0;
      for (const auto& w : accounts_) {
        auto a = w.lock();
        if (!a || a->gone_.load() || a->shed_.load()) continue;
        const std::uint64_t share = a->outstanding();
        counted += share;
        if (share > most) {
          most = share;
          largest = std::move(a);
        }
      }
      if (counted <= static_cast<std::uint64_t>(limit_) || !largest) return;
      largest->shed_.store(true);
    }
    largest->close_();
  }

  const std::int64_t limit_;
  std::atomic<std::int64_t> total_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Account>> accounts_;  // guarded by mutex_
};

}  // namespace tevrpc
