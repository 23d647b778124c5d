#pragma once
// Shares: what the sources (base::Source) hold of one resource that callers
// share (connections and open files, database places, bytes of messages still
// arriving, bytes and messages waiting for a receiver), and who gives way when
// it is full. The one accounting under every such bound.
//
// A Holder is one thing that holds some of the resource for its source: a
// connection, a request. What it holds is what it really used, set by its
// owner (add, take_back, set): bytes that arrived, never a size a header only
// announces; what a sender queued, charged to the sender.
//
// Who gives way (max-min fairness): the fair share of a source is its part of
// the capacity when the capacity is divided among the sources holding it now,
// a source that holds less than its part leaving the rest to the others. When
// the resource is full, the source that gives way is the one that holds the
// most, which is then over its fair share; a source under it never gives way
// for another's sake. Within that source the holder with the lowest standing
// gives way first (standing: its owner's measure of progress, such as the
// time it last progressed; an idle connection or a message that stopped
// arriving before a busy one), of equal standing the one holding the most,
// then the one that joined first. A holder at standing kFirm never gives way.
//
// - add() past the capacity: holders give way (their `give_way` is called)
//   until what the others hold is within it. A holder that gave way keeps
//   what it holds in the total until its owner lets go (take_back, set or the
//   holder's end), but is no longer counted nor chosen again.
// - wait_for_room(): while holders that gave way still hold what they held
//   and the total is past the capacity, what a new read would add is memory
//   on top of theirs: the caller waits (wakes once they let go, or it gives
//   way itself) rather than adding and making more give way.
// - admit(): for a resource taken in units (connections, places), whether
//   `n` more for a source fit. When the resource is full and another source
//   holds more than the asking one would hold with them (for units taken one
//   at a time, exactly: the asking source is under its max-min share), a
//   holder of the source that holds the most gives way to make room (of the
//   next such source when all its holders are firm).
//
// Parts: one resource may be shared by several users of it (the listeners
// of the process, which take their connections from one pool of open
// files), each a part with a floor. While the resource has room any part
// takes it. Once it is full, a holder of a part that holds no more than its
// floor never gives way for another part's sake (nor when the total passes
// the capacity); and a part under its floor, when max-min finds no room for
// it, makes room in another part above its floor, at the source that holds
// the most there, so that each part keeps its floor whoever fills the rest.
// Without floors there is one part, and none of this applies.
//
// Thread-safety: every member from any thread. What a holder holds changes by
// atomic adds, with no lock; joining, leaving and choosing who gives way take
// one lock. `give_way` is called with no lock held, at most once per holder;
// it must not wait for the holder to end (it asks its owner to let go). A
// Shares and its copies share one state, which lives as long as a copy or a
// holder does.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/source.hpp"

namespace base {

// The max-min rule by which every share decides who gives way when its
// resource is full: the source that asks for more may take room from the one
// holding the most only while that one holds more than the asking source
// would hold with what it asks (`asking_after`); a source that holds the most
// itself, or would hold as much as the most, is refused (it has its share).
// Shares::admit and FairQueue's bound both decide by it.
constexpr bool makes_room(std::uint64_t most_held, std::uint64_t asking_after) { return most_held > asking_after; }

class Shares {
  struct State;
  struct Group;

 public:
  // Lets join() make a Holder in one allocation with its count (make_shared)
  // while no one else can.
  class Key {
    friend class Shares;
    Key() = default;
  };

  class Holder : public std::enable_shared_from_this<Holder> {
   public:
    Holder(Key, std::shared_ptr<State> state, Group* group, std::function<void()> give_way, std::uint64_t order,
           std::uint64_t member, std::size_t part);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    const Source& source() const;
    std::size_t part() const { return part_; }
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    // True once it was chosen to give way.
    bool gave_way() const { return gave_way_.load(std::memory_order_acquire); }

    // Holds `n` more; past the capacity, holders give way (perhaps this one).
    // False when this holder has given way, now or before.
    bool add(std::uint64_t n);
    // Holds `n` less (at most what it holds).
    void take_back(std::uint64_t n);
    // Holds `n`: add() or take_back() of the difference. False as add().
    bool set(std::uint64_t n);

    // True when this holder should wait before it holds more: holders that
    // gave way still hold what they held and the total is past the capacity.
    // `wake` is then kept and called once, with no lock held, when that is
    // over or this holder gives way (or at once, if it already had); a
    // second wait replaces the first. False: go on, `wake` is dropped.
    bool wait_for_room(std::function<void()> wake);
    // Whether wait_for_room() would most likely wait, without a lock: for a
    // caller to check before every read, and make its wake only then.
    bool room_short() const;

    // Lower gives way first; kFirm: never (it counts, but is never chosen).
    // Any thread.
    void set_standing(std::uint64_t s) { standing_.store(s, std::memory_order_relaxed); }
    std::uint64_t standing() const { return standing_.load(std::memory_order_relaxed); }

