#include "router/ifaces.hpp"

#include "router/router_log.hpp"
#include "router/cache_call.hpp"

namespace tevrpc {
namespace {

constexpr std::string_view kIfacesSet = "tev_ifaces";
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
  if (auto r = claim_iface(def); !r) return r;
  if (auto r = claim_procs(def, 0, def.procs.size()); !r) return r;
  enter(def);
  return {};
}

TevRpcResult<void> TevRpcIfaces::claim_iface(TevRpcIfaceDef& def) {
  // Ids are claimed one name at a time, each in one cache step.
  auto claim = [&] {
    std::size_t known = 0;
    {
      std::shared_lock lock(mutex_);
      known = by_name_.size();
    }
    return cache_.claim_id(kIfacesSet, def.name, iface_hash(def.name), "id", limits_.ifaces, known);
  };
  auto iface_id = claim();
  if (iface_id && *iface_id == redis_cache::RedisCache::kSetBehind) {
    // The cache lost names this table holds: theirs first, then this one's.
    for (const auto& name : names()) {
      if (auto r = publish(name); !r) return r;
    }
    iface_id = claim();
  }
  if (!iface_id) return base::Unexpected(router_detail::from_cache(iface_id.error()));
  if (*iface_id == redis_cache::RedisCache::kSetBehind) {
    return base::Unexpected(TevRpcError::internal("The interface names in the cache keep falling behind"));
  }
  if (*iface_id == redis_cache::RedisCache::kSetFull || *iface_id > 0xFFFF) return base::Unexpected(no_id_left(def.name));
  def.id = static_cast<std::uint16_t>(*iface_id & 0xFFFF);
  return {};
}

TevRpcResult<void> TevRpcIfaces::claim_procs(TevRpcIfaceDef& def, std::size_t from, std::size_t to) {
  {
    // Names this table does not know yet count against its bound.
    std::shared_lock lock(mutex_);
    std::size_t unknown = 0;
    auto it = by_name_.find(def.name);
    for (std::size_t i = from; i < to; ++i) {
      if (it == by_name_.end()) {
        ++unknown;
        continue;
      }
      std::shared_lock read(it->second.procs->mutex);
      if (it->second.procs->by_name.count(def.procs[i].name) == 0) ++unknown;
    }
    if (procs_ + unknown > limits_.procs) {
      return base::Unexpected(TevRpcError::internal(
          fmt::format("No room left for the procedures of {}: the registry holds {}", def.name, procs_)));
    }
  }
  auto known_procs = [&] {
    std::shared_lock lock(mutex_);
    auto it = by_name_.find(def.name);
    if (it == by_name_.end()) return std::size_t{0};
    std::shared_lock read(it->second.procs->mutex);
    return it->second.procs->by_name.size();
  };
  for (std::size_t i = from; i < to; ++i) {
    auto& p = def.procs[i];
    auto claim = [&] {
      return cache_.claim_id(procs_set(def.name), p.name, iface_hash(def.name), proc_field(p.name),
                             limits_.procs_per_iface, known_procs());
    };
    auto pid = claim();
    if (pid && *pid == redis_cache::RedisCache::kSetBehind) {
      if (auto r = publish(def.name); !r) return r;
      pid = claim();
    }
    if (!pid) return base::Unexpected(router_detail::from_cache(pid.error()));
    if (*pid == redis_cache::RedisCache::kSetBehind) {
      return base::Unexpected(TevRpcError::internal("The procedure names in the cache keep falling behind"));
    }
    if (*pid == redis_cache::RedisCache::kSetFull || *pid > 0xFFFF) return base::Unexpected(no_id_left(def.name + "." + p.name));
    p.id = static_cast<std::uint16_t>(*pid & 0xFFFF);
  }
  return {};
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
