#include "peer/peer_shared.hpp"

#include <algorithm>

namespace tevrpc::peer_detail {

bool PendingTable::add(TevRpcAsyncReq&& req) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  entries_.push_back(std::move(req));
  return true;
}

std::optional<TevRpcAsyncReq> PendingTable::take(std::uint64_t call_id) {
  // The newest entries are the likely ones: a request withdraws itself right after adding.
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->call_id != call_id) continue;
    TevRpcAsyncReq found = std::move(*it);
    entries_.erase(std::next(it).base());
    return found;
  }
  return std::nullopt;
}

std::vector<TevRpcAsyncReq> PendingTable::take_expired(std::chrono::steady_clock::time_point now) {
  std::vector<TevRpcAsyncReq> expired;
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](TevRpcAsyncReq& r) {
    if (r.deadline > now) return false;
    expired.push_back(std::move(r));
    return true;
  });
  return expired;
}

std::chrono::steady_clock::time_point PendingTable::earliest_deadline() const {
  auto earliest = std::chrono::steady_clock::time_point::max();
  std::lock_guard lock(mutex_);
  for (const auto& r : entries_) earliest = std::min(earliest, r.deadline);
  return earliest;
}

std::deque<TevRpcAsyncReq> PendingTable::close_all() {
  std::deque<TevRpcAsyncReq> taken;
  std::lock_guard lock(mutex_);
  closed_ = true;
  taken.swap(entries_);
  return taken;
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tevrpc::peer_detail
