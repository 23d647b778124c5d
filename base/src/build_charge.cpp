/*
 * Charges amounts to both the shares and their holder, counting the reply's part separately so
 * that it can be given back. A thread-local pointer makes one charge current for the code running
 * on a thread.
 */
#include "base/build_charge.hpp"

#include <algorithm>
#include <utility>

namespace base {

namespace {
thread_local BuildCharge* t_charge = nullptr;
}  // namespace

BuildCharge::BuildCharge(Shares shares, Shares::HolderPtr holder)
    : shares_(std::move(shares)), holder_(std::move(holder)) {}

bool BuildCharge::add(std::uint64_t n) {
  // A refusal lasts: later calls fail here at once, even for zero.
  if (refused()) return false;
  if (n == 0) return true;
  if (shares_.admit(*holder_, n) == Shares::Admission::Refused || !holder_->add(n)) {
    refused_.store(true, std::memory_order_release);
    return false;
  }
  held_ += n;
  return true;
}

void BuildCharge::begin_reply() { take_back_reply(reply_); }

bool BuildCharge::add_reply(std::uint64_t n) {
  if (!add(n)) return false;
  reply_ += n;
  return true;
}

void BuildCharge::take_back_reply(std::uint64_t n) {
  // Capped at the reply's part, so that reply_ cannot wrap below zero.
  n = std::min(n, reply_);
  reply_ -= n;
  holder_->take_back(n);
  held_ -= n;
}

BuildCharge* BuildCharge::current() { return t_charge; }

// Scopes nest, so they must end in reverse order on the thread that opened them.
BuildScope::BuildScope(BuildCharge* charge) : previous_(std::exchange(t_charge, charge)) {}

BuildScope::~BuildScope() { t_charge = previous_; }

}  // namespace base
