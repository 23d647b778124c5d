#include "peer/peer_shared.hpp"

namespace tevrpc::peer_detail {

bool PendingTable::add(TevRpcAsyncReq req) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  entries_.push_back(std::move(req));
  return true;
}

void PendingTable::remove(std::uint64_t call_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const TevRpcAsyncReq& r) { return r.call_id == call_id; });
}

void PendingTable::close_all() {
  std::vector<TevRpcAsyncReq> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(entries_);
  }
  for (auto& r : taken) r.tx->close();
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tevrpc::peer_detail
