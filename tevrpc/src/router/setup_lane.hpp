#pragma once
// The lanes of the router's cache pool (base::FairLane): the share of the
// pool that one kind of cache work may hold at once, its waiting work served
// in turns by the source of the peer that asked (an IPv4 address, an IPv6
// /64), then by peer. With the cache over Redis every cache job holds its
// thread for all its round trips: a burst of peers setting up at once (16
// Registers), or 256 connections of one address each keeping a Resolve
// outstanding, took every thread of the pool, and another peer's admission
// or Resolve queued behind all of them in the pool's own arrival order.
//
// - the set-up lane: a peer's admission (its tev id), the claims of its
//   Register and of its Identify or proven name, at most kSetupJobsAtOnce
//   at once, so that the rest of the pool stays free for lookups and the
//   router's upkeep;
// - the lookup lane: the cache work of a connected peer's requests (Resolve,
//   the servers of its unanswered Binds), at most kLookupJobsAtOnce;
// - the removal lane: the removals of peers that left, one at a time
//   whatever the number leaving, each keeping its turn through its slices.

#include <cstddef>

#include "base/fair_lane.hpp"

namespace tevrpc {

// The lanes' widths on the router's pool (the program's has 4 threads,
// kRouterCacheThreads): set-up and lookups each leave one thread to the
// rest, but together they may hold every thread, and then the removal lane
// and the router's upkeep wait for the first of their jobs to end (each
// bounded by the cache calls' time-out).
inline constexpr std::size_t kSetupJobsAtOnce = 3;
inline constexpr std::size_t kLookupJobsAtOnce = 3;

using SetupLane = base::FairLane;
using base::run_in_lane;

}  // namespace tevrpc
