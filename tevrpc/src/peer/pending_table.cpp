#include "peer/peer_shared.hpp"

#include <algorithm>

namespace tevrpc::peer_detail {

bool PendingTable::add(TevRpcAsyncReq req) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  entries_.push_back(std::move(req));
  return true;
}

bool PendingTable::remove(std::uint64_t call_id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&](const TevRpcAsyncReq& r) { return r.call_id == call_id; }) > 0;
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

void PendingTable::close_all() {
  std::deque<TevRpcAsyncReq> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(entries_);
  }
  for (auto& r : taken) r.slot->complete(boost::asio::error::connection_reset, TevRpcAsyncReply{});
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tevrpc::peer_detail
