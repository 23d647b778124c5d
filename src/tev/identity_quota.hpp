#pragma once
// IdentityQuota: how many new identities GetId may store, so that no caller
// can fill the identity collection (each record stays 84 days). A caller (a
// tev id, that is one connection) may have `per_caller` new identities within
// `caller_window`; the callers from one source (an IPv4 address, an IPv6
// /64) draw on a bucket of `address_burst` that fills again at `address_per_second` (a client that
// connects again and again gets no more); all callers together draw on a
// bucket of `burst` identities that fills again at `per_second`. A GetId that
// could store one takes a place first (take) and gives it back when it stored
// none (a confirmed identity, a failure).
//
// Memory: an entry per caller that was given an identity within the window,
// and one per address whose bucket is not full again; their number is
// bounded by what the shared bucket gives out meanwhile.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv_server::tev {

struct IdentityQuotaLimits {
  std::size_t per_caller = 4;  // a peer needs one; the rest leaves room for lost answers
  std::chrono::seconds caller_window{3600};
  double address_burst = 1000;      // peers arriving together behind one address (a site, a proxy)
  double address_per_second = 0.1;  // then one every 10 s from that address
  double burst = 1000;              // peers arriving together each get theirs
  double per_second = 10;           // 36,000 an hour at most, all callers together
};

class IdentityQuota {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = IdentityQuotaLimits;

  explicit IdentityQuota(Limits limits = {}, std::function<Clock::time_point()> now = &Clock::now);

  // Reserves a new identity for `caller`, connected from `address` (empty
  // or not an address: unknown, no bound per source); false when the caller, its address or
  // all callers together have had their share.
  bool take(std::uint32_t caller, const std::string& address);
  // A reservation that stored no new identity.
  void give_back(std::uint32_t caller, const std::string& address);
  // The caller left the router: its share starts again with its next connection.
  void forget(std::uint32_t caller);

 private:
  struct Share {
    std::size_t taken = 0;
    Clock::time_point since;
  };
  // Tokens that fill again at a rate up to a burst.
  struct Bucket {
    double tokens = 0;
    Clock::time_point filled_at;
    void refill(Clock::time_point now, double burst, double per_second);
  };
  void sweep(Clock::time_point now);  // with mutex_ held

  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Bucket all_;                                          // guarded by mutex_
  Clock::time_point next_sweep_;                        // guarded by mutex_
  std::unordered_map<std::uint32_t, Share> callers_;    // guarded by mutex_
  std::unordered_map<std::string, Bucket> addresses_;  // guarded by mutex_: sources not full
};

}  // namespace kiv_server::tev
