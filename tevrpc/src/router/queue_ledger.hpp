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
//
// The host's own connections (the server's peer inside the process) are
// never closed for what is queued for them: the bytes queued there are
// charged to the connections whose messages they are, until written, and
// the bound closes the connection whose own share plus what it was charged
// is the largest. A queued message is charged when its sender is named.
//
// Counts beside the bytes (Limits): the messages queued for one connection
// and not yet written are bounded, and past the bound that connection is
// closed (a peer that takes its answers slowly cannot make the router keep
// them without end, however small). What one connection has queued for host
// connections is bounded in messages and bytes, and past either bound its
// next message for a host is refused (admits()): one sender's backlog never
// fills the host's queue in front of the others' messages.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tevrpc {

// The counted bounds of a QueueLedger.
struct QueueLedgerLimits {
  // Messages queued for one connection and not yet written.
  std::uint64_t messages_per_connection = 16384;
  // Queued by one connection for host connections and not yet written (its
  // last message may carry it past the bytes).
  std::uint64_t messages_for_hosts = 4;
  std::uint64_t bytes_for_hosts = 1u << 20;
};

class QueueLedger {
 public:
  enum class Kind { Peer, Host };
  using Limits = QueueLedgerLimits;

  // One connection's share.
  class Account {
   public:
    Account(std::function<void()> close, Kind kind) : kind_(kind), close_(std::move(close)) {}
    Kind kind() const { return kind_; }
    std::uint64_t outstanding() const {
      // flushed_ first: sent_ only grows, so the difference never wraps.
      const std::uint64_t flushed = flushed_.load();
      return sent_.load() - flushed;
    }
    // Bytes of this connection's messages queued for host connections and not yet written.
    std::uint64_t charged() const { return caused_.load(); }
    // Those messages, counted.
    std::uint64_t charged_messages() const { return caused_messages_.load(); }
    // Messages queued for this connection and not yet written.
    std::uint64_t outstanding_messages() const {
      const std::uint64_t flushed = flushed_messages_.load();
      return sent_messages_.load() - flushed;
    }

   private:
    friend class QueueLedger;
    // A message queued for a host connection: where it ends in that queue
    // (a value of sent_), its sender and its size.
    struct Charge {
      std::uint64_t end;
      std::weak_ptr<Account> sender;
      std::uint64_t bytes;
    };
    // With charges_mutex_ held: lets go of the charges that end at or before `mark`.
    void settle(std::uint64_t mark) {
      while (!charges_.empty() && charges_.front().end <= mark) {
        if (auto s = charges_.front().sender.lock()) {
          s->caused_.fetch_sub(charges_.front().bytes);
          s->caused_messages_.fetch_sub(1);
          s->room_made();
        }
        held_for_others_.fetch_sub(charges_.front().bytes);
        charges_.pop_front();
      }
    }

    // A sender's queue for host connections got shorter: wakes its reader
    // if it waits for that (on_room).
    void room_made() {
      std::function<void()> wake;
      {
        std::lock_guard lock(room_mutex_);
        wake.swap(on_room_);
      }
      if (wake) wake();
    }

    const Kind kind_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> flushed_{0};
    std::atomic<bool> shed_{false};  // closed for taking too much
    std::atomic<bool> gone_{false};  // its sink is gone: its share left the total
    std::atomic<std::uint64_t> caused_{0};  // charged to this connection (see charged())
    std::atomic<std::uint64_t> caused_messages_{0};
    std::atomic<std::uint64_t> sent_messages_{0};
    std::atomic<std::uint64_t> flushed_messages_{0};
    // A host connection's queued bytes charged to their senders.
    std::mutex charges_mutex_;
    std::deque<Charge> charges_;                     // guarded by charges_mutex_, oldest first
    std::atomic<std::uint64_t> held_for_others_{0};  // the bytes of charges_
    std::function<void()> close_;
    std::mutex room_mutex_;
    std::function<void()> on_room_;  // guarded by room_mutex_
  };

  explicit QueueLedger(std::uint64_t limit, Limits limits = {})
      : limit_(static_cast<std::int64_t>(limit)), limits_(limits) {}

  // An account for a new connection; `close` closes that connection. A
  // Host connection is never closed by the bound.
  std::shared_ptr<Account> open(std::function<void()> close, Kind kind = Kind::Peer) {
    auto a = std::make_shared<Account>(std::move(close), kind);
    std::lock_guard lock(mutex_);
    std::erase_if(accounts_, [](const std::weak_ptr<Account>& w) { return w.expired(); });
    accounts_.push_back(a);
    return a;
  }

  // Whether host connection `a` takes a message from the connection of
  // `sender` (always when `a` is no host connection or the sender is not
  // known): while the sender holds less than what it may have queued for
  // host connections, one message more (whatever its size) is taken; once it
  // holds that much (holds_back), none.
  bool admits(const Account& a, const Account* sender) const {
    if (a.kind_ != Kind::Host || sender == nullptr || sender == &a) return true;
    return !holds_back(*sender);
  }

