#include "base/shares.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace base {

// One source's holders.
struct Shares::Group {
  explicit Group(const Source& s) : source(s) {}
  const Source source;
  std::atomic<std::uint64_t> held{0};  // by all its holders, those that gave way included
  // Guarded by the state's mutex:
  Holder* first = nullptr;  // its holders, linked
  std::size_t holders = 0;
  std::size_t gave_way = 0;  // of them, those that gave way
  std::uint64_t leaving = 0;  // what those hold
  std::size_t members_given = 0;  // holders joined with a member given
  // The most one holder held that may give way, at the last walk over them
  // all for an admission within the source, and when (see admit).
  std::uint64_t most_seen = 0;
  std::chrono::steady_clock::time_point most_seen_at{};
};

namespace {

// One part of the resource (see Shares(capacity, floors)).
struct Part {
  std::uint64_t floor = 0;
  // By all its holders, those that gave way included; kept only when there
  // are parts (of a single part, it is the total).
  std::atomic<std::uint64_t> held{0};
  std::uint64_t leaving = 0;  // of it, by those that gave way; guarded by the state's mutex
};

}  // namespace

struct Shares::State {
  State(std::uint64_t c, const std::vector<std::uint64_t>& floors)
      : capacity(c), part_count(std::max<std::size_t>(1, floors.size())), parts(new Part[part_count]) {
    for (std::size_t i = 0; i < floors.size(); ++i) parts[i].floor = floors[i];
    for (std::size_t i = 0; i < floors.size(); ++i) any_floor = any_floor || floors[i] != 0;
  }
  const std::uint64_t capacity;
  const std::size_t part_count;
  const std::unique_ptr<Part[]> parts;
  bool any_floor = false;
  std::atomic<std::uint64_t> total{0};
  std::mutex mutex;

  // What part `p` holds (Part::held): of a single part, the total, which
  // every add counts anyway; one count fewer that every thread changes.
  std::uint64_t part_held(std::size_t p) const {
    return part_count == 1 ? total.load(std::memory_order_relaxed) : parts[p].held.load(std::memory_order_relaxed);
  }
  void part_add(std::size_t p, std::uint64_t n) {
    if (part_count > 1) parts[p].held.fetch_add(n, std::memory_order_relaxed);
  }
  void part_sub(std::size_t p, std::uint64_t n) {
    if (part_count > 1) parts[p].held.fetch_sub(n, std::memory_order_relaxed);
  }
  std::unordered_map<Source, std::unique_ptr<Group>> groups;  // guarded by mutex
  std::uint64_t joined = 0;                                   // guarded by mutex
  // What the holders that gave way still hold, all groups' `leaving` (changed
  // under mutex).
  std::atomic<std::uint64_t> leaving{0};
  // Holders waiting for room (wait_for_room), linked; guarded by mutex.
  Holder* room_first = nullptr;
  std::atomic<std::size_t> room_waiting{0};

  // Whether a holder should wait before holding more: what holders that gave
  // way still hold takes the total past the capacity.
  bool must_wait() const {
    return leaving.load(std::memory_order_seq_cst) > 0 && total.load(std::memory_order_seq_cst) > capacity;
  }

  // With mutex held: `h` no longer waits for room; its wake, if any, is left
  // in it for the caller.
  void unlist_room(Holder& h) {
    if (!h.room_listed_) return;
    if (h.room_prev_ != nullptr) {
      h.room_prev_->room_next_ = h.room_next_;
    } else {
      room_first = h.room_next_;
    }
    if (h.room_next_ != nullptr) h.room_next_->room_prev_ = h.room_prev_;
    h.room_prev_ = h.room_next_ = nullptr;
    h.room_listed_ = false;
    room_waiting.fetch_sub(1, std::memory_order_seq_cst);
  }

  // With mutex held: once there is room, the wakes of every holder waiting
  // for it, for the caller to call with no lock held.
  std::vector<std::function<void()>> take_room_wakes() {
    std::vector<std::function<void()>> wakes;
    if (room_first == nullptr || must_wait()) return wakes;
    while (room_first != nullptr) {
      Holder& h = *room_first;
      unlist_room(h);
      wakes.push_back(std::move(h.room_wake_));
      h.room_wake_ = nullptr;
    }
    return wakes;
  }

