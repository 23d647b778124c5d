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
// Not thread-safe: its owner serialises every call (a lock, a strand).

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/source.hpp"

namespace base {

template <class T>
class FairQueue {
 public:
  using Member = std::uint64_t;

  explicit FairQueue(std::uint64_t quantum = 1) : quantum_(quantum == 0 ? 1 : quantum) {}

  // Queues `item` of `member` (of `source`), counting `cost` toward its
  // source's turns. A member belongs to the source it was first queued with
  // until it has nothing queued.
  void push(const Source& source, Member member, T item, std::uint64_t cost = 1) {
    auto [m, new_member] = members_.try_emplace(member);
    if (new_member) m->second.source = source;
    auto [s, new_source] = sources_.try_emplace(m->second.source);
    if (new_source) turns_.push_back(m->second.source);
    if (m->second.items.empty()) s->second.turns.push_back(member);
    m->second.items.push_back(Entry{std::move(item), cost});
    s->second.items += 1;
    s->second.cost += cost;
    items_ += 1;
    cost_ += cost;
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
    s->second.items -= n;
    s->second.cost -= cost;
    items_ -= n;
    cost_ -= cost;
    auto& turns = s->second.turns;
    for (auto it = turns.begin(); it != turns.end(); ++it) {
      if (*it == member) {
        turns.erase(it);
        break;
      }
    }
    members_.erase(m);
    if (turns.empty()) forget(s);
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
  std::pair<std::size_t, std::uint64_t> queued_by(const Source& source) const {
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
  };
  struct MemberQueue {
    Source source;
    std::deque<Entry> items;
  };
  struct SourceQueue {
    std::deque<Member> turns;  // its members with something queued, in turn
    std::uint64_t deficit = 0;
    bool turn_begun = false;
    std::size_t items = 0;
    std::uint64_t cost = 0;
  };
  using SourceIt = typename std::unordered_map<Source, SourceQueue>::iterator;
  using MemberIt = typename std::unordered_map<Member, MemberQueue>::iterator;

  // Takes the first item of member `m`, first in its source's turn `s`.
  void take(SourceIt s, MemberIt m) {
    const std::uint64_t cost = m->second.items.front().cost;
    m->second.items.pop_front();
    s->second.items -= 1;
    s->second.cost -= cost;
    items_ -= 1;
    cost_ -= cost;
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

  // A source with nothing queued leaves the turns, and its deficit with it.
  void forget(SourceIt s) {
    const Source source = s->first;
    sources_.erase(s);
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      if (*it == source) {
        turns_.erase(it);
        break;
      }
    }
  }

  const std::uint64_t quantum_;
  std::unordered_map<Source, SourceQueue> sources_;
  std::unordered_map<Member, MemberQueue> members_;
  std::deque<Source> turns_;  // the sources with something queued, in turn
  std::size_t items_ = 0;
  std::uint64_t cost_ = 0;
};

}  // namespace base
