#include "tevrpc/transport/inbound_budget.hpp"

#include <algorithm>

namespace tevrpc::transport {

std::shared_ptr<InboundBudget::Account> InboundBudget::open(std::function<void()> close) {
  auto a = std::make_shared<Account>(std::move(close));
  std::lock_guard lock(mutex_);
  std::erase_if(accounts_, [](const std::weak_ptr<Account>& w) { return w.expired(); });
  accounts_.push_back(a);
  return a;
}

bool InboundBudget::hold(Account& a, std::uint64_t bytes) {
  if (a.shed_.load()) return false;
  const std::uint64_t before = a.held_.exchange(bytes);
  if (bytes == before) return true;
  if (bytes < before) {
    total_.fetch_sub(before - bytes);
    return true;
  }
  if (before == 0) a.since_.store(holds_.fetch_add(1) + 1);
  if (total_.fetch_add(bytes - before) + (bytes - before) > limit_) shed();
  return !a.shed_.load();
}

void InboundBudget::release(Account& a) { total_.fetch_sub(a.held_.exchange(0)); }

void InboundBudget::shed() {
  std::vector<std::shared_ptr<Account>> closed;
  {
    std::lock_guard lock(mutex_);
    // The holds of the connections still reading, each read once now: their
    // streams change them meanwhile, and the order must not. (The total also
    // counts those closed already, whose holds are on their way out.)
    struct Hold {
      std::uint64_t held;
      std::uint64_t since;
      std::shared_ptr<Account> account;
    };
    std::vector<Hold> open;
    std::uint64_t counted = 0;
    for (const auto& w : accounts_) {
      auto a = w.lock();
      if (!a || a->shed_.load()) continue;
      const std::uint64_t held = a->held_.load();
      if (held == 0) continue;
      counted += held;
      open.push_back(Hold{held, a->since_.load(), std::move(a)});
    }
    // The most first; of equal holds, the one held longer.
    std::sort(open.begin(), open.end(), [](const Hold& x, const Hold& y) {
      return x.held != y.held ? x.held > y.held : x.since < y.since;
    });
    for (auto& h : open) {
      if (counted <= limit_) break;
      counted -= h.held;
      h.account->shed_.store(true);
      closed.push_back(std::move(h.account));
    }
  }
  for (const auto& a : closed) a->close_();
}

}  // namespace tevrpc::transport
