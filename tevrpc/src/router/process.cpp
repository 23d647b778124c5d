// Message processing: the router's own answers to Register, Identify, Resolve,
// Verify and Terminate, and the hand-over of the other kinds to forwarding.


#include <charconv>

#include "router/router_log.hpp"
#include "router/cache_call.hpp"
#include "router/identity_records.hpp"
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

// Records `name` for `id` unless another live peer holds it and may not lose
// it: the server's own peer ("kiv"), or a peer that proved the name through
// Verify. A holder on another router counts as protected while its id is in
// use, since its proof is not known here. Runs on the cache pool.
Claim claim_identity(TevRpcRouterShared* router, const std::string& name, TevId id, bool kiv_name) {
  std::lock_guard serial(router->identity_claims);
  auto holder = find_identity(router->cache, name);
  if (!holder) return {ClaimOutcome::Failed, std::move(holder).error()};
  if (*holder && **holder != id) {
    TevId h = **holder;
    bool is_protected = false;
    if (router->is_local(h)) {
      if (auto rec = router->find_peer(h)) is_protected = kiv_name || rec->holds_proven(name);
    } else {
      auto live = router->cache.sismember("allocated_tev_id", h);
      is_protected = !live || *live;  // unknown counts as live
    }
    if (is_protected) return {ClaimOutcome::Refused, std::nullopt, h};
  }
  if (auto r = add_identity(router->cache, name, id); !r) return {ClaimOutcome::Failed, std::move(r).error()};
  return {ClaimOutcome::Recorded, std::nullopt};
}

net::awaitable<Claim> claim(RouterPeer& peer, std::string name, bool kiv_name) {
  TevRpcRouterShared* router = peer.router.get();
  TevId id = peer.record->tev_id();
  auto old = peer.identity;
  auto job = [router, name, id, kiv_name, old] {
    auto c = claim_identity(router, name, id, kiv_name);
    // A replaced name no longer leads to this peer.
    if (c.outcome == ClaimOutcome::Recorded && old && old->first != name) {
      auto owner = find_identity(router->cache, old->first);
      if (owner && *owner && **owner == id) {
        (void)router->cache.hdel(std::string(kIdentitiesRecords), {old->first});
      }
    }
    return c;
  };
  auto outcome = co_await router->blocking(std::move(job));
  if (outcome.outcome == ClaimOutcome::Failed) {
    router_log()->warn("Unable to add Identity {} the the router cache : {}", name, outcome.error->debug());
  } else if (outcome.outcome == ClaimOutcome::Refused) {
    router_log()->warn("[C{}] Identity {} is held by peer {} and is not taken over",
                        tev_id_hex(peer.record->tev_id()), name, tev_id_hex(outcome.holder));
  }
  co_return outcome;
}

net::awaitable<TevRpcResult<void>> on_register(RouterPeer& peer, TevRpcMessage::Register req) {
  auto ifaces = req.msg.ifaces;
  TevRpcIfaces* table = peer.router->ifaces.get();
  auto job = [table, ifaces = std::move(ifaces)]() mutable {
    for (auto& def : ifaces) {
      if (auto r = table->register_iface(def); !r) {
        router_log()->error("Registering iface failed, {}", r.error().debug());
        def.flags = kFlagFailure | static_cast<std::uint16_t>(TevRpcErrorCode::Internal);
      }
    }
    return std::move(ifaces);
  };
  ifaces = co_await peer.router->blocking(std::move(job));
  co_return answer(peer, TevRpcMessage::Register{answer_hdr(peer, kOk), TevRpcRegisterMsg{std::move(ifaces)}});
}

net::awaitable<TevRpcResult<void>> on_identify(RouterPeer& peer, TevRpcMessage::Identity req) {
  auto reply = [&](std::uint16_t flags) {
    return answer(peer, TevRpcMessage::Identity{answer_hdr(peer, flags), req.msg});
  };
  if (peer.identity) co_return reply(fail_flags(TevRpcErrorCode::Proto));
  const bool kiv = req.msg.identity == "kiv";
  std::string name = mapped_name(peer, req.msg.identity);
  if (!kiv && looks_like_mapped_kiv(name)) {
    router_log()->warn("[C{}] Identity {} is reserved for the server's peer", tev_id_hex(peer.record->tev_id()),
                        name);
    co_return reply(fail_flags(TevRpcErrorCode::Unavailable));
  }
  auto c = co_await claim(peer, name, kiv);
  if (c.outcome != ClaimOutcome::Recorded) co_return reply(fail_flags(TevRpcErrorCode::Unavailable));
  peer.identity = std::make_pair(name, req.msg.typ);
  peer.record->set_claim(name, false);
  co_return reply(kOk);
}

