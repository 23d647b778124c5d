#pragma once
// FairQueue<T>: work waiting to be served, served in turns by source rather
// than in arrival order, so that N callers of one source cannot put N times
// their work ahead of another source's (fair queuing, as a router's per-flow
// queues do).
//
// Sources take turns by deficit round robin: in each turn a source may take
// out items whose costs add up to `quantum` (plus what it did not use of its
// last turns while it kept items waiting); with cost 1 per item and quantum
// 1, one item per source per turn. Within a source its members (the
// connections or callers of that source) take turns one item each, and a
// member's items keep their order. What a member left behind goes with
// drop(member).
//
// The turns are taken by base::Source unless the queue is given another Key
// (hashable and comparable): where only another name of the caller is known
// (a peer's id), that name takes the source's place.
//
// A queue made with a Bound holds at most that cost and that many items in
// all, shared out as every share is (base::makes_room): push_bounded() of an
// item that would pass the bound makes the key holding the most of what is
// full (the cost, or the items) give way at its newest item, for as long as
// that key holds more than the pushing one would with the item; else the item
// is refused. take_expired() takes out the items that waited too long.
//
// Not thread-safe: its owner serialises every call (a lock, a strand).

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/shares.hpp"
#include "base/source.hpp"

namespace base {

template <class T, class Key = Source>
class FairQueue {
 public:
  using Member = std::uint64_t;
  // What a bounded queue holds at most, in all.
  struct Bound {
    std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
    std::size_t items = std::numeric_limits<std::size_t>::max();
  };

  explicit FairQueue(std::uint64_t quantum = 1) : quantum_(quantum == 0 ? 1 : quantum) {}
  FairQueue(std::uint64_t quantum, Bound bound) : quantum_(quantum == 0 ? 1 : quantum), bound_(bound), bounded_(true) {}

  // Queues `item` of `member` (of `source`), counting `cost` toward its
  // source's turns. A member belongs to the source it was first queued with
  // until it has nothing queued. (Whatever the bound.)
  void push(const Key& source, Member member, T item, std::uint64_t cost = 1) {
    auto [m, new_member] = members_.try_emplace(member);
    if (new_member) m->second.source = source;
    auto [s, new_source] = sources_.try_emplace(m->second.source);
    if (new_source) {
      s->second.key = m->second.source;
      turns_.push_back(m->second.source);
    }
    if (m->second.items.empty()) s->second.turns.push_back(member);
    m->second.items.push_back(Entry{std::move(item), cost, ++pushed_});
    charge(s->second, 1, cost);
  }

  // Queues `item` as push() does, within the bound (see above): the items
  // that gave way for it are appended to `shed`. False when `item` itself is
  // refused: it is then left as it was. (An item that made others give way
  // may still be refused once the key it is measured against holds no more
  // than its own would: what gave way held more than the pushing key.)
  bool push_bounded(const Key& source, Member member, T& item, std::uint64_t cost, std::vector<T>& shed) {
    if (cost > bound_.cost || bound_.items == 0) return false;
    auto known = members_.find(member);
    const Key owner = known == members_.end() ? source : known->second.source;
    while (true) {
      const bool over_cost = cost_ > bound_.cost || cost > bound_.cost - cost_;
      if (!over_cost && items_ < bound_.items) break;
      const auto& index = over_cost ? by_cost_ : by_items_;
      if (index.empty()) return false;
      const auto [most_held, most] = *index.rbegin();
      auto mine = sources_.find(owner);
      const std::uint64_t own = mine == sources_.end() ? 0 : (over_cost ? mine->second.cost : mine->second.items);
      if (!makes_room(most_held, own + (over_cost ? cost : 1))) return false;
      shed.push_back(take_newest(sources_.find(most->key)));
    }
    push(owner, member, std::move(item), cost);
    return true;
  }

  // The next item in turn; nullopt when nothing waits.
  std::optional<T> pop() {
    while (!turns_.empty()) {
      auto s = sources_.find(turns_.front());
      SourceQueue& sq = s->second;
      if (!sq.turn_begun) {
        sq.deficit += quantum_;
        sq.turn_begun = true;
      }
      const Member member = sq.turns.front();
      auto m = members_.find(member);
      Entry& next = m->second.items.front();
      if (next.cost > sq.deficit) {
        // Its turn is over: the rest of the deficit stays for its next one.
        sq.turn_begun = false;
        turns_.push_back(turns_.front());
        turns_.pop_front();
        continue;
      }
      sq.deficit -= next.cost;
      std::optional<T> out(std::move(next.item));
      take(s, m);
      return out;
    }
    return std::nullopt;
  }

  // Takes out, into `out`, the first items of each member for which
  // `expired(item)` holds (a member's items keep their order: these waited
  // the longest). Returns how many.
  template <class Pred>
  std::size_t take_expired(Pred expired, std::vector<T>& out) {
    std::size_t n = 0;
    for (auto m = members_.begin(); m != members_.end();) {
      auto& items = m->second.items;
      auto s = sources_.find(m->second.source);
      while (!items.empty() && expired(std::as_const(items.front().item))) {
        discharge(s->second, 1, items.front().cost);
        out.push_back(std::move(items.front().item));
        items.pop_front();
        ++n;
      }
      if (!items.empty()) {
        ++m;
        continue;
      }
      const Member member = m->first;
      m = members_.erase(m);
      leave_turns(s, member);
    }
    return n;
  }

