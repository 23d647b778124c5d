#pragma once
// The interface registry: 16-bit ids for interface and procedure names, kept
// in the router cache so that every router sharing it gives a name the same id:
//   set  "tev_ifaces":          every interface name
//   hash "tev_iface:<name>":    "id" -> interface id; "tev_proc:<proc>" -> procedure id
//   set  "tev_procs:<name>":    every procedure name of the interface
//   hash "tev_iface_takers":    source -> interface names it added (Share)
// plus an in-memory copy (TevRpcIfaces) loaded at router construction and
// extended on every Register. An id is given in one indivisible cache step, so
// distinct names of one set never share an id; a cache found to hold fewer
// names than the table knows (it lost them) gets the table's names back before
// a new name takes an id.
// Thread-safe; register_iface and load_from_cache block on the cache.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "redis_cache/redis_cache.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"

namespace tevrpc {

struct TevRpcProc {
  std::string name;
  std::uint16_t id = 0;
};

struct TevRpcIface {
  struct Procs {
    mutable std::shared_mutex mutex;
    std::map<std::string, TevRpcProc> by_name;  // guarded by mutex
  };

  std::string name;
  std::uint16_t id = 0;
  std::shared_ptr<Procs> procs = std::make_shared<Procs>();

  // Iface "KivServer" id: 1\n|\n    Proc "Handshake" id: 1\n|\n
  std::string fmt() const;
};

class TevRpcIfaces {
 public:
  // Bounds of the registry: interface names in the cache, procedure names per
  // interface in the cache, and procedure names this table may hold.
  struct Limits {
    std::size_t ifaces = 65535;
    std::size_t procs_per_iface = 65535;
    std::size_t procs = std::numeric_limits<std::size_t>::max();
  };

  // What one taker (the peers of one source) may add: any new name while
  // the registry has more than 1/divisor of its room free; once it is near
  // full, a new name only while the taker holds fewer than its fair share
  // (the room divided among the takers that hold names and one more to
  // come), so that it never takes the last room of the others. Interface names count in the cache,
  // with the claim itself (hash "tev_iface_takers": taker -> the interface
  // names it added), across every router sharing it; procedure names in
  // this table, by its owner (`procs`, among `takers`).
  struct Share {
    std::size_t divisor = 16;
    std::string taker;       // the source's stable name (base::Source::to_string)
    std::size_t procs = 0;   // procedure names it added to this table
    std::size_t takers = 1;  // the takers holding procedure names of this table, itself included
  };
  // Names new to this table.
  struct Added {
    std::size_t ifaces = 0;
    std::size_t procs = 0;
  };

  explicit TevRpcIfaces(redis_cache::RedisCache cache) : cache_(std::move(cache)) {}
  void set_limits(Limits l) { limits_ = l; }  // before the table is shared

  // Builds the table from the cache; on a cache failure logs
  // "Unable to load TevRpcIfaces from cache: ..." and keeps what it loaded.
  static std::unique_ptr<TevRpcIfaces> load_from_cache(const redis_cache::RedisCache& cache);

  // Gives `def` and its procedures their ids (written into `def`) and enters
  // them in the table. A cache failure ends the step with an Internal error;
  // ids written before it stay in `def`, and the table is not touched.
  TevRpcResult<void> register_iface(TevRpcIfaceDef& def);

  // register_iface for every definition of one Register, one result each.
  // Names the table knows take their ids from it; the others are claimed
  // together, in one cache step (more only when the cache turns out to have
  // lost names, or a name finds no room). A name that finds no room, or no
  // room within the taker's `share` when one is given, is refused and nothing
  // of its definition is stored. `added`, when given, learns how many names
  // new to the table the definitions that succeeded carried. Blocking.
  std::vector<TevRpcResult<void>> register_many(const std::vector<TevRpcIfaceDef*>& defs,
                                                const std::optional<Share>& share = std::nullopt,
                                                Added* added = nullptr);
  // register_many for the definitions of one Register of a peer whose source
  // (base::Source::to_string) is `taker`: the source adds names freely while
  // more than 1/`divisor` of the registry is free, then no more than its fair
  // share (the registry divided among the takers and one more). Its interface names
  // count in the cache, with each claim, across every router sharing it; its
  // procedure names in this table, where what a Register under way may add
  // counts for it until the Register ends. Blocking.
  std::vector<TevRpcResult<void>> register_for(const std::string& taker, std::size_t divisor,
                                               const std::vector<TevRpcIfaceDef*>& defs);

  // When the table knows `def` and each of its procedures, writes their ids
  // into `def` and returns true: the Register needs no cache work for it.
  // Never blocks on the cache.
  bool fill_known(TevRpcIfaceDef& def) const;

  // Copy of the entry of `name`, if any (for tests and diagnostics).
  std::optional<TevRpcIface> find(const std::string& name) const;

  // The interface names in the table.
  std::vector<std::string> names() const;
  // Writes the entry of `name` (its id, its procedures and theirs) to the
  // cache again, for a cache that lost it. Blocking.
  TevRpcResult<void> publish(const std::string& name) const;

 private:
  // The table part of a registration: `def` enters the table; an entry
  // already there keeps its id, and gains the procedures it lacks.
  void enter(const TevRpcIfaceDef& def);

  // One registration (register_many): what its definitions ask of the cache,
  // in the order the names come, and how each definition ends.
  struct Claiming;
  // Its steps. plan: the ids the table knows go into `defs`; the names it
  // does not know are planned as claims, those past the table's bounds or
  // `share` refused. claim: the claims are made in the cache (in one step
  // unless the cache lost names or a name finds no room: no_room). Then the
  // definitions that had all they asked for enter the table.
  Claiming plan(const std::vector<TevRpcIfaceDef*>& defs, const std::optional<Share>& share) const;
  void claim(Claiming& c, const std::vector<TevRpcIfaceDef*>& defs) const;
  // The claim at the front of `c` found no room (`id`: kSetFull or
  // kSetBehind): what it refuses, or the names the cache lost, written again
  // for one more try.
  void no_room(Claiming& c, std::uint64_t id, const std::vector<TevRpcIfaceDef*>& defs) const;

  // The procedure names of `defs` that this table does not know.
  std::size_t unknown_procs(const std::vector<TevRpcIfaceDef*>& defs) const;

  redis_cache::RedisCache cache_;
  Limits limits_;
  // The procedure names each taker added to this table, with those its
  // Registers under way may add (a taker that holds none has no entry). Kept
  // for the router's life: the names stay.
  std::mutex takers_mutex_;
  std::map<std::string, std::size_t> takers_;  // guarded by takers_mutex_
  mutable std::shared_mutex mutex_;
  std::map<std::string, TevRpcIface> by_name_;  // guarded by mutex_
  std::size_t procs_ = 0;                       // guarded by mutex_: procedures in the table
};

}  // namespace tevrpc