net::awaitable<TevRpcResult<void>> on_verify(RouterPeer& peer, TevRpcMessage::Verify req) {
  std::string http_answer(kNotImplemented);
  std::optional<std::string> name;
  peer.router->http_handshake_callback.with([&](const HttpHandshakeCallback& cb) {
    auto [a, n] = cb(req.raw);
    http_answer = std::move(a);
    name = std::move(n);
  });
  std::uint16_t flags = fail_flags(TevRpcErrorCode::Unauthorized);
  if (name) {
    flags = fail_flags(TevRpcErrorCode::Unavailable);
    if (looks_like_mapped_kiv(*name)) {
      router_log()->warn("[C{}] Identity {} is reserved for the server's peer", tev_id_hex(peer.record->tev_id()),
                          *name);
    } else {
      auto c = co_await claim(peer, *name, false);
      if (c.outcome == ClaimOutcome::Recorded) {
        peer.identity = std::make_pair(*name, TevRpcIdentityType::Upn);
        peer.record->set_claim(*name, true);
        flags = kOk;
      }
    }
  }
  co_return answer(peer, TevRpcMessage::Verify{answer_hdr(peer, flags), req.msg, std::move(http_answer)});
}

net::awaitable<TevRpcResult<void>> on_resolve(RouterPeer& peer, TevRpcMessage::Resolve req) {
  const auto& cache = peer.router->cache;
  if ((req.hdr.flags & kFlagReverse) == 0) {
    std::string name = req.msg.identity ? mapped_name(peer, req.msg.identity->identity) : std::string();
    auto job = [cache, name] { return find_identity(cache, name); };
    auto found = co_await peer.router->blocking(std::move(job));
    TevRpcResolveMsg out{req.msg.node_id, req.msg.identity};
    std::uint16_t flags = fail_flags(TevRpcErrorCode::NotFound);
    if (!found) {
      router_log()->error("Cache returned an error: {}", found.error().debug());
    } else if (*found) {
      out.node_id = **found;
      flags = kOk;
    }
    co_return answer(peer, TevRpcMessage::Resolve{answer_hdr(peer, flags), std::move(out)});
  }
  TevId node = req.msg.node_id;
  auto job = [cache, node] { return find_address(cache, node); };
  auto found = co_await peer.router->blocking(std::move(job));
  TevRpcResolveMsg out{node, std::nullopt};
  std::uint16_t flags = fail_flags(TevRpcErrorCode::NotFound) | kFlagReverse;
  if (!found) {
    router_log()->error("Cache returned an error: {}", found.error().debug());
  } else if (*found) {
    out.identity = TevRpcIdentityMsg{TevRpcIdentityType::Upn, 0, **found};
    flags = kOk | kFlagReverse;
  }
  co_return answer(peer, TevRpcMessage::Resolve{answer_hdr(peer, flags), std::move(out)});
}

template <class M>
void reject_response(const M& m) {
  if constexpr (requires { m.msg; }) {
    router_log()->error("TevRpc Protocol Error: Router can't process a response: hdr={} - msg={}", m.hdr.debug(),
                         m.msg.debug());
  } else {
    router_log()->error("TevRpc Protocol Error: Router can't process a response: hdr={}", m.hdr.debug());
  }
}

}  // namespace

net::awaitable<TevRpcResult<void>> process_msg(RouterPeer& peer, TevRpcMessage m) {
  using M = TevRpcMessage;
  if (auto* h = m.get_if<M::Handshake>()) {
    reject_response(*h);
    co_return TevRpcResult<void>{};
  }
  if (auto* v = m.get_if<M::Verify>()) {
    if (v->hdr.is_response()) {
      router_log()->error("TevRpc Protocol Error: Router can't process a response: hdr={}", v->hdr.debug());
      co_return TevRpcResult<void>{};
    }
    co_return co_await on_verify(peer, std::move(*v));
  }
  if (auto* t = m.get_if<M::Terminate>()) {
    if (t->hdr.is_response()) {
      reject_response(*t);
      co_return TevRpcResult<void>{};
    }
    peer.record->set_state(RouterPeerState::Terminating);
    co_return answer(peer, M::Terminate{answer_hdr(peer, kOk)});
  }
  if (auto* r = m.get_if<M::Register>()) {
    if (r->hdr.is_response()) {
      reject_response(*r);
      co_return TevRpcResult<void>{};
    }
    co_return co_await on_register(peer, std::move(*r));
  }
  if (auto* i = m.get_if<M::Identity>()) {
    if (i->hdr.is_response()) {
      reject_response(*i);
      co_return TevRpcResult<void>{};
    }
    co_return co_await on_identify(peer, std::move(*i));
  }
  if (auto* r = m.get_if<M::Resolve>()) {
    if (r->hdr.is_response()) {
      reject_response(*r);
      co_return TevRpcResult<void>{};
    }
    co_return co_await on_resolve(peer, std::move(*r));
  }
  // Bind, Unbind, Call, Result, Http travel on, but only under the sender's own address.
  const auto& hdr = m.hdr();
  if (hdr.src_id != peer.record->tev_id()) {
    router_log()->warn("[C{}] {} with source {} is not from this peer, dropped", tev_id_hex(peer.record->tev_id()),
                        m.get_msg_name(), tev_id_hex(hdr.src_id));
    co_return TevRpcResult<void>{};
  }
  co_await forward_msg(peer.router, std::move(m));
  co_return TevRpcResult<void>{};
}

}  // namespace tevrpc
