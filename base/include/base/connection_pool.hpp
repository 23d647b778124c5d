#pragma once
// ConnectionPool<Conn>: a bounded pool of connections that the owner's hooks
// open, check and judge. Every operation blocks its calling thread: never use
// it on a runtime thread (reach it through run_blocking).
//
// - Creation opens connections up to `min_idle`, retrying until the check-out
//   time-out; it fails with "timed out waiting for connection[: last failure]".
// - A check-out hands out an idle connection that passed the check (one that
//   fails it is dropped with every connection idle since before its check,
//   and the search goes on), or opens a new one while
//   fewer than `max_size` exist, or waits for one to come back; at most the
//   check-out time-out in all. Waiting callers are served in the order they
//   came: a connection given back goes to the first of them at once, never to
//   a caller that came after. The lease gives the connection back when it is
//   destroyed, unless the hooks say it can no longer be used.
// - One maintenance thread closes connections idle for `idle_timeout` or older
//   than `max_lifetime` every `maintenance_interval`, then opens connections up
//   to `min_idle` again.
//
// Thread-safe: any number of threads may check out at once. Failures to open
// or to check are handed to the `report` hook (the owner logs them) and kept
// for the time-out text. The pool must outlive every lease.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace base {

struct PoolSettings {
  std::size_t max_size = 20;
  std::size_t min_idle = 5;
  std::chrono::milliseconds checkout_timeout{15000};  // also the time creation may take
  std::chrono::milliseconds idle_timeout{600 * 1000};
  std::chrono::milliseconds max_lifetime{1800 * 1000};
  std::chrono::milliseconds maintenance_interval{30 * 1000};
};

template <class Conn>
struct PoolHooks {
  // A new connection, ready for use (the owner checks it as it sees fit),
  // within `limit` when one is given (a check-out's time left).
  std::function<Result<Conn, std::string>(std::optional<std::chrono::milliseconds> limit)> open;
  // Run on an idle connection before it is handed out again, within `limit`:
  // a failure text, or nothing.
  std::function<std::optional<std::string>(Conn&, std::chrono::milliseconds limit)> check;
  // Whether a connection given back may be handed out again.
  std::function<bool(const Conn&)> reusable = [](const Conn&) { return true; };
  // A failed opening or check, for the owner's log.
  std::function<void(const std::string&)> report = [](const std::string&) {};
};

template <class Conn>
class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<ConnectionPool>, std::string> create(PoolHooks<Conn> hooks, PoolSettings settings) {
    std::unique_ptr<ConnectionPool> pool(new ConnectionPool(std::move(hooks), settings));
    const auto deadline = Clock::now() + settings.checkout_timeout;
    while (true) {
      {
        std::lock_guard lock(pool->mutex_);
        if (pool->live_ >= std::min(settings.min_idle, settings.max_size)) break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Unexpected(pool->timeout_text());
      if (!pool->open_one(left)) {
        if (Clock::now() + kRetryPause >= deadline) return Unexpected(pool->timeout_text());
        std::this_thread::sleep_for(kRetryPause);  // pause between failed openings
      }
    }
    pool->maintenance_ = std::thread([p = pool.get()] { p->maintain(); });
    return pool;
  }

  ~ConnectionPool() { shut_down(); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // One connection held by one caller; given back on destruction.
  class Lease {
   public:
    Lease(ConnectionPool* pool, Conn c, Clock::time_point created)
        : pool_(pool), conn_(std::move(c)), created_(created) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)), created_(other.created_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->give_back(std::move(conn_), created_);
    }
    Conn& get() { return conn_; }
    const Conn& get() const { return conn_; }