  // After the total or what is leaving went down (no lock held): wakes the
  // holders waiting for room once there is. A load of one count when none waits.
  void wake_if_room() {
    if (room_waiting.load(std::memory_order_seq_cst) == 0) return;
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mutex);
      wakes = take_room_wakes();
    }
    for (auto& w : wakes) w();
  }

  // With mutex held: what the holders of `g` that did not give way hold
  // (kept as a count: a source may have thousands of holders, and this is
  // asked for every admission of a full resource).
  static std::uint64_t counted(const Group& g) {
    const std::uint64_t all = g.held.load(std::memory_order_relaxed);
    return all - std::min(all, g.leaving);
  }

  // With mutex held: what the holders of part `p` that did not give way hold.
  std::uint64_t counted_in(std::size_t p) const {
    const std::uint64_t all = part_held(p);
    return all - std::min(all, parts[p].leaving);
  }

  // With mutex held: whether `h` may give way for the sake of part `asking`
  // (none: the total passed the capacity): in its own part, or in a part
  // that keeps its floor without it.
  bool may_give_way(const Holder& h, std::optional<std::size_t> asking) const {
    if (!any_floor || (asking && h.part_ == *asking)) return true;
    return counted_in(h.part_) >= parts[h.part_].floor + h.held();
  }

  // Who may be chosen: `asking` as may_give_way; `others_only`: no holder
  // of `asking`'s own part; `member`: only that member of the source.
  struct Filter {
    std::optional<std::size_t> asking;
    bool others_only = false;
    std::optional<std::uint64_t> member;
  };

  // With mutex held: what the holders of `g` that did not give way and
  // cannot give way now hold: the firm ones, and those their part's floor
  // keeps.
  std::uint64_t staying(const Group& g) const {
    std::uint64_t held = 0;
    for (const Holder* h = g.first; h != nullptr; h = h->next_) {
      if (!h->gave_way() && (h->standing() == kFirm || !may_give_way(*h, std::nullopt))) held += h->held();
    }
    return held;
  }

  // With mutex held: the holder of `g` that gives way first, marked as
  // having given way; null when none holds anything but firm ones.
  HolderPtr choose(Group& g, const Filter& filter) {
    auto rank = [](const Holder& h) {
      // Lowest standing first, then the most held, then the oldest.
      return std::make_tuple(h.standing(), ~h.held(), h.order_);
    };
    // One walk over the raw holders (a source may have thousands), then the
    // one found is made sure of; one being destroyed (its count gone, its
    // destructor waiting for the lock) is passed over and the walk done
    // again without it.
    std::vector<const Holder*> passed;
    for (;;) {
      Holder* best = nullptr;
      for (Holder* h = g.first; h != nullptr; h = h->next_) {
        if (h->gave_way() || h->held() == 0 || h->standing() == kFirm) continue;
        if (filter.member && h->member_ != *filter.member) continue;
        if (filter.others_only && filter.asking && h->part_ == *filter.asking) continue;
        if (!may_give_way(*h, filter.asking)) continue;
        if (best != nullptr && !(rank(*h) < rank(*best))) continue;
        if (std::find(passed.begin(), passed.end(), h) != passed.end()) continue;
        best = h;
      }
      if (best == nullptr) return nullptr;
      if (auto alive = best->weak_from_this().lock()) {
        mark_gone(g, *alive);
        return alive;
      }
      passed.push_back(best);
    }
  }

  // With mutex held: `h` of `g` gives way. The flag first, then what it
  // holds: a change that this read misses sees the flag, and brings the
  // count in step (Holder::changed).
  static void mark_gone(Group& g, Holder& h) {
    h.gave_way_.store(true, std::memory_order_seq_cst);
    h.leaving_ = h.held_.load(std::memory_order_seq_cst);
    g.leaving += h.leaving_;
    h.state_->leaving.fetch_add(h.leaving_, std::memory_order_seq_cst);
    h.state_->parts[h.part_].leaving += h.leaving_;
    ++g.gave_way;
    // Its wait for room ends (let_go calls the wake it leaves in it).
    h.state_->unlist_room(h);
  }
};