  // True while the connection of `sender` has queued for host connections
  // all it may (its next message for one would be refused): its reader
  // waits for room (on_room) before it reads on.
  bool holds_back(const Account& sender) const {
    return sender.caused_messages_.load() >= limits_.messages_for_hosts ||
           sender.caused_.load() >= limits_.bytes_for_hosts;
  }
  // Calls `wake` once, on whatever thread, when some of what `sender`
  // queued for host connections is written or let go; at once when it no
  // longer holds back. Replaces a `wake` given before and not called.
  void on_room(Account& sender, std::function<void()> wake) {
    {
      std::lock_guard lock(sender.room_mutex_);
      sender.on_room_ = std::move(wake);
    }
    // Room made before the wake was in place would have woken nobody.
    if (!holds_back(sender)) sender.room_made();
  }

  // `n` bytes (one message) queued for the account's connection, sent by
  // the connection of `sender` when known (charged to it when `a` is a host
  // connection).
  void queued(Account& a, std::uint64_t n, const std::shared_ptr<Account>& sender = nullptr) {
    const auto bytes = static_cast<std::int64_t>(n);
    const std::int64_t total = total_.fetch_add(bytes) + bytes;
    if (a.kind_ == Kind::Host && sender && sender.get() != &a) {
      // Counted and charged in one step: a flush that takes a mark past
      // these bytes settles their charge (written() takes the same lock).
      std::lock_guard lock(a.charges_mutex_);
      const std::uint64_t end = a.sent_.fetch_add(n) + n;
      sender->caused_.fetch_add(n);
      sender->caused_messages_.fetch_add(1);
      a.held_for_others_.fetch_add(n);
      a.charges_.push_back({end, sender, n});
    } else {
      a.sent_.fetch_add(n);
    }
    a.sent_messages_.fetch_add(1);
    if (a.kind_ == Kind::Peer && a.outstanding_messages() > limits_.messages_per_connection && !a.shed_.load()) {
      shed_one(a);
      return;
    }
    if (total > limit_ && !a.shed_.load()) shed();
  }
  // What was queued before `mark` (a value of sent() taken before a flush),
  // `messages` messages (sent_messages() taken with it), is written. Without
  // the count, the messages are settled once everything queued is written.
  void written(Account& a, std::uint64_t mark, std::optional<std::uint64_t> messages = std::nullopt) {
    std::uint64_t before = a.flushed_.load();
    while (before < mark && !a.flushed_.compare_exchange_weak(before, mark)) {
    }
    if (before < mark) total_.fetch_sub(static_cast<std::int64_t>(mark - before));
    if (!messages && mark >= a.sent_.load()) messages = a.sent_messages_.load();
    if (messages) {
      std::uint64_t was = a.flushed_messages_.load();
      while (was < *messages && !a.flushed_messages_.compare_exchange_weak(was, *messages)) {
      }
    }
    if (a.kind_ == Kind::Host) {
      std::lock_guard lock(a.charges_mutex_);
      a.settle(mark);
    }
  }
  std::uint64_t sent(const Account& a) const { return a.sent_.load(); }
  std::uint64_t sent_messages(const Account& a) const { return a.sent_messages_.load(); }
  // True once the account's connection was closed for taking too much.
  bool shed(const Account& a) const { return a.shed_.load(); }
  // The connection's sink is gone: nothing queues or flushes on the account
  // any more, and what it still held leaves the total. Call once.
  void forget(Account& a) {
    if (!a.gone_.exchange(true)) total_.fetch_sub(static_cast<std::int64_t>(a.outstanding()));
    if (a.kind_ == Kind::Host) {
      std::lock_guard lock(a.charges_mutex_);
      a.settle(a.sent_.load());
    }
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
      // A host connection is never closed: what is queued there counts for
      // the connections charged with it (while they are open), the rest
      // for nobody's share.
      std::uint64_t counted = 0;
      std::uint64_t most = 0;
      for (const auto& w : accounts_) {
        auto a = w.lock();
        if (!a || a->gone_.load()) continue;
        if (a->kind_ == Kind::Host) {
          const std::uint64_t share = a->outstanding();
          counted += share - std::min(share, a->held_for_others_.load());
          continue;
        }
        if (a->shed_.load()) continue;
        const std::uint64_t share = a->outstanding() + a->caused_.load();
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

  // Closes `a` for the messages queued for it.
  void shed_one(Account& a) {
    if (a.shed_.exchange(true)) return;
    a.close_();
  }

  const std::int64_t limit_;
  const Limits limits_;
  std::atomic<std::int64_t> total_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Account>> accounts_;  // guarded by mutex_
};

}  // namespace tevrpc
