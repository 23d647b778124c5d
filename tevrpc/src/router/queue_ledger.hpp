#pragma once
// QueueLedger: the bytes that the router has queued for all its peers
// together and not yet written, with each peer's share. Past the bound, the
// connection with the largest share is closed (a peer that does not read
// cannot make the router hold its messages without end). Per message: two
// atomic adds; the lock is taken when a connection comes or goes, and when
// the bound is passed. Thread-safe.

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
    std::uint64_t outstanding() const { return sent_.load() - flushed_.load(); }

   private:
    friend class QueueLedger;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> flushed_{0};
    std::atomic<bool> shed_{false};  // closed for taking too much; no longer counted
    std::function<void()> close_;
  };

  explicit QueueLedger(std::uint64_t limit) : limit_(limit) {}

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
    a.sent_.fetch_add(n);
    if (a.shed_.load()) return;
    if (total_.fetch_add(n) + n > limit_) shed();
  }
  // What was queued before `mark` (a value of sent() taken before a flush) is written.
  void written(Account& a, std::uint64_t mark) {
    std::uint64_t before = a.flushed_.load();
    while (before < mark && !a.flushed_.compare_exchange_weak(before, mark)) {
    }
    if (before < mark && !a.shed_.load()) total_.fetch_sub(mark - before);
  }
  std::uint64_t sent(const Account& a) const { return a.sent_.load(); }
  // True once the account's connection was closed for taking too much (or is gone).
  bool shed(const Account& a) const { return a.shed_.load(); }
  // The connection is gone: its share no longer counts.
  void close(Account& a) {
    if (!a.shed_.exchange(true)) total_.fetch_sub(a.outstanding());
  }
  std::uint64_t total() const { return total_.load(); }

 private:
  void shed() {
    std::shared_ptr<Account> largest;
    {
      std::lock_guard lock(mutex_);
      if (total_.load() <= limit_) return;
      std::uint64_t most = 0;
      for (const auto& w : accounts_) {
        auto a = w.lock();
        if (!a || a->shed_.load()) continue;
        if (a->outstanding() > most) {
          most = a->outstanding();
          largest = std::move(a);
        }
      }
      if (!largest) return;
      close(*largest);
    }
    largest->close_();
  }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> total_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Account>> accounts_;  // guarded by mutex_
};

}  // namespace tevrpc