Shares::Holder::Holder(Key, std::shared_ptr<State> state, Group* group, std::function<void()> give_way,
                       std::uint64_t order, std::uint64_t member, std::size_t part)
    : state_(std::move(state)),
      group_(group),
      give_way_(std::move(give_way)),
      order_(order),
      member_(member != 0 ? member : kOwnMember | order),
      part_(part) {}

Shares::Holder::~Holder() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t held = held_.load();
    group_->held.fetch_sub(held);
    state_->part_sub(part_, held);
    state_->total.fetch_sub(held);
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      group_->first = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    if (gave_way()) --group_->gave_way;
    if (member_given()) --group_->members_given;
    const std::uint64_t left = std::min(group_->leaving, leaving_);
    group_->leaving -= left;
    auto& part = state_->parts[part_];
    part.leaving -= std::min(part.leaving, leaving_);
    state_->leaving.fetch_sub(left, std::memory_order_seq_cst);
    state_->unlist_room(*this);
    if (--group_->holders == 0) state_->groups.erase(group_->source);
    wakes = state_->take_room_wakes();
  }
  for (auto& w : wakes) w();
}

const Source& Shares::Holder::source() const { return group_->source; }

void Shares::Holder::changed() {
  if (!gave_way_.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(state_->mutex);
  const std::uint64_t now = held_.load(std::memory_order_seq_cst);
  const std::uint64_t before = std::min(group_->leaving, leaving_);
  group_->leaving = group_->leaving - before + now;
  auto& part = state_->parts[part_];
  part.leaving = part.leaving - std::min(part.leaving, leaving_) + now;
  state_->leaving.fetch_add(now, std::memory_order_seq_cst);
  state_->leaving.fetch_sub(before, std::memory_order_seq_cst);
  leaving_ = now;
}

bool Shares::Holder::room_short() const { return state_->must_wait(); }

bool Shares::Holder::wait_for_room(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  // (One that gave way left the list; its wake is let_go's.)
  if (gave_way()) return false;
  if (!state_->must_wait()) {
    state_->unlist_room(*this);
    room_wake_ = nullptr;
    return false;
  }
  room_wake_ = std::move(wake);
  if (!room_listed_) {
    room_listed_ = true;
    room_next_ = state_->room_first;
    if (room_next_ != nullptr) room_next_->room_prev_ = this;
    state_->room_first = this;
    // Counted before the caller's wait begins: a change of the total after
    // must_wait() above looks at this count and wakes it.
    state_->room_waiting.fetch_add(1, std::memory_order_seq_cst);
  }
  return true;
}

void Shares::let_go(const HolderPtr& h) {
  if (h->give_way_) h->give_way_();
  // mark_gone took it off the list: no one else touches its wake now.
  if (auto wake = std::move(h->room_wake_)) {
    h->room_wake_ = nullptr;
    wake();
  }
}

bool Shares::Holder::add(std::uint64_t n) {
  if (n != 0) {
    held_.fetch_add(n, std::memory_order_seq_cst);
    group_->held.fetch_add(n, std::memory_order_relaxed);
    state_->part_add(part_, n);
    changed();
    if (state_->total.fetch_add(n) + n > state_->capacity) shed(state_);
  }
  return !gave_way();
}

void Shares::Holder::take_back(std::uint64_t n) {
  std::uint64_t before = held_.load(std::memory_order_relaxed);
  std::uint64_t taken = 0;
  do {
    taken = std::min(before, n);
  } while (taken != 0 && !held_.compare_exchange_weak(before, before - taken));
  if (taken == 0) return;
  group_->held.fetch_sub(taken, std::memory_order_relaxed);
  state_->part_sub(part_, taken);
  changed();
  state_->total.fetch_sub(taken);
  state_->wake_if_room();
}

bool Shares::Holder::set(std::uint64_t n) {
  const std::uint64_t before = held_.exchange(n);
  if (n > before) {
    const std::uint64_t more = n - before;
    group_->held.fetch_add(more, std::memory_order_relaxed);
    state_->part_add(part_, more);
    changed();
    if (state_->total.fetch_add(more) + more > state_->capacity) shed(state_);
  } else if (n < before) {
    group_->held.fetch_sub(before - n, std::memory_order_relaxed);
    state_->part_sub(part_, before - n);
    changed();
    state_->total.fetch_sub(before - n);
    state_->wake_if_room();
  }
  return !gave_way();
}

Shares::Shares(std::uint64_t capacity) : Shares(capacity, {}) {}

Shares::Shares(std::uint64_t capacity, const std::vector<std::uint64_t>& floors)
    : state_(std::make_shared<State>(capacity, floors)) {}

Shares::HolderPtr Shares::join(const Source& source, std::function<void()> give_way, std::uint64_t member,
                               std::size_t part) const {
  part = std::min(part, state_->part_count - 1);
  std::lock_guard lock(state_->mutex);
  auto& slot = state_->groups[source];
  if (!slot) slot = std::make_unique<Group>(source);
  Group* g = slot.get();
  auto h = std::make_shared<Holder>(Key(), state_, g, std::move(give_way), ++state_->joined, member, part);
  if (member != 0) ++g->members_given;
  h->next_ = g->first;
  if (g->first != nullptr) g->first->prev_ = h.get();
  g->first = h.get();
  ++g->holders;
  return h;
}

void Shares::shed(const std::shared_ptr<State>& state) {
  std::vector<HolderPtr> leaving;
  {
    std::lock_guard lock(state->mutex);
    struct Counted {
      Group* group;
      std::uint64_t held;
    };
    std::vector<Counted> groups;
    std::uint64_t all = 0;
    for (auto& [source, g] : state->groups) {
      const std::uint64_t held = State::counted(*g);
      if (held == 0) continue;
      groups.push_back({g.get(), held});
      all += held;
    }
    while (all > state->capacity && !groups.empty()) {
      auto most = std::max_element(groups.begin(), groups.end(),
                                   [](const Counted& a, const Counted& b) { return a.held < b.held; });
      auto h = state->choose(*most->group, {});
      if (!h) {
        // Nothing of it can give way: what it holds is firm or kept by its
        // part's floor, and stays, or on its way out (its holders are ending).
        all -= most->held - std::min(most->held, state->staying(*most->group));
        groups.erase(most);
        continue;
      }
      const std::uint64_t freed = std::min(most->held, h->held());
      most->held -= freed;
      all -= freed;
      leaving.push_back(std::move(h));
    }
  }
  for (const auto& h : leaving) let_go(h);
}

Shares::Admission Shares::admit(const Source& source, std::uint64_t n, std::size_t part) const {
  part = std::min(part, state_->part_count - 1);
  if (state_->total.load() + n <= state_->capacity) return Admission::Fits;
  HolderPtr h;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->total.load() + n <= state_->capacity) return Admission::Fits;
    auto mine = state_->groups.find(source);
    const std::uint64_t after = (mine == state_->groups.end() ? 0 : State::counted(*mine->second)) + n;
    // Another source that holds more than the asking one would gives way,
    // the one holding the most first; one whose holders are all firm cannot.
    std::vector<std::pair<std::uint64_t, Group*>> over;
    for (auto& [s, g] : state_->groups) {
      if (s == source) continue;
      const std::uint64_t held = State::counted(*g);
      if (makes_room(held, after)) over.emplace_back(held, g.get());
    }
    const auto most_first = [](const auto& a, const auto& b) { return a.first > b.first; };
    std::sort(over.begin(), over.end(), most_first);
    for (auto& [held, g] : over) {
      if ((h = state_->choose(*g, {.asking = part, .others_only = false, .member = std::nullopt}))) break;
    }
    if (!h && state_->any_floor && state_->counted_in(part) + n <= state_->parts[part].floor) {
      // The part is under its floor: another part above its own makes room,
      // at the source holding the most (this one's own included).
      std::vector<std::pair<std::uint64_t, Group*>> all;
      for (auto& [s, g] : state_->groups) all.emplace_back(State::counted(*g), g.get());
      std::sort(all.begin(), all.end(), most_first);
      for (auto& [held, g] : all) {
        if ((h = state_->choose(*g, {.asking = part, .others_only = true, .member = std::nullopt}))) break;
      }
    }
    if (!h) return Admission::Refused;
  }
  let_go(h);
  return Admission::MadeRoom;
}