   private:
    friend class Shares;
    // After a change of held_: one that gave way brings its group's count
    // of what is leaving in step.
    void changed();

    const std::shared_ptr<State> state_;
    Group* const group_;  // lives while its holders do
    const std::function<void()> give_way_;
    const std::uint64_t order_;  // when it joined
    // A member of its own (none given to join): apart from every member given.
    static constexpr std::uint64_t kOwnMember = std::uint64_t{1} << 63;
    bool member_given() const { return (member_ & kOwnMember) == 0; }
    const std::uint64_t member_;  // whose it is within its source (see join)
    const std::size_t part_;      // the part it holds in (see Shares(capacity, floors))
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> standing_{0};
    std::atomic<bool> gave_way_{false};
    // Guarded by the state's mutex: of what it holds, what its group counts
    // as leaving (what it held when it gave way, kept in step after).
    std::uint64_t leaving_ = 0;
    // Guarded by the state's mutex: the wake of a wait_for_room() under way,
    // and its place in the state's list of those waiting.
    std::function<void()> room_wake_;
    bool room_listed_ = false;
    Holder* room_prev_ = nullptr;
    Holder* room_next_ = nullptr;
    // In group_'s list; guarded by the state's mutex.
    Holder* prev_ = nullptr;
    Holder* next_ = nullptr;
  };
  using HolderPtr = std::shared_ptr<Holder>;

  // The standing of a holder that cannot give way now (work under way on a
  // thread that nothing can stop, a connection not yet in a state to be
  // closed): it holds what it holds, but is never chosen. Past the capacity,
  // or for an admission, a source whose holders are all firm gives way at
  // none of them.
  static constexpr std::uint64_t kFirm = ~std::uint64_t{0};

  explicit Shares(std::uint64_t capacity);
  // The same shared by parts, part i keeping `floors[i]` (see Parts above);
  // the floors together at most the capacity.
  Shares(std::uint64_t capacity, const std::vector<std::uint64_t>& floors);

  // A holder for `source`, holding nothing yet. `give_way` asks its owner to
  // let go of what it holds (close the connection, drop the request).
  // `member` names whose it is within its source (a connection whose
  // requests are holders each); 0: a member of its own. `part`: the part it
  // holds in (0 without floors).
  HolderPtr join(const Source& source, std::function<void()> give_way = {}, std::uint64_t member = 0,
                 std::size_t part = 0) const;

  enum class Admission {
    Fits,      // the resource has room
    MadeRoom,  // it was full: a holder of the source holding the most gives way
    Refused,   // it is full and the source holds its share or more
  };
  // Whether `n` more (for a holder of `source` that the caller then adds
  // them to) may be had now. Nothing is held by this call.
  // `part`: the part they would be held in.
  Admission admit(const Source& source, std::uint64_t n = 1, std::size_t part = 0) const;
  // The same for `asking`, a holder that would hold `n` more; and when its
  // source is refused (it holds its share of a full resource), the same rule
  // again within the source, by member: the member of it holding the most
  // gives way (at its holder that a shed would choose), while it holds more
  // than the member of `asking` would with `n` more (firm holders, and the
  // member of `asking`, never), so that a flooder and an honest caller behind
  // one address do not share one fate.
  Admission admit(const Holder& asking, std::uint64_t n) const;

  // The one call that takes a place: admit(source, n, part), then a holder
  // joins `part` with `give_way`, stands at `standing` and holds `n`. Null
  // when refused.
  HolderPtr take(const Source& source, std::uint64_t n, std::uint64_t standing, std::function<void()> give_way = {},
                 std::size_t part = 0) const;

  // A hold that stopped making progress ends: every holder that holds
  // something, has not given way and stands below `standing` (is not firm)
  // gives way, full or not. For standings that are times of progress
  // (now_standing), `standing` is the time before which no progress counts.
  // Returns how many gave way. Walks every holder under the lock: for a
  // sweep now and then, not for every change.
  std::size_t give_way_below(std::uint64_t standing) const;

  std::uint64_t capacity() const;
  // What all holders hold, those that gave way included.
  std::uint64_t total() const;
  // What the holders of `source` hold, those that gave way included.
  std::uint64_t held_by(const Source& source) const;
  // Sources holding something now, or having a holder.
  std::size_t sources() const;
  // What the holders of `part` hold, those that gave way included.
  std::uint64_t held_in(std::size_t part) const;
  // The floor of `part` (0 without floors).
  std::uint64_t floor_of(std::size_t part) const;

  // A standing that grows with time (milliseconds of the steady clock): set
  // at each progress, it makes the holder that progressed last give way last.
  static std::uint64_t now_standing() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

 private:
  static void shed(const std::shared_ptr<State>& state);
  // Asks `h`, chosen to give way (no lock held), to let go; ends its wait for room.
  static void let_go(const HolderPtr& h);
  std::shared_ptr<State> state_;
};

}  // namespace base