  // Drops what `member` has queued; returns the number of items dropped.
  std::size_t drop(Member member) {
    return drop(member, [](T&&) {});
  }
  // The same, handing each item dropped to `each` (its owner lets go of
  // what the item held), in the member's order.
  template <class Each>
  std::size_t drop(Member member, Each&& each) {
    auto m = members_.find(member);
    if (m == members_.end()) return 0;
    auto s = sources_.find(m->second.source);
    const std::size_t n = m->second.items.size();
    std::uint64_t cost = 0;
    for (auto& e : m->second.items) {
      cost += e.cost;
      each(std::move(e.item));
    }
    discharge(s->second, n, cost);
    members_.erase(m);
    leave_turns(s, member);
    return n;
  }

  // Drops everything queued.
  void clear() {
    sources_.clear();
    members_.clear();
    turns_.clear();
    items_ = 0;
    cost_ = 0;
  }

  bool empty() const { return items_ == 0; }
  std::size_t size() const { return items_; }
  std::uint64_t cost() const { return cost_; }
  // What `source` has queued: items and their cost.
  std::pair<std::size_t, std::uint64_t> queued_by(const Key& source) const {
    auto s = sources_.find(source);
    if (s == sources_.end()) return {0, 0};
    return {s->second.items, s->second.cost};
  }
  // What `member` has queued, in items.
  std::size_t queued_of(Member member) const {
    auto m = members_.find(member);
    return m == members_.end() ? 0 : m->second.items.size();
  }
  // Sources with something queued.
  std::size_t sources() const { return sources_.size(); }

 private:
  struct Entry {
    T item;
    std::uint64_t cost;
    std::uint64_t order;  // when it was pushed
  };
  struct MemberQueue {
    Key source;
    std::deque<Entry> items;
  };
  struct SourceQueue {
    Key key;
    std::deque<Member> turns;  // its members with something queued, in turn
    std::uint64_t deficit = 0;
    bool turn_begun = false;
    std::size_t items = 0;
    std::uint64_t cost = 0;
  };
  using SourceIt = typename std::unordered_map<Key, SourceQueue>::iterator;
  using MemberIt = typename std::unordered_map<Member, MemberQueue>::iterator;
  // The sources of a bounded queue by what they hold (cost, or items); a
  // source's entry stays where it is while it lives (unordered_map nodes
  // do not move).
  using Held = std::pair<std::uint64_t, const SourceQueue*>;
  struct ByHeld {
    bool operator()(const Held& a, const Held& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::less<const SourceQueue*>{}(a.second, b.second);
    }
  };

  // What `s` and the queue hold grows, or shrinks, by `items` and `cost`.
  void charge(SourceQueue& s, std::size_t items, std::uint64_t cost) {
    unindex(s);
    s.items += items;
    s.cost += cost;
    items_ += items;
    cost_ += cost;
    index(s);
  }
  void discharge(SourceQueue& s, std::size_t items, std::uint64_t cost) {
    unindex(s);
    s.items -= items;
    s.cost -= cost;
    items_ -= items;
    cost_ -= cost;
    index(s);
  }
  void index(const SourceQueue& s) {
    if (!bounded_ || s.items == 0) return;
    by_cost_.emplace(s.cost, &s);
    by_items_.emplace(s.items, &s);
  }
  void unindex(const SourceQueue& s) {
    if (!bounded_ || s.items == 0) return;
    by_cost_.erase(Held{s.cost, &s});
    by_items_.erase(Held{s.items, &s});
  }

  // Takes the first item of member `m`, first in its source's turn `s`.
  void take(SourceIt s, MemberIt m) {
    discharge(s->second, 1, m->second.items.front().cost);
    m->second.items.pop_front();
    auto& turns = s->second.turns;
    const Member member = turns.front();
    turns.pop_front();
    if (m->second.items.empty()) {
      members_.erase(m);
    } else {
      turns.push_back(member);
    }
    if (turns.empty()) forget(s);
  }

  // Takes out the item of source `s` pushed last.
  T take_newest(SourceIt s) {
    auto newest = members_.end();
    for (Member member : s->second.turns) {
      auto m = members_.find(member);
      if (newest == members_.end() || m->second.items.back().order > newest->second.items.back().order) newest = m;
    }
    Entry& last = newest->second.items.back();
    discharge(s->second, 1, last.cost);
    T out(std::move(last.item));
    newest->second.items.pop_back();
    if (newest->second.items.empty()) {
      const Member member = newest->first;
      members_.erase(newest);
      leave_turns(s, member);
    }
    return out;
  }

  // `member`, which has nothing queued any more, leaves its source's turns.
  void leave_turns(SourceIt s, Member member) {
    auto& turns = s->second.turns;
    for (auto it = turns.begin(); it != turns.end(); ++it) {
      if (*it == member) {
        turns.erase(it);
        break;
      }
    }
    if (turns.empty()) forget(s);
  }

  // A source with nothing queued leaves the turns, and its deficit with it.
  void forget(SourceIt s) {
    const Key source = s->first;
    sources_.erase(s);
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      if (*it == source) {
        turns_.erase(it);
        break;
      }
    }
  }

  const std::uint64_t quantum_;
  const Bound bound_{};
  const bool bounded_ = false;
  std::unordered_map<Key, SourceQueue> sources_;
  std::unordered_map<Member, MemberQueue> members_;
  std::deque<Key> turns_;  // the sources with something queued, in turn
  // Kept for a bounded queue only.
  std::set<Held, ByHeld> by_cost_, by_items_;
  std::size_t items_ = 0;
  std::uint64_t cost_ = 0;
  std::uint64_t pushed_ = 0;
};

}  // namespace base
