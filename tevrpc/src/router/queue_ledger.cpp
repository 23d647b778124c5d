#include "router/queue_ledger.hpp"

#include <optional>

namespace tevrpc {

base::Shares::HolderPtr QueueLedger::Account::host_hold(const base::Shares& waiting,
                                                        const std::shared_ptr<HostQueue>& queue) {
  std::lock_guard lock(mutex_);
  host_queue_ = queue;
  if (!host_hold_) {
    host_hold_ = waiting.join(source_, [close = close_] {
      if (close) close();
    });
    host_hold_->set_standing(base::Shares::now_standing());
  }
  return host_hold_;
}

std::shared_ptr<HostQueue> QueueLedger::Account::host_queue() const {
  std::lock_guard lock(mutex_);
  return host_queue_.lock();
}

QueueLedger::AccountPtr QueueLedger::open(const base::Source& source, std::function<void()> close, bool host) {
  auto a = std::make_shared<Account>(source, std::move(close));
  if (!host) {
    a->holder_ = shares_.join(source, [close = a->close_] {
      if (close) close();
    });
    a->holder_->set_standing(base::Shares::now_standing());
  }
  return a;
}

void QueueLedger::queued(Account& receiver, std::uint64_t n, const base::Shares::HolderPtr& payer) {
  constexpr std::uint64_t kRunCost = sizeof(Account::Run);
  if (receiver.host()) {
    // Nothing is charged for it: only its mark moves.
    receiver.queued_.fetch_add(n, std::memory_order_release);
    return;
  }
  std::lock_guard lock(receiver.mutex_);
  // Released: a write that reads the new mark (sent(), no lock) finds the
  // message in the connection's queue, and waits for this lock to let it go.
  const std::uint64_t end = receiver.queued_.load(std::memory_order_relaxed) + n;
  receiver.queued_.store(end, std::memory_order_release);
  if (!payer) return;
  receiver.unwritten_ += n;
  auto& runs = receiver.runs_;
  const bool joins = !runs.empty() && runs.back().payer == payer;
  // Charged once, before the run is there to be written and let go of (a
  // write on another thread finds it charged), with the cost of a run of its
  // own (an entry besides the bytes) when it starts one. Past the capacity,
  // connections are closed with this lock held: closing one takes no lock of
  // the ledger.
  (void)payer->add(joins ? n : n + kRunCost);
  if (joins) {
    auto& run = runs.back();
    run.end = end;
    run.bytes += n;
    return;
  }
  if (runs.full()) runs.set_capacity(std::max<std::size_t>(4, 2 * runs.capacity()));
  runs.push_back(Account::Run{end, payer, n});
}

std::uint64_t QueueLedger::sent(const Account& receiver) const {
  return receiver.queued_.load(std::memory_order_acquire);
}

void QueueLedger::written(Account& receiver, std::uint64_t mark) {
  if (receiver.host()) return;  // it has no runs
  std::lock_guard lock(receiver.mutex_);
  settle(receiver, mark);
}

void QueueLedger::forget(Account& receiver) {
  std::lock_guard lock(receiver.mutex_);
  settle(receiver, receiver.queued_.load(std::memory_order_relaxed));
  // An idle queue keeps no storage.
  receiver.runs_.set_capacity(0);
}

void QueueLedger::settle(Account& receiver, std::uint64_t mark) {
  constexpr std::uint64_t kRunCost = sizeof(Account::Run);
  auto& runs = receiver.runs_;
  std::optional<std::uint64_t> now;  // the standing of this write, read once
  while (!runs.empty()) {
    Account::Run& run = runs.front();
    const std::uint64_t begin = run.end - run.bytes;  // its first byte not yet written
    if (mark <= begin) break;
    // Written: progress for the connection charged with it.
    if (!now) now = base::Shares::now_standing();
    run.payer->set_standing(*now);
    if (mark < run.end) {
      receiver.unwritten_ -= mark - begin;
      run.payer->take_back(mark - begin);
      run.bytes = run.end - mark;
      break;
    }
    receiver.unwritten_ -= run.bytes;
    run.payer->take_back(run.bytes + kRunCost);
    runs.pop_front();
  }
}

}  // namespace tevrpc
