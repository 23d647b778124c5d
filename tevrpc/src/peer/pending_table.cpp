/*
 * Keeps the waiting requests in arrival order in one ring under one mutex. Each way out (a match,
 * a withdrawal, expiry, closing) moves the entry to the caller while the lock is held, so a single
 * taker gets it and completes it after the lock is released.
 */
#include "peer/peer_shared.hpp"

#include <algorithm>

namespace tevrpc::peer_detail {

namespace {
// Entries a table starts with, and keeps when idle.
constexpr std::size_t kKeptEntries = 64;
}  // namespace

bool PendingTable::add(TevRpcAsyncReq&& req) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the push, so a request is either refused here or found by
  // close_all.
  if (closed_) return false;
  // A full ring would overwrite its oldest entry on push_back. A new ring has capacity 0 and
  // counts as full, so it grows to 64, then 128, 256 and so on.
  if (entries_.full()) entries_.set_capacity(std::max(kKeptEntries, 2 * entries_.capacity()));
  entries_.push_back(std::move(req));
  return true;
}

void PendingTable::shrink_if_idle() {
  // Capacities up to 1024 stay; 2048 drops to 64. The table must be empty, since a smaller
  // capacity would discard entries.
  if (entries_.capacity() > 16 * kKeptEntries) entries_.set_capacity(kKeptEntries);
}

std::optional<TevRpcAsyncReq> PendingTable::take(std::uint64_t call_id) {
  // The newest entries are the likely ones: a request withdraws itself right after adding.
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->call_id != call_id) continue;
    TevRpcAsyncReq found = std::move(*it);
    // A reverse iterator's base() is one element further on, so the next one's base() is this
    // entry.
    entries_.erase(std::next(it).base());
    if (entries_.empty()) shrink_if_idle();
    return found;
  }
  return std::nullopt;
}

std::vector<TevRpcAsyncReq> PendingTable::take_expired(std::chrono::steady_clock::time_point now) {
  std::vector<TevRpcAsyncReq> expired;
  std::lock_guard lock(mutex_);
  auto kept = std::remove_if(entries_.begin(), entries_.end(), [&](TevRpcAsyncReq& r) {
    if (r.deadline > now) return false;
    expired.push_back(std::move(r));
    return true;
  });
  // The kept entries now stand at the front in their old order; only vacated slots are cut.
  entries_.erase(kept, entries_.end());
  if (entries_.empty()) shrink_if_idle();
  return expired;
}

std::chrono::steady_clock::time_point PendingTable::earliest_deadline() const {
  auto earliest = std::chrono::steady_clock::time_point::max();
  std::lock_guard lock(mutex_);
  // Entries are ordered by arrival, not deadline, so all are scanned.
  for (const auto& r : entries_) earliest = std::min(earliest, r.deadline);
  return earliest;
}

std::vector<TevRpcAsyncReq> PendingTable::close_all() {
  std::vector<TevRpcAsyncReq> taken;
  std::lock_guard lock(mutex_);
  closed_ = true;
  taken.reserve(entries_.size());
  for (auto& r : entries_) taken.push_back(std::move(r));
  entries_ = boost::circular_buffer<TevRpcAsyncReq>();
  return taken;
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tevrpc::peer_detail
