#pragma once
// CaChainCache: CA chains by CA name text, shared by the server's two PKI
// clients (one instance for both). Entries are added by successful fetches,
// replaced by a later fetch of the same name, never removed; failures are
// never stored. The name is opaque text, the key exactly as the caller passed
// it.
//
// Thread-safety: any thread. The mutex is held for one lookup or one
// insertion, never while a request is in flight.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_server::varnu {

class CaChainCache {
 public:
  std::optional<std::string> get(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = chains_.find(name);
    if (it == chains_.end()) return std::nullopt;
    return it->second;
  }

  void put(std::string name, std::string chain) {
    std::lock_guard lock(mutex_);
    chains_.insert_or_assign(std::move(name), std::move(chain));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return chains_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> chains_;  // guarded by mutex_
};

using CaChainCachePtr = std::shared_ptr<CaChainCache>;

}  // namespace kiv_server::varnu
