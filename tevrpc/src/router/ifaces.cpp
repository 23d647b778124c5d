#include "router/ifaces.hpp"

#include "router/router_log.hpp"
#include "router/cache_call.hpp"

namespace tevrpc {
namespace {

constexpr std::string_view kIfacesSet = "tev_ifaces";
constexpr std::string_view kIfaceTakers = "tev_iface_takers";
std::string iface_hash(std::string_view name) { return "tev_iface:" + std::string(name); }
std::string procs_set(std::string_view name) { return "tev_procs:" + std::string(name); }
std::string proc_field(std::string_view proc) { return "tev_proc:" + std::string(proc); }

TevRpcResult<std::uint16_t> read_id(const redis_cache::RedisCache& cache, const std::string& key,
                                    const std::string& field) {
  auto v = cache.hget<std::uint16_t>(key, field);
  if (!v) return base::Unexpected(router_detail::from_cache(v.error()));
  return v->value_or(0);
}

// Ids are 16-bit, and the registry is bounded: a name that finds no room is
// refused (and not stored).
TevRpcError no_id_left(const std::string& name) {
  return TevRpcError::internal(fmt::format("No id left for {}: the registry is full", printable(name)));
}

TevRpcError no_share_left(const std::string& name) {
  return TevRpcError::internal(fmt::format(
      "No room left for {}: the registry is near full and its source holds its fair share", printable(name)));
}

// How many names, the first of which would be the `held`th of a taker's own,
// a set of `limit` names that holds `used` takes from it within its share:
// any while the room left is more than limit / divisor, then each while the
// taker holds fewer than its fair share (limit divided among `takers` and
// one more to come).
std::size_t room_within(std::size_t used, std::size_t held, std::size_t limit, std::size_t divisor,
                        std::size_t takers) {
  std::size_t n = 0;
  while (used + n < limit && ((limit - (used + n)) * divisor > limit || (held + n) * (takers + 1) < limit)) ++n;
  return n;
}

}  // namespace

std::string TevRpcIface::fmt() const {
  std::string out = fmt::format("Iface \"{}\" id: {}\n|\n", printable(name), id);
  std::shared_lock lock(procs->mutex);
  for (const auto& [n, p] : procs->by_name) out += fmt::format("    Proc \"{}\" id: {}\n", printable(p.name), p.id);
  out += "|\n";
  return out;
}

std::unique_ptr<TevRpcIfaces> TevRpcIfaces::load_from_cache(const redis_cache::RedisCache& cache) {
  auto table = std::make_unique<TevRpcIfaces>(cache);
  auto load = [&]() -> TevRpcResult<void> {
    auto names = cache.smembers(kIfacesSet);
    if (!names) return base::Unexpected(router_detail::from_cache(names.error()));
    for (const auto& name : *names) {
      TevRpcIface entry;
      entry.name = name;
      auto id = read_id(cache, iface_hash(name), "id");
      if (!id) return base::Unexpected(std::move(id).error());
      entry.id = *id;
      auto procs = cache.smembers(procs_set(name));
      if (!procs) return base::Unexpected(router_detail::from_cache(procs.error()));
      for (const auto& p : *procs) {
        auto pid = read_id(cache, iface_hash(name), proc_field(p));
        if (!pid) return base::Unexpected(std::move(pid).error());
        entry.procs->by_name[p] = TevRpcProc{p, *pid};
        ++table->procs_;
      }
      router_log()->info("Loaded interface from cache : \n{}", entry.fmt());
      std::unique_lock lock(table->mutex_);
      table->by_name_.insert_or_assign(name, std::move(entry));
    }
    return {};
  };
  if (auto r = load(); !r) router_log()->error("Unable to load TevRpcIfaces from cache: {}", r.error().display());
  return table;
}

TevRpcResult<void> TevRpcIfaces::register_iface(TevRpcIfaceDef& def) {
  return std::move(register_many({&def}).front());
}

bool TevRpcIfaces::fill_known(TevRpcIfaceDef& def) const {
  std::shared_lock lock(mutex_);
  auto it = by_name_.find(def.name);
  if (it == by_name_.end()) return false;
  std::shared_lock read(it->second.procs->mutex);
  const auto& procs = it->second.procs->by_name;
  for (const auto& p : def.procs) {
    if (procs.count(p.name) == 0) return false;
  }
  def.id = it->second.id;
  for (auto& p : def.procs) p.id = procs.at(p.name).id;
  return true;
}

std::size_t TevRpcIfaces::unknown_procs(const std::vector<TevRpcIfaceDef*>& defs) const {
  std::size_t out = 0;
  std::shared_lock lock(mutex_);
  for (const auto* def : defs) {
    auto it = by_name_.find(def->name);
    if (it == by_name_.end()) {
      out += def->procs.size();
      continue;
    }
    std::shared_lock read(it->second.procs->mutex);
    for (const auto& p : def->procs) out += it->second.procs->by_name.count(p.name) == 0 ? 1 : 0;
  }
  return out;
}

std::vector<TevRpcResult<void>> TevRpcIfaces::register_for(const std::string& taker, std::size_t divisor,
                                                           const std::vector<TevRpcIfaceDef*>& defs) {
  const std::size_t asked = unknown_procs(defs);
  std::size_t held = 0;
  std::size_t takers = 1;
  {
    std::lock_guard lock(takers_mutex_);
    auto& h = takers_[taker];
    held = h;
    h += asked;
    takers = takers_.size();
  }
  Added added;
  auto results = register_many(defs, Share{divisor, taker, held, takers}, &added);
  // What it did not add is given back.
  std::lock_guard lock(takers_mutex_);
  auto it = takers_.find(taker);
  if (it != takers_.end()) {
    it->second -= std::min(it->second, asked - std::min(asked, added.procs));
    if (it->second == 0) takers_.erase(it);
  }
  return results;
}

struct TevRpcIfaces::Claiming {
  // A name to claim. proc < 0 stands for the interface's own name.
  struct Want {
    std::size_t def;
    std::ptrdiff_t proc;
    bool retried = false;  // already claimed again after the cache was found behind
    bool shared = false;   // bounded by the taker's share rather than by the registry's size
  };

