// Message processing: the router's own answers to Register, Identify, Resolve,
// Verify and Terminate, and the hand-over of the other kinds to forwarding.


#include <charconv>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/async.hpp"
#include "router/router_log.hpp"
#include "router/cache_call.hpp"
#include "router/identity_records.hpp"
#include "router/liveness.hpp"
#include "router/router_shared.hpp"

namespace tevrpc {
namespace {

constexpr std::uint16_t kOk = kFlagResponse;
constexpr std::uint16_t kFail = kFlagResponse | kFlagFailure;
constexpr std::string_view kNotImplemented = "HTTP/1.1 501 NOT IMPLEMENTED\r\n\r\n";

TevRpcHdr answer_hdr(const RouterPeer& peer, std::uint16_t flags) {
  TevRpcHdr h;
  h.flags = flags;
  h.src_id = peer.router->tev_id_base;
  h.dst_id = peer.record->tev_id();
  return h;
}

std::uint16_t fail_flags(TevRpcErrorCode code) { return kFlagResponse | error_code_to_flags(code); }

TevRpcResult<void> answer(const RouterPeer& peer, TevRpcMessage m) {
  m.set_header_lengths();
  return peer.record->send_msg(std::move(m));
}

// "kiv" names the server's own peer of this router: kiv<tev-id base>.
std::string mapped_name(const RouterPeer& peer, const std::string& name) {
  if (name == "kiv") return "kiv" + std::to_string(peer.router->tev_id_base);
  return name;
}

// "kiv" and the plain decimal tev-id base of some router (a multiple of 65536
// up to 4294901760): the name that the server's peer of that router records.
bool looks_like_mapped_kiv(const std::string& name) {
  if (name.size() <= 3 || name.compare(0, 3, "kiv") != 0) return false;
  const std::string_view digits = std::string_view(name).substr(3);
  if (digits.size() > 1 && digits.front() == '0') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return v <= 0xFFFF0000u && (v & 0xFFFFu) == 0;
}

enum class ClaimOutcome { Recorded, Refused, Failed };
struct Claim {
  ClaimOutcome outcome;
  std::optional<TevRpcError> error;
  TevId holder = 0;
};

// Rounds of look-up and conditional write before a claim of a name that keeps
// changing hands gives up.
constexpr int kClaimRounds = 4;

// A name written for `id`: the records of what the write replaced.
Claim recorded(const std::string& name, TevId id, const redis_cache::RedisCache::LinkOutcome& linked) {
  if (linked.reverse_existed) {
    router_log()->warn("Tev addr {} was updated and now has identity {}", tev_id_hex(id), printable(name));
  }
  if (!linked.forward_existed) {
    router_log()->info("Identity added in router cache: kiv_id: {}, tev_id: {}", printable(name), tev_id_hex(id));
  } else {
    router_log()->warn("Identity {} was updated and now belongs to peer {}", printable(name), tev_id_hex(id));
  }
  return {ClaimOutcome::Recorded, std::nullopt};
}

// Records `name` for `id` unless another live peer holds it and may not lose
// it: the server's own peer ("kiv"), or a peer that proved the name through
// Verify. A holder on another router counts as protected while its id is in
// use and its router alive, since its proof is not known here. A designated connection (in
// process) takes its names from anyone. The write is conditional on the holder
// that was looked at, so no lock is held across the cache calls; the earlier
// holder's reverse record goes with the move. Runs on the cache pool.
Claim claim_identity(TevRpcRouterShared* router, const std::string& name, TevId id, bool kiv_name, bool designated) {
  const std::string id_text = std::to_string(id);
  // Most names are free: the first write expects no holder, and only a name
  // held by someone is looked at before it is taken.
  bool looked = false;
  std::optional<TevId> seen;  // the holder that the first write found
  for (int round = 0; round < kClaimRounds; ++round) {
    if (!looked) {
      looked = true;
      auto linked = router->cache.link_pair(kIdentitiesRecords, kTevAddressRecords, name, id_text, std::nullopt);
      if (!linked) {
        return {ClaimOutcome::Failed,
                TevRpcError::internal(fmt::format("Unable to add identity {} to peer {}", name, tev_id_hex(id)))};
      }
      if (!linked->conflict) return recorded(name, id, *linked);
      std::uint64_t v = 0;
      if (linked->holder && redis_cache::detail::parse_unsigned(*linked->holder, 0xFFFFFFFFu, v)) {
        seen = static_cast<TevId>(v);
      }
    }
    // A holder that does not read as a tev id is looked up again, for its error.
    auto holder = seen ? TevRpcResult<std::optional<TevId>>(seen) : find_identity(router->cache, name);
    seen.reset();
    if (!holder) return {ClaimOutcome::Failed, std::move(holder).error()};
    std::optional<std::string> expected;
    if (*holder) {
      const TevId h = **holder;
      expected = std::to_string(h);
      if (h != id && !designated) {
        bool is_protected = false;
        if (router->is_local(h)) {
          if (auto rec = router->find_peer(h)) is_protected = kiv_name || rec->holds_proven(name);
        } else {
          auto live = router->cache.sismember("allocated_tev_id", h);
          is_protected = (!live || *live) && router_is_alive(router->cache, h);  // unknown counts as live
        }
        if (is_protected) return {ClaimOutcome::Refused, std::nullopt, h};
      }
    }
    auto linked = router->cache.link_pair(kIdentitiesRecords, kTevAddressRecords, name, id_text, expected);
    if (!linked) {
      return {ClaimOutcome::Failed,
              TevRpcError::internal(fmt::format("Unable to add identity {} to peer {}", name, tev_id_hex(id)))};
    }
    if (linked->conflict) continue;  // the name moved meanwhile: look again
    return recorded(name, id, *linked);
  }
  return {ClaimOutcome::Failed,
          TevRpcError::internal(fmt::format("Identity {} kept changing hands while it was claimed", name))};
}

// The claim of a name for a peer, as a job for the cache pool: the peer's
// part is taken when the job is made.
struct ClaimJob {
  ClaimJob(RouterPeer& peer, std::string name, bool kiv_name)
      : router(peer.router.get()),
        name(std::move(name)),
        id(peer.record->tev_id()),
        kiv_name(kiv_name),
        designated(peer.designated),
        old(peer.identity) {}