Shares::HolderPtr Shares::take(const Source& source, std::uint64_t n, std::uint64_t standing,
                               std::function<void()> give_way, std::size_t part) const {
  if (admit(source, n, part) == Admission::Refused) return nullptr;
  auto h = join(source, std::move(give_way), 0, part);
  h->set_standing(standing);
  (void)h->add(n);
  return h;
}

std::size_t Shares::give_way_below(std::uint64_t standing) const {
  std::vector<HolderPtr> leaving;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [source, g] : state_->groups) {
      for (Holder* h = g->first; h != nullptr; h = h->next_) {
        if (h->gave_way() || h->held() == 0 || h->standing() >= standing) continue;
        auto alive = h->weak_from_this().lock();  // null while it is being destroyed
        if (!alive) continue;
        State::mark_gone(*g, *alive);
        leaving.push_back(std::move(alive));
      }
    }
  }
  for (const auto& h : leaving) let_go(h);
  return leaving.size();
}

Shares::Admission Shares::admit(const Holder& asking, std::uint64_t n) const {
  if (const auto a = admit(asking.source(), n, asking.part_); a != Admission::Refused) return a;
  HolderPtr h;
  {
    std::lock_guard lock(state_->mutex);
    Group& g = *asking.group_;
    if (g.members_given == 0) {
      // Each holder a member of its own: the one holding the most. A source
      // of thousands of holders, each at the share asking again and again,
      // is walked once in a while, not for every refusal: within kRecheck
      // of a walk that found none holding more than this one would, none is
      // looked for (what one holds changes only by what arrives meanwhile).
      constexpr auto kRecheck = std::chrono::milliseconds(10);
      const auto now = std::chrono::steady_clock::now();
      const std::uint64_t after = asking.held() + n;
      if (now - g.most_seen_at < kRecheck && !makes_room(g.most_seen, after)) return Admission::Refused;
      Holder* most = nullptr;
      std::uint64_t most_any = asking.gave_way() ? 0 : asking.held();  // the asking one included
      for (Holder* other = g.first; other != nullptr; other = other->next_) {
        if (other == &asking || other->gave_way() || other->standing() == kFirm) continue;
        if (!state_->may_give_way(*other, asking.part_)) continue;
        most_any = std::max(most_any, other->held());
        if (most == nullptr || other->held() > most->held()) most = other;
      }
      g.most_seen = most_any;
      g.most_seen_at = now;
      if (most == nullptr || !makes_room(most->held(), after)) return Admission::Refused;
      h = most->weak_from_this().lock();  // null while it is being destroyed
      if (!h) return Admission::Refused;
      State::mark_gone(g, *h);
      g.most_seen_at = {};  // what it held is leaving: walk again next time
    } else {
      // What each member of the source holds that may give way, and what the
      // asking member holds in all.
      std::unordered_map<std::uint64_t, std::uint64_t> by_member;
      std::uint64_t asking_holds = asking.gave_way() ? 0 : asking.held();
      for (const Holder* other = g.first; other != nullptr; other = other->next_) {
        if (other == &asking || other->gave_way()) continue;
        if (other->member_ == asking.member_) {
          asking_holds += other->held();
        } else if (other->standing() != kFirm) {
          by_member[other->member_] += other->held();
        }
      }
      auto most = by_member.end();
      for (auto it = by_member.begin(); it != by_member.end(); ++it) {
        if (most == by_member.end() || it->second > most->second) most = it;
      }
      if (most == by_member.end() || !makes_room(most->second, asking_holds + n)) return Admission::Refused;
      h = state_->choose(g, {.asking = asking.part_, .others_only = false, .member = most->first});
      if (!h) return Admission::Refused;
    }
  }
  let_go(h);
  return Admission::MadeRoom;
}

std::uint64_t Shares::capacity() const { return state_->capacity; }

std::uint64_t Shares::total() const { return state_->total.load(); }

std::uint64_t Shares::held_by(const Source& source) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->groups.find(source);
  return it == state_->groups.end() ? 0 : it->second->held.load();
}

std::uint64_t Shares::held_in(std::size_t part) const {
  return part < state_->part_count ? state_->part_held(part) : 0;
}

std::uint64_t Shares::floor_of(std::size_t part) const {
  return part < state_->part_count ? state_->parts[part].floor : 0;
}

std::size_t Shares::sources() const {
  std::lock_guard lock(state_->mutex);
  return state_->groups.size();
}

}  // namespace base