  explicit Claiming(std::size_t defs) : results(defs), new_of(defs) {}

  // Definition `d` failed: what is left to claim for it goes.
  void fail(std::size_t d, TevRpcError e) {
    results[d] = base::Unexpected(std::move(e));
    for (std::size_t i = 0; i < wants.size();) {
      if (wants[i].def == d) {
        wants.erase(wants.begin() + static_cast<std::ptrdiff_t>(i));
        claims.erase(claims.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  // The first `n` claims were made.
  void made(std::size_t n) {
    wants.erase(wants.begin(), wants.begin() + static_cast<std::ptrdiff_t>(n));
    claims.erase(claims.begin(), claims.begin() + static_cast<std::ptrdiff_t>(n));
  }

  std::vector<TevRpcResult<void>> results;
  std::vector<Want> wants;
  std::vector<redis_cache::RedisCache::IdClaim> claims;  // one per want
  std::vector<Added> new_of;                             // the names new to the table, by definition
};

std::vector<TevRpcResult<void>> TevRpcIfaces::register_many(const std::vector<TevRpcIfaceDef*>& defs,
                                                            const std::optional<Share>& share, Added* added) {
  auto c = plan(defs, share);
  claim(c, defs);
  for (std::size_t d = 0; d < defs.size(); ++d) {
    if (!c.results[d]) continue;
    enter(*defs[d]);
    if (added) {
      added->ifaces += c.new_of[d].ifaces;
      added->procs += c.new_of[d].procs;
    }
  }
  return std::move(c.results);
}

TevRpcIfaces::Claiming TevRpcIfaces::plan(const std::vector<TevRpcIfaceDef*>& defs,
                                          const std::optional<Share>& share) const {
  Claiming c(defs.size());
  std::shared_lock lock(mutex_);
  std::size_t unknown_in_all = 0;
  for (std::size_t d = 0; d < defs.size(); ++d) {
    auto& def = *defs[d];
    auto it = by_name_.find(def.name);
    const TevRpcIface* entry = it == by_name_.end() ? nullptr : &it->second;
    std::size_t known_procs = 0;
    std::vector<std::ptrdiff_t> unknown;
    {
      std::optional<std::shared_lock<std::shared_mutex>> read;
      if (entry) {
        read.emplace(entry->procs->mutex);
        known_procs = entry->procs->by_name.size();
      }
      for (std::size_t i = 0; i < def.procs.size(); ++i) {
        if (entry) {
          auto found = entry->procs->by_name.find(def.procs[i].name);
          if (found != entry->procs->by_name.end()) {
            def.procs[i].id = found->second.id;
            continue;
          }
        }
        unknown.push_back(static_cast<std::ptrdiff_t>(i));
      }
    }
    // Names this table does not know yet count against its bound, and
    // against the taker's share of it.
    if (procs_ + unknown_in_all + unknown.size() > limits_.procs) {
      c.results[d] = base::Unexpected(TevRpcError::internal(
          fmt::format("No room left for the procedures of {}: the registry holds {}", def.name, procs_)));
      continue;
    }
    if (share && room_within(procs_ + unknown_in_all, share->procs + unknown_in_all, limits_.procs, share->divisor,
                             share->takers) < unknown.size()) {
      c.results[d] = base::Unexpected(no_share_left("the procedures of " + def.name));
      continue;
    }
    unknown_in_all += unknown.size();
    c.new_of[d].procs = unknown.size();
    if (entry) {
      def.id = entry->id;
    } else {
      // The taker's share is counted and checked in the claim itself.
      c.wants.push_back({d, -1, false, share.has_value()});
      c.claims.push_back({std::string(kIfacesSet), def.name, iface_hash(def.name), "id", limits_.ifaces,
                          by_name_.size(), share ? std::string(kIfaceTakers) : std::string(),
                          share ? share->taker : std::string(), share ? share->divisor : 1});
      c.new_of[d].ifaces = 1;
    }
    for (auto i : unknown) {
      c.wants.push_back({d, i});
      c.claims.push_back({procs_set(def.name), def.procs[static_cast<std::size_t>(i)].name, iface_hash(def.name),
                          proc_field(def.procs[static_cast<std::size_t>(i)].name), limits_.procs_per_iface,
                          known_procs});
    }
  }
  return c;
}

void TevRpcIfaces::claim(Claiming& c, const std::vector<TevRpcIfaceDef*>& defs) const {
  while (!c.wants.empty()) {
    auto ids = cache_.claim_ids(c.claims);
    if (!ids) {
      const auto e = router_detail::from_cache(ids.error());
      while (!c.wants.empty()) c.fail(c.wants.front().def, e);
      return;
    }
    std::size_t done = 0;
    for (; done < ids->size(); ++done) {
      const auto id = (*ids)[done];
      if (id == redis_cache::RedisCache::kSetFull || id == redis_cache::RedisCache::kSetBehind) break;
      if (id > 0xFFFF) break;  // no 16-bit id: refused as a full set
      auto& def = *defs[c.wants[done].def];
      const auto value = static_cast<std::uint16_t>(id);
      if (c.wants[done].proc < 0) {
        def.id = value;
      } else {
        def.procs[static_cast<std::size_t>(c.wants[done].proc)].id = value;
      }
    }
    c.made(done);
    // Every claim made (none left when all were sent), or the next found no room.
    if (done < ids->size()) no_room(c, (*ids)[done], defs);
  }
}

void TevRpcIfaces::no_room(Claiming& c, std::uint64_t id, const std::vector<TevRpcIfaceDef*>& defs) const {
  auto& want = c.wants.front();
  auto& def = *defs[want.def];
  const bool is_iface = want.proc < 0;
  const std::string name = is_iface ? def.name : def.name + "." + def.procs[static_cast<std::size_t>(want.proc)].name;
  if (id != redis_cache::RedisCache::kSetBehind && want.shared) {
    // The taker's later interface names have stricter bounds still: they
    // are refused with it, rather than each in a claim of its own.
    std::vector<std::size_t> over;
    for (const auto& w : c.wants) {
      if (w.shared && w.proc < 0) over.push_back(w.def);
    }
    for (std::size_t d : over) c.fail(d, no_share_left(defs[d]->name));
    return;
  }
  if (id != redis_cache::RedisCache::kSetBehind) return c.fail(want.def, no_id_left(name));
  if (want.retried) {
    return c.fail(want.def, TevRpcError::internal(is_iface ? "The interface names in the cache keep falling behind"
                                                           : "The procedure names in the cache keep falling behind"));
  }
  // The cache lost names this table holds: theirs first, then this one's.
  TevRpcResult<void> published;
  if (is_iface) {
    for (const auto& n : names()) {
      if (published = publish(n); !published) break;
    }
  } else {
    published = publish(def.name);
  }
  if (!published) return c.fail(want.def, std::move(published).error());
  want.retried = true;
}

void TevRpcIfaces::enter(const TevRpcIfaceDef& def) {
  // An entry keeps the id it was entered with.
  std::unique_lock lock(mutex_);
  auto [it, inserted] = by_name_.try_emplace(def.name);
  if (inserted) {
    it->second.name = def.name;
    it->second.id = def.id;
  }
  auto& procs = *it->second.procs;
  for (const auto& p : def.procs) {
    {
      std::shared_lock read(procs.mutex);
      if (procs.by_name.count(p.name) > 0) continue;
    }
    std::unique_lock write(procs.mutex);
    if (procs.by_name.try_emplace(p.name, TevRpcProc{p.name, p.id}).second) ++procs_;
  }
  if (inserted) router_log()->info("Added interface : \n{}", it->second.fmt());
}

std::vector<std::string> TevRpcIfaces::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(by_name_.size());
  for (const auto& [name, entry] : by_name_) out.push_back(name);
  return out;
}

TevRpcResult<void> TevRpcIfaces::publish(const std::string& name) const {
  auto entry = find(name);
  if (!entry) return {};
  std::vector<std::pair<std::string, std::string>> fields{{"id", std::to_string(entry->id)}};
  std::vector<std::string> procs;
  {
    std::shared_lock read(entry->procs->mutex);
    for (const auto& [p, proc] : entry->procs->by_name) {
      fields.emplace_back(proc_field(p), std::to_string(proc.id));
      procs.push_back(p);
    }
  }
  // The names go last: a name in a set has its id already.
  if (auto r = cache_.hset_many(iface_hash(name), fields); !r)
    return base::Unexpected(router_detail::from_cache(r.error()));
  if (!procs.empty()) {
    if (auto r = cache_.sadd(procs_set(name), procs); !r) return base::Unexpected(router_detail::from_cache(r.error()));
  }
  if (auto r = cache_.sadd(kIfacesSet, name); !r) return base::Unexpected(router_detail::from_cache(r.error()));
  return {};
}

std::optional<TevRpcIface> TevRpcIfaces::find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tevrpc