  Claim operator()() const {
    auto c = claim_identity(router, name, id, kiv_name, designated);
    // A replaced name no longer leads to this peer.
    if (c.outcome == ClaimOutcome::Recorded && old && old->first != name) {
      (void)router->cache.hdel_if(kIdentitiesRecords, old->first, std::to_string(id));
    }
    return c;
  }

  TevRpcRouterShared* router;
  std::string name;
  TevId id;
  bool kiv_name;
  bool designated;
  decltype(RouterPeer::identity) old;
};

// Logs why a claim of `name` was not recorded, within the peer's budget.
void log_claim(RouterPeer& peer, const std::string& name, const Claim& outcome) {
  auto& budget = peer.record->log_budget();
  if (outcome.outcome == ClaimOutcome::Failed) {
    if (budget.allow()) {
      router_log()->warn("Unable to add Identity {} the the router cache : {}", printable(name),
                         outcome.error->debug());
    }
  } else if (outcome.outcome == ClaimOutcome::Refused) {
    if (budget.allow()) {
      router_log()->warn("[C{}] Identity {} is held by peer {} and is not taken over",
                         tev_id_hex(peer.record->tev_id()), printable(name), tev_id_hex(outcome.holder));
    }
  }
}

net::awaitable<Claim> claim(RouterPeer& peer, std::string name, bool kiv_name) {
  ClaimJob job(peer, name, kiv_name);
  auto outcome = co_await peer.router->blocking_setup(std::move(job), *peer.record);
  log_claim(peer, name, outcome);
  co_return outcome;
}

// True when `name` (as asked, or as recorded) is kept for in-process
// connections and this peer is not one.
bool reserved_for_host(const TevRpcRouterShared& router, bool designated, const std::string& asked,
                       const std::string& recorded) {
  return !designated && (router.is_reserved(asked) || router.is_reserved(recorded));
}

void log_reserved(RouterPeer& peer, const std::string& asked) {
  if (peer.record->log_budget().allow()) {
    router_log()->warn("[C{}] Identity {} is reserved and is not given to this peer", tev_id_hex(peer.record->tev_id()),
                       printable(asked));
  }
}

void log_mapped_kiv(RouterPeer& peer, const std::string& name) {
  if (peer.record->log_budget().allow()) {
    router_log()->warn("[C{}] Identity {} is reserved for the server's peer", tev_id_hex(peer.record->tev_id()),
                       printable(name));
  }
}

// The registry work of one Register. A definition beyond the bounds of one
// Register is refused before any cache work; those whose names the router
// knows are answered from its table at once; the others are registered
// together, in one job in the set-up lane of the cache pool.
net::awaitable<std::vector<TevRpcResult<void>>> register_all(RouterPeer& peer, std::vector<TevRpcIfaceDef>& ifaces) {
  const auto& o = peer.router->options;
  TevRpcIfaces* table = peer.router->ifaces.get();
  std::vector<TevRpcResult<void>> results(ifaces.size());
  auto pending = std::make_shared<std::vector<TevRpcIfaceDef>>();
  std::vector<std::size_t> pending_at;
  for (std::size_t i = 0; i < ifaces.size(); ++i) {
    auto& def = ifaces[i];
    if (i >= o.max_register_ifaces) {
      results[i] = base::Unexpected(
          TevRpcError::internal(fmt::format("Register carries more than {} interfaces", o.max_register_ifaces)));
    } else if (def.procs.size() > o.max_register_procs) {
      results[i] = base::Unexpected(
          TevRpcError::internal(fmt::format("Interface {} lists {} procedures, more than the {} one Register may carry",
                                            printable(def.name), def.procs.size(), o.max_register_procs)));
    } else if (!table->fill_known(def)) {
      pending_at.push_back(i);
      pending->push_back(std::move(def));
    }
  }
  if (pending->empty()) co_return results;
  // The peer's source (an IPv4 address, an IPv6 /64) takes no more than its
  // fair share once the registry is near full (TevRpcIfaces::register_for).
  std::string taker;
  if (!peer.designated) {
    taker = base::Source::parse(peer.record->source_address()).to_string();
    if (taker.empty()) taker = "peer:" + tev_id_hex(peer.record->tev_id());
  }
  auto job = [table, pending, taker, divisor = o.registry_share] {
    std::vector<TevRpcIfaceDef*> defs;
    for (auto& d : *pending) defs.push_back(&d);
    return taker.empty() ? table->register_many(defs) : table->register_for(taker, divisor, defs);
  };
  auto done = co_await peer.router->blocking_setup(std::move(job), *peer.record);
  for (std::size_t k = 0; k < pending_at.size(); ++k) {
    ifaces[pending_at[k]] = std::move((*pending)[k]);
    results[pending_at[k]] = std::move(done[k]);
  }
  co_return results;
}

net::awaitable<TevRpcResult<void>> on_register(RouterPeer& peer, TevRpcMessage::Register req) {
  const std::size_t asked_size = req.hdr.size;
  auto ifaces = std::move(req.msg.ifaces);
  const auto& o = peer.router->options;
  auto results = co_await register_all(peer, ifaces);
  for (std::size_t i = 0; i < ifaces.size(); ++i) {
    if (!results[i]) {
      if (peer.record->log_budget().allow()) {
        router_log()->error("Registering iface failed, {}", results[i].error().debug());
      }
      ifaces[i].flags = kFlagFailure | static_cast<std::uint16_t>(TevRpcErrorCode::Internal);
    }
  }
  TevRpcMessage reply(TevRpcMessage::Register{answer_hdr(peer, kOk), TevRpcRegisterMsg{std::move(ifaces)}});
  if (!o.codec_pool || asked_size < o.codec_at_least) co_return answer(peer, std::move(reply));
  // The answer lists what was asked: as large as the request, it takes long
  // to size and encode, which is not done on the connection's thread.
  struct Encoded {
    std::string bytes;
    std::string line;
  };
  auto encode = [reply = std::move(reply)]() mutable -> TevRpcResult<Encoded> {
    reply.set_header_lengths();
    Encoded out;
    if (auto written = reply.write_to(out.bytes); !written) return base::Unexpected(std::move(written).error());
    out.line = reply.fmt();
    return out;
  };
  auto encoded = co_await base::run_blocking(*o.codec_pool, std::move(encode));
  if (!encoded) co_return base::Unexpected(std::move(encoded).error());
  co_return peer.record->send_encoded(std::move(encoded->bytes), encoded->line);
}

net::awaitable<TevRpcResult<void>> on_identify(RouterPeer& peer, TevRpcMessage::Identity req) {
  auto reply = [&](std::uint16_t flags) {
    return answer(peer, TevRpcMessage::Identity{answer_hdr(peer, flags), req.msg});
  };
  if (peer.identity) co_return reply(fail_flags(TevRpcErrorCode::Proto));
  const bool kiv = req.msg.identity == "kiv";
  std::string name = mapped_name(peer, req.msg.identity);
  if (reserved_for_host(*peer.router, peer.designated, req.msg.identity, name)) {
    log_reserved(peer, req.msg.identity);
    co_return reply(fail_flags(TevRpcErrorCode::Unavailable));
  }
  if (!kiv && looks_like_mapped_kiv(name)) {
    log_mapped_kiv(peer, name);
    co_return reply(fail_flags(TevRpcErrorCode::Unavailable));
  }
  auto c = co_await claim(peer, name, kiv);
  if (c.outcome != ClaimOutcome::Recorded) co_return reply(fail_flags(TevRpcErrorCode::Unavailable));
  peer.identity = std::make_pair(name, req.msg.typ);
  peer.record->set_claim(name, false);
  co_return reply(kOk);
}

// What the pool's part of a Verify found: the check's answer, and the claim
// of the name it proved when the claim was made there.
struct VerifyOutcome {
  std::string http_answer;
  std::optional<std::string> name;
  std::optional<Claim> claim;
};

// True when a Verify that proved `name` may record it for the peer: neither
// a name kept for the host's own connections nor the recorded form of the
// server's peer name.
bool may_claim_proven(const TevRpcRouterShared& router, bool designated, const std::string& name) {
  return !reserved_for_host(router, designated, name, name) && !looks_like_mapped_kiv(name);
}

net::awaitable<TevRpcResult<void>> on_verify(RouterPeer& peer, TevRpcMessage::Verify req) {
  auto cb = peer.router->http_handshake_callback.copy();
  if (!cb) {
    co_return answer(peer, TevRpcMessage::Verify{answer_hdr(peer, fail_flags(TevRpcErrorCode::Unauthorized)), req.msg,
                                                 std::string(kNotImplemented)});
  }
  // The host's check may block (a key file, a signature): it runs on the
  // pool, never on the connection's thread, one check at a time (a burst of
  // proofs takes one processor, not all of them). With the cache in memory
  // the claim of the name it proves follows in the same job rather than
  // queueing again; a claim in Redis waits on the network, and runs apart on
  // the pool, so that a slow Redis holds up no other peer's check.
  const bool claim_in_turn = !peer.router->cache.is_redis();
  auto job = [cb = std::move(*cb), request = std::move(req.raw), claim_of = ClaimJob(peer, std::string(), false),
              claim_in_turn]() mutable {
    VerifyOutcome out;
    std::tie(out.http_answer, out.name) = cb(request);
    if (out.name && claim_in_turn && may_claim_proven(*claim_of.router, claim_of.designated, *out.name)) {
      claim_of.name = *out.name;
      out.claim = claim_of();
    }
    return out;
  };
  auto out = co_await peer.router->blocking_in_turn(std::move(job));
  std::uint16_t flags = fail_flags(TevRpcErrorCode::Unauthorized);
  if (out.name) {
    const std::string& name = *out.name;
    flags = fail_flags(TevRpcErrorCode::Unavailable);
    if (reserved_for_host(*peer.router, peer.designated, name, name)) {  // kept for the host's own connections
      log_reserved(peer, name);
    } else if (looks_like_mapped_kiv(name)) {
      log_mapped_kiv(peer, name);
    } else {
      if (!out.claim) {
        ClaimJob claim_job(peer, name, false);
        out.claim = co_await peer.router->blocking_setup(std::move(claim_job), *peer.record);
      }
      log_claim(peer, name, *out.claim);
      if (out.claim->outcome == ClaimOutcome::Recorded) {
        peer.identity = std::make_pair(name, TevRpcIdentityType::Upn);
        peer.record->set_claim(name, true);
        flags = kOk;
      }
    }
  }
  co_return answer(peer, TevRpcMessage::Verify{answer_hdr(peer, flags), req.msg, std::move(out.http_answer)});
}

net::awaitable<TevRpcResult<void>> on_resolve(RouterPeer& peer, TevRpcMessage::Resolve req) {
  const auto& cache = peer.router->cache;
  if ((req.hdr.flags & kFlagReverse) == 0) {
    std::string name = req.msg.identity ? mapped_name(peer, req.msg.identity->identity) : std::string();
    // A holder on a router that is gone is nobody.
    auto job = [cache, name, base = peer.router->tev_id_base]() -> decltype(find_identity(cache, name)) {
      auto f = find_identity(cache, name);
      if (f && *f && (**f & 0xFFFF0000u) != base && !router_is_alive(cache, **f)) return std::optional<TevId>{};
      return f;
    };
    auto found = co_await peer.router->blocking_lookup(std::move(job), *peer.record);
    TevRpcResolveMsg out{req.msg.node_id, req.msg.identity};
    std::uint16_t flags = fail_flags(TevRpcErrorCode::NotFound);
    if (!found) {
      if (peer.record->log_budget().allow()) router_log()->error("Cache returned an error: {}", found.error().debug());
    } else if (*found) {
      out.node_id = **found;
      flags = kOk;
    }
    co_return answer(peer, TevRpcMessage::Resolve{answer_hdr(peer, flags), std::move(out)});
  }
  TevId node = req.msg.node_id;
  auto job = [cache, node, base = peer.router->tev_id_base]() -> decltype(find_address(cache, node)) {
    if ((node & 0xFFFF0000u) != base && !router_is_alive(cache, node)) return std::optional<std::string>{};
    return find_address(cache, node);
  };
  auto found = co_await peer.router->blocking_lookup(std::move(job), *peer.record);
  TevRpcResolveMsg out{node, std::nullopt};
  std::uint16_t flags = fail_flags(TevRpcErrorCode::NotFound) | kFlagReverse;
  if (!found) {
    if (peer.record->log_budget().allow()) router_log()->error("Cache returned an error: {}", found.error().debug());
  } else if (*found) {
    out.identity = TevRpcIdentityMsg{TevRpcIdentityType::Upn, 0, **found};
    flags = kOk | kFlagReverse;
  }
  co_return answer(peer, TevRpcMessage::Resolve{answer_hdr(peer, flags), std::move(out)});
}

template <class M>
void reject_response(RouterPeer& peer, const M& m) {
  if (!peer.record->log_budget().allow()) return;
  // A Verify is told by its header alone.
  if constexpr (requires { m.msg; } && !std::is_same_v<M, TevRpcMessage::Verify>) {
    router_log()->error("TevRpc Protocol Error: Router can't process a response: hdr={} - msg={}", m.hdr.debug(),
                         m.msg.debug());
  } else {
    router_log()->error("TevRpc Protocol Error: Router can't process a response: hdr={}", m.hdr.debug());
  }
}

// True when `m` carries the peer's own tev id as its source; else logs (within
// the peer's budget) and the message is to be dropped.
bool from_this_peer(const RouterPeer& peer, const TevRpcMessage& m) {
  const auto& hdr = m.hdr();
  if (hdr.src_id == peer.record->tev_id()) return true;
  if (peer.record->log_budget().allow()) {
    router_log()->warn("[C{}] {} with source {} is not from this peer, dropped", tev_id_hex(peer.record->tev_id()),
                       m.get_msg_name(), tev_id_hex(hdr.src_id));
  }
  return false;
}

net::awaitable<TevRpcResult<void>> on_request(RouterPeer& peer, TevRpcMessage::Register req) {
  return on_register(peer, std::move(req));
}
net::awaitable<TevRpcResult<void>> on_request(RouterPeer& peer, TevRpcMessage::Identity req) {
  return on_identify(peer, std::move(req));
}
net::awaitable<TevRpcResult<void>> on_request(RouterPeer& peer, TevRpcMessage::Verify req) {
  return on_verify(peer, std::move(req));
}
net::awaitable<TevRpcResult<void>> on_request(RouterPeer& peer, TevRpcMessage::Resolve req) {
  return on_resolve(peer, std::move(req));
}
net::awaitable<TevRpcResult<void>> on_request(RouterPeer& peer, TevRpcMessage::Terminate) {
  peer.record->set_state(RouterPeerState::Terminating);
  co_return answer(peer, TevRpcMessage::Terminate{answer_hdr(peer, kOk)});
}

// The kinds the router answers itself (an on_request each); the others but
// Handshake travel on.
template <class V>
constexpr bool kAnsweredHere = requires(RouterPeer& peer, V v) {
  on_request(peer, std::move(v));
};

net::awaitable<TevRpcResult<void>> dropped() { co_return TevRpcResult<void>{}; }

// True when the Bind request `b` of the peer keeps it within the bounds of
// the contexts it may hold as the client; else logs (within the peer's
// budget) when `log`.
bool bind_within_bounds(RouterPeer& peer, const TevRpcMessage::Bind& b, bool log = true) {
  const auto& o = peer.router->options;
  const TevId id = peer.record->tev_id();
  const TevId server = b.hdr.dst_id;
  const auto [pending, pending_with] = peer.record->pending_binds(server);
  const std::size_t asked = b.msg.ifaces.size();
  const std::size_t held = peer.router->bind_mirror->as_client(id) + pending;
  const std::size_t held_with = peer.router->bind_mirror->as_client_of(id, server) + pending_with;
  const bool within =
      held_with + asked <= o.max_binds_per_pair && (peer.designated || held + asked <= o.max_binds_per_client);
  if (!within && log && peer.record->log_budget().allow()) {
    router_log()->warn(
        "[C{}] Bind of {} interfaces of peer {} refused: the peer holds or asked {} bind contexts, {} with that peer "
        "(bounds {} and {})",
        tev_id_hex(id), asked, tev_id_hex(server), held, held_with, o.max_binds_per_client, o.max_binds_per_pair);
  }
  return within;
}

// The peer's Bind requests still unanswered to servers that are gone (a
// peer of this router no longer in its table; one of another router whose
// id is no longer allocated, or whose router is no longer alive) stop
// counting: nobody can answer them any more. Another router's servers are
// looked up in the cache, on the pool.
net::awaitable<void> forget_binds_to_gone_servers(RouterPeer& peer) {
  const auto& router = peer.router;
  std::vector<TevId> gone;
  std::vector<TevId> remote;
  for (TevId server : peer.record->pending_bind_servers()) {
    if (!router->is_local(server)) {
      remote.push_back(server);
    } else if (!router->find_peer(server)) {
      gone.push_back(server);
    }
  }
  if (!remote.empty()) {
    auto job = [cache = router->cache, remote] {
      std::vector<TevId> out;
      for (TevId server : remote) {
        auto held = cache.sismember("allocated_tev_id", server);
        // An unknown answer counts as there.
        if ((held && !*held) || !router_is_alive(cache, server)) out.push_back(server);
      }
      return out;
    };
    auto remote_gone = co_await router->blocking_lookup(std::move(job), *peer.record);
    gone.insert(gone.end(), remote_gone.begin(), remote_gone.end());
  }
  if (!gone.empty()) peer.record->forget_binds_to(gone);
}

// Bind, Unbind, Call, Result and Http travel on, but only under the sender's own address.
net::awaitable<TevRpcResult<void>> forward_from_peer(RouterPeer& peer, TevRpcMessage m) {
  if (!from_this_peer(peer, m)) co_return TevRpcResult<void>{};
  // A Bind beyond the peer's bounds is answered here, as its server would
  // answer a failed one (once the Binds no server can answer are forgotten).
  if (auto* b = m.get_if<TevRpcMessage::Bind>();
      b != nullptr && !b->hdr.is_response() && !bind_within_bounds(peer, *b, /*log=*/false)) {
    co_await forget_binds_to_gone_servers(peer);
    if (!bind_within_bounds(peer, *b)) {
      co_return peer.record->send_msg(failure_answer(m, TevRpcErrorCode::Unavailable));
    }
  }
  // The host's own connection carries its answers to everyone: its bind
  // bookkeeping is not waited for here.
  co_await forward_msg(peer.router, std::move(m), &peer.record->log_budget(), &peer.to_flush, peer.record,
                       peer.designated);
  co_return TevRpcResult<void>{};
}

}  // namespace

net::awaitable<TevRpcResult<void>> process_msg(RouterPeer& peer, TevRpcMessage m) {
  using M = TevRpcMessage;
  co_return co_await std::visit(
      [&](auto& msg) -> net::awaitable<TevRpcResult<void>> {
        using V = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<V, M::Handshake>) {
          // Only the first message of a connection is a Handshake.
          reject_response(peer, msg);
          return dropped();
        } else if constexpr (kAnsweredHere<V>) {
          // The router answers these requests; none comes to it as a response.
          if (msg.hdr.is_response()) {
            reject_response(peer, msg);
            return dropped();
          }
          return on_request(peer, std::move(msg));
        } else {
          return forward_from_peer(peer, std::move(m));
        }
      },
      m.variant());
}

bool forward_at_once(RouterPeer& peer, TevRpcMessage& m, const net::any_io_executor& ex) {
  using M = TevRpcMessage;
  if (!m.get_if<M::Call>() && !m.get_if<M::Result>() && !m.get_if<M::Http>()) return false;
  if (from_this_peer(peer, m)) {
    route_msg(peer.router, std::move(m), ex, &peer.record->log_budget(), &peer.to_flush, peer.record.get());
  }
  return true;
}

}  // namespace tevrpc