   private:
    ConnectionPool* pool_;
    Conn conn_;
    Clock::time_point created_;
  };

  // "timed out waiting for connection[: last failure]" after the check-out
  // time-out, or at `by` when that comes sooner (the caller's own deadline).
  // One deadline for the whole check-out, also across failed checks and
  // openings: a hung server cannot stretch it.
  Result<Lease, std::string> checkout(std::optional<Clock::time_point> by = std::nullopt) {
    const auto own =
        by ? std::min(Clock::now() + settings_.checkout_timeout, *by) : Clock::now() + settings_.checkout_timeout;
    std::unique_lock lock(mutex_);
    // Read under the lock; close_by() may bring it forward while this waits.
    auto deadline = [&] { return close_by_ ? std::min(own, *close_by_) : own; };
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now()); };
    std::optional<Idle> entry;  // handed to this caller while it waited
    while (!stopping_ && left().count() > 0) {
      if (!entry && !idle_.empty()) {
        entry.emplace(std::move(idle_.front()));
        idle_.pop_front();
      }
      if (entry) {
        const auto limit = left();
        const auto check_began = Clock::now();
        lock.unlock();
        if (auto failure = hooks_.check(entry->conn, limit)) {
          entry.reset();  // closed outside the lock
          note_failure(*failure);
          lock.lock();
          --live_;
          // The connections that were idle beside it went through the same
          // silence: after a cut link each would cost a check's whole time.
          // Those given back since the check began have just worked.
          const auto fresh = std::stable_partition(idle_.begin(), idle_.end(),
                                                   [&](const Idle& e) { return e.last_used >= check_began; });
          std::deque<Idle> suspect(std::make_move_iterator(fresh), std::make_move_iterator(idle_.end()));
          idle_.erase(fresh, idle_.end());
          live_ -= suspect.size();
          lock.unlock();
          suspect.clear();  // closed outside the lock
          lock.lock();
          continue;
        }
        return Lease(this, std::move(entry->conn), entry->created);
      }
      if (live_ < settings_.max_size) {
        ++live_;
        const auto limit = left();
        lock.unlock();
        auto opened = hooks_.open(limit);
        if (opened) return Lease(this, std::move(opened).value(), Clock::now());
        note_failure(opened.error());
        lock.lock();
        --live_;
        if (Clock::now() + kRetryPause >= deadline()) break;
        returned_.wait_for(lock, kRetryPause);
        continue;
      }
      // In line behind the callers already waiting.
      Waiter me;
      const auto place = waiters_.insert(waiters_.end(), &me);
      while (!me.handed && !me.woken && !stopping_ && Clock::now() < deadline()) me.wake.wait_until(lock, deadline());
      if (!me.handed && !me.woken) waiters_.erase(place);  // still in line: leaves it
      if (me.handed) entry = std::move(me.handed);
    }
    // A connection handed over just as the time ran out goes on to the next.
    if (entry) hand_over_locked(std::move(*entry));
    return Unexpected(timeout_text_locked());
  }

  // From now on no check-out waits, checks or opens beyond `deadline`
  // (callers waiting now are woken to see it); an earlier call's deadline
  // stays when it is sooner. For an orderly stop.
  void close_by(Clock::time_point deadline) {
    {
      std::lock_guard lock(mutex_);
      if (!close_by_ || deadline < *close_by_) close_by_ = deadline;
      wake_all_locked();
    }
    returned_.notify_all();
  }

  // Ends the pool for good: no check-out is served from now on (callers
  // waiting now fail at once) and the maintenance thread is joined, so that
  // nothing of the pool runs once its owner's stop is over, even where the
  // pool itself stays until the process ends. The destructor does it too.
  // Any thread but the maintenance thread; not beside the destructor.
  void shut_down() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_all_locked();
    }
    returned_.notify_all();
    stop_.notify_all();
    if (maintenance_.joinable()) maintenance_.join();
  }

  // Callers waiting in line for a connection now (tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  // Connections that exist now (idle, leased or being opened), and idle ones.
  std::size_t live() const {
    std::lock_guard lock(mutex_);
    return live_;
  }
  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  static constexpr auto kRetryPause = std::chrono::milliseconds(50);

  struct Idle {
    Conn conn;
    Clock::time_point created;
    Clock::time_point last_used;
  };

  ConnectionPool(PoolHooks<Conn> hooks, PoolSettings settings) : hooks_(std::move(hooks)), settings_(settings) {}

  void note_failure(const std::string& text) {
    hooks_.report(text);
    std::lock_guard lock(mutex_);
    last_failure_ = text;
  }

  std::string timeout_text() {
    std::lock_guard lock(mutex_);
    return timeout_text_locked();
  }
  std::string timeout_text_locked() const {
    std::string text = "timed out waiting for connection";
    if (!last_failure_.empty()) text += ": " + last_failure_;
    return text;
  }

  // Opens one connection into the idle list unless max_size exist, within
  // `limit` when given; false when opening failed.
  bool open_one(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      if (live_ >= settings_.max_size) return true;
      ++live_;
    }
    auto c = hooks_.open(limit);
    if (!c) {
      note_failure(c.error());
      std::lock_guard lock(mutex_);
      --live_;
      return false;
    }
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    hand_over_locked(Idle{std::move(c).value(), now, now});
    returned_.notify_one();
    return true;
  }

  void give_back(Conn c, Clock::time_point created) {
    const bool keep = hooks_.reusable(c);
    std::lock_guard lock(mutex_);
    if (keep && !stopping_) {
      hand_over_locked(Idle{std::move(c), created, Clock::now()});
    } else {
      --live_;  // maintenance opens a replacement, or the first waiting caller
      if (!waiters_.empty()) {
        Waiter* first = waiters_.front();
        waiters_.pop_front();
        first->woken = true;
        first->wake.notify_one();
      }
    }
    returned_.notify_one();
  }

  // A connection free to use: to the first waiting caller, else idle.
  void hand_over_locked(Idle e) {
    if (waiters_.empty()) {
      idle_.push_back(std::move(e));
      return;
    }
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->handed.emplace(std::move(e));
    first->wake.notify_one();
  }

  // Every waiting caller looks again (a stop, a deadline brought forward).
  void wake_all_locked() {
    for (Waiter* w : waiters_) {
      w->woken = true;
      w->wake.notify_one();
    }
    waiters_.clear();
  }

  void maintain() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      stop_.wait_for(lock, settings_.maintenance_interval, [this] { return stopping_; });
      if (stopping_) break;
      const auto now = Clock::now();
      std::deque<Idle> keep;
      std::vector<Conn> retired;
      for (auto& e : idle_) {
        if (now - e.last_used >= settings_.idle_timeout || now - e.created >= settings_.max_lifetime) {
          retired.push_back(std::move(e.conn));
          --live_;
        } else {
          keep.push_back(std::move(e));
        }
      }
      idle_ = std::move(keep);
      lock.unlock();
      retired.clear();  // closed outside the lock
      while (true) {
        {
          std::lock_guard check(mutex_);
          if (stopping_ || live_ >= std::min(settings_.min_idle, settings_.max_size)) break;
        }
        if (!open_one()) break;  // tried again at the next pass
      }
      lock.lock();
    }
  }

  const PoolHooks<Conn> hooks_;
  const PoolSettings settings_;

  mutable std::mutex mutex_;
  // A caller in line for a connection, on its own stack while it waits.
  struct Waiter {
    std::condition_variable wake;
    std::optional<Idle> handed;  // a connection given straight to it
    bool woken = false;          // taken out of line to look again
  };

  std::condition_variable returned_;           // callers pausing between failed openings
  std::condition_variable stop_;               // the maintenance thread
  std::deque<Idle> idle_;                      // guarded by mutex_; empty while callers wait in line
  std::list<Waiter*> waiters_;                 // guarded by mutex_; first come, first served
  std::size_t live_ = 0;                       // idle plus leased plus being opened; guarded by mutex_
  std::string last_failure_;                   // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  std::optional<Clock::time_point> close_by_;  // guarded by mutex_
  std::thread maintenance_;                    // started last, joined first
};

}  // namespace base
