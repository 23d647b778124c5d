#pragma once
// BuildCharge: the bytes an answer holds while it is built (the database's
// replies as they arrive, the records read from them, the answer's text as it
// grows), charged as they come to the holder that holds its request's and
// answer's bytes in a Shares bound, so that a list built on a thread counts
// in the same bound as the answer it becomes.
//
// The charge stays with the holder: once the answer is built, its owner sets
// what the holder holds to the answer's own bytes (Holder::set), which takes
// the place of what the building held; nothing is counted twice, and the
// holder's end takes all of it back.
//
// A charge is refused when the bound is full and the holder's source holds
// its share, with no holder of another source, nor a larger one of its own
// source, to give way (Shares::admit). Once refused, every later charge is
// refused too: the building is to end, and its request to be answered as one
// refused for lack of room.
//
// BuildScope makes a charge the calling thread's while it lives, for the code
// that reads and writes on that thread (the database streams, the record
// readers, the text writers) to charge what it holds without being passed it.
//
// Thread-safety: a charge is used by the thread of its scope; refused() from
// any thread.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/shares.hpp"

namespace base {

// The error text of work that ends because its charge was refused.
inline constexpr std::string_view kNoRoomToBuild = "the answer being built has no room for more";

class BuildCharge {
 public:
  BuildCharge(Shares shares, Shares::HolderPtr holder);
  BuildCharge(const BuildCharge&) = delete;
  BuildCharge& operator=(const BuildCharge&) = delete;

  // Holds `n` bytes more; false when refused (now or before).
  bool add(std::uint64_t n);
  // A reply's memory as it is taken (the buffer it arrives in, the copy its
  // reader makes): the reply before it, which its reader has let go of by
  // now, is taken back at the first bytes of the next (begin_reply); false
  // when refused. take_back_reply: a copy of the reply let go of (at most
  // what the reply holds).
  void begin_reply();
  bool add_reply(std::uint64_t n);
  void take_back_reply(std::uint64_t n);

  bool refused() const { return refused_.load(std::memory_order_acquire); }
  // What the building holds now.
  std::uint64_t held() const { return held_; }

  // The charge of the calling thread's scope; null outside any.
  static BuildCharge* current();

 private:
  Shares shares_;
  Shares::HolderPtr holder_;
  std::uint64_t held_ = 0;
  std::uint64_t reply_ = 0;  // of held_, the reply being read
  std::atomic<bool> refused_{false};
};

// The calling thread's charge while it lives (nested: the inner one holds).
class BuildScope {
 public:
  explicit BuildScope(BuildCharge* charge);
  ~BuildScope();
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

 private:
  BuildCharge* previous_;
};

// Charges `n` bytes to the calling thread's charge; true without one.
inline bool charge_building(std::uint64_t n) {
  auto* c = BuildCharge::current();
  return c == nullptr || c->add(n);
}

// Whether the calling thread's charge was refused (false without one).
inline bool building_refused() {
  auto* c = BuildCharge::current();
  return c != nullptr && c->refused();
}

}  // namespace base
