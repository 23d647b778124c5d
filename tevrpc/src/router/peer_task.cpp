// One task per connection: admission of the peer (its first Handshake, a tev
// id, the answer), registration in the peer table, the message loop, removal.

#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "router/cache_call.hpp"
#include "router/connection.hpp"
#include "router/host_queue.hpp"
#include "router/peer_task.hpp"
#include "router/router_log.hpp"

namespace tevrpc {
namespace {

constexpr std::string_view kAllocatedTevId = "allocated_tev_id";
// The largest first message read before admission: no Handshake is larger.
constexpr std::size_t kMaxHandshakeSize = 64;

std::uint16_t draw_u16() {
  thread_local std::mt19937 gen([] {
    std::random_device rd;  // the system's cryptographic source
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }());
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(gen));
}

net::awaitable<TevRpcResult<void>> send_and_flush(RouterPeerRecord& rec, TevRpcMessage m) {
  if (auto r = rec.send_msg(std::move(m)); !r) co_return r;
  co_return co_await rec.flush();
}

// Refuses the connection with a Handshake answer carrying `flags`; the
// connection closes when the task drops it.
net::awaitable<TevRpcError> refuse(const SharedPtr& router, AcceptedConnection& conn, std::uint16_t flags,
                                   TevRpcError why) {
  RouterPeerRecord rec(RouterPeerState::Broken, std::move(conn.sink), BindCollection(router->cache, 0), 0);
  auto sent = co_await send_and_flush(rec, make_handshake_answer(router->tev_id_base, 0, flags));
  if (!sent) co_return std::move(sent).error();
  co_return why;
}

// The tev id is reserved on the cache pool; when the admission's time runs
// out first, the admission ends at once and an id reserved late is given back.
net::awaitable<TevRpcResult<RouterPeer>> accept_peer(SharedPtr router, AcceptedConnection& conn) {
  auto first = co_await conn.stream->next();
  if (!first) co_return base::Unexpected(std::move(first).error());
  if (!first->has_value()) co_return base::Unexpected(TevRpcError::proto("Connection was closed before handshake"));
  auto* hs = (*first)->get_if<TevRpcMessage::Handshake>();
  if (hs == nullptr) {
    co_return base::Unexpected(
        TevRpcError::proto("First message was not a handshake message, shutting down the connection"));
  }
  if (hs->hdr.is_response()) {
    co_return base::Unexpected(TevRpcError::proto(
        fmt::format("Router can't process a response: hdr={} - msg={}", hs->hdr.debug(), hs->msg.debug())));
  }
  const std::uint16_t refusal = kFlagResponse | error_code_to_flags(TevRpcErrorCode::Proto);
  if ((hs->hdr.flags & kFlagReverse) != 0) {
    auto refused = co_await refuse(
        router, conn, refusal,
        TevRpcError::proto("Handshake used the direct connection flag, shutting down the connection"));
    co_return base::Unexpected(std::move(refused));
  }
  router_log()->trace("Client connected from {}", conn.remote_addr);

  const auto cache = router->cache;
  const TevId base = router->tev_id_base;
  const int draws = router->options.max_id_draws;
  auto held = router->held_ids;
  auto job = [cache, held, base, draws] { return allocate_tev_id(cache, *held, base, draws); };
  auto give_back = [cache, held](TevRpcResult<TevId> late) {
    if (!late) return;
    held->release(*late);
    (void)cache.srem(kAllocatedTevId, *late);
  };
  auto id_or_gone = co_await blocking_or_abandon(*router->cache_pool, std::move(job), std::move(give_back),
                                                 router->setup_lane, base::Source::parse(conn.source_address));
  if (!id_or_gone) co_return base::Unexpected(TevRpcError::internal("admission abandoned"));
  auto id = std::move(*id_or_gone);
  if (!id) {
    const std::uint16_t unavailable = kFlagResponse | error_code_to_flags(TevRpcErrorCode::Unavailable);
    auto refused = co_await refuse(router, conn, unavailable, std::move(id).error());
    co_return base::Unexpected(std::move(refused));
  }
  const auto home = co_await net::this_coro::executor;
  auto rec = std::make_shared<RouterPeerRecord>(RouterPeerState::Connected, std::move(conn.sink),
                                                router->bind_collection(*id), *id, home, conn.source_address);
  co_return RouterPeer{std::move(rec), std::nullopt, router};
}

struct LoopEnd {
  std::optional<TevRpcError> error;  // empty: ended normally
};

// Messages a connection's task handles in a row before it lets the others have the threads.
constexpr std::size_t kInARow = 16;

// Waits for the turn of `lane` of the connection of `peer`, in its source's
// turn, then its own, into `turn`. False when the wait was cancelled (the
// runtime stops).
net::awaitable<bool> wait_lane_turn(base::FairLane& lane, const RouterPeer& peer,
                                    std::optional<base::FairLane::Turn>& turn) {
  auto taking = lane.take_turn(peer.record->source(), peer.record->tev_id());
  turn = co_await std::move(taking);
  co_return turn.has_value();
}

net::awaitable<LoopEnd> message_loop(RouterPeer& peer, PeerStream& stream) {
  const auto ex = co_await net::this_coro::executor;
  // Messages forwarded to other peers leave before the loop waits on anything
  // or ends (one write per destination for a burst).
  auto end = [&](LoopEnd e) {
    flush_all(peer.to_flush, ex);
    return e;
  };
  // A peer is read on whatever waits for it elsewhere (its messages for a
  // host connection wait there in its source's turn, or are refused): its
  // other requests and its leaving are seen at once, or once its lane's turn
  // comes. Its messages are handled in turns of its lane (HandlingTurns): it
  // holds the turn while it has messages to handle, kInARow of them at the
  // most while others wait, and gives it back before it waits on anything.
  const auto lane = peer.router->handling_turns.of(ex);
  std::optional<base::FairLane::Turn> turn;
  std::size_t in_a_row = 0;  // messages taken from what was buffered, without a wait
  while (true) {
    auto next = co_await stream.next();
    if (!next) {
      // A connection closed because the peer went Broken reads as an error here.
      if (peer.record->state() == RouterPeerState::Broken) break;
      co_return end(LoopEnd{std::move(next).error()});
    }
    if (!next->has_value()) {
      if (peer.record->state() == RouterPeerState::Broken) break;
      co_return end(LoopEnd{});
    }
    if (lane && !turn) turn = lane->try_turn();
    if (lane && !turn && !co_await wait_lane_turn(*lane, peer, turn)) {
      co_return end(LoopEnd{TevRpcError::internal("The wait for a turn of the connection's lane was cancelled")});
    }
    if (!forward_at_once(peer, **next, ex)) {
      flush_all(peer.to_flush, ex);  // the router's own handling may wait on the cache
      turn.reset();
      if (auto r = co_await process_msg(peer, std::move(**next)); !r) co_return end(LoopEnd{std::move(r).error()});
    }
    if (stream.has_buffered()) {
      // Answers of a burst leave in one flush: one write per destination
      // for all that a read brought. A connection that sent many messages
      // at once lets the others' tasks have the thread every few, keeping
      // its turn meanwhile (those with messages to handle wait for theirs
      // by source); then the turn passes on when any waits, so that a burst
      // from each of many connections of one source holds another source's
      // message up for a few of that source's at most. What it forwarded
      // so far leaves when it gives its turn up (it may wait for the next),
      // not at every pause: a write per destination every few messages
      // cost the router more than the messages themselves.
      if (++in_a_row % kInARow == 0) {
        co_await net::post(ex, net::use_awaitable);
        if (lane && lane->waiting() > 0) {
          flush_all(peer.to_flush, ex);
          turn.reset();
        }
      }
      continue;
    }
    in_a_row = 0;
    flush_all(peer.to_flush, ex);
    turn.reset();  // the flush and the next read may wait
    if (!peer.record->try_flush()) {
      if (peer.designated) {
        // What waits for the host's connection is mostly other peers'
        // messages, each sender held back on its own: the host's own
        // messages are read on meanwhile (the host may wait for its answers
        // to be taken before it reads more).
        RouterPeerRecord::flush_soon(peer.record, ex);
      } else if (auto r = co_await peer.record->flush(); !r) {
        co_return end(LoopEnd{std::move(r).error()});
      }
    }
    auto state = peer.record->state();
    if (state == RouterPeerState::Terminating) co_return end(LoopEnd{});
    if (state == RouterPeerState::Broken) break;
  }
  co_return end(LoopEnd{TevRpcError::internal("An error occured while polling the peer connection")});
}

}  // namespace

TevRpcMessage make_handshake_answer(TevId base, TevId dst, std::uint16_t flags) {
  TevRpcMessage::Handshake h;
  h.hdr.flags = flags;
  h.hdr.src_id = base;
  h.hdr.dst_id = dst;
  h.msg = TevRpcHandshakeMsg{1, 0, 0x0001, 0, 0, 0};
  TevRpcMessage out(std::move(h));
  out.set_header_lengths();
  return out;
}

TevRpcResult<TevId> allocate_tev_id(const redis_cache::RedisCache& cache, HeldIds& held, TevId base, int max_draws) {
  for (int i = 0; i < max_draws; ++i) {
    std::uint16_t n = draw_u16();
    if (n == 0) continue;
    TevId candidate = base | n;
    // A peer of this router holds it, whatever the cache says.
    if (!held.try_hold(candidate)) continue;
    // One indivisible step: the candidate is ours exactly when it was new.
    auto added = cache.sadd_count(kAllocatedTevId, candidate);
    if (added && *added == 1) return candidate;
    held.release(candidate);
    // Draws are for ids taken; a cache that fails would fail every draw, each
    // after its own time-out.
    if (!added) return base::Unexpected(router_detail::from_cache(added.error()));
  }
  return base::Unexpected(TevRpcError::internal(fmt::format("No free tev id found after {} draws", max_draws)));
}

namespace {

// Admission under the handshake time-limit, registration, the answer and the
// added-peer notice; nullopt when the connection ends there. A frame of its
// own: what admission needs is given back once the peer is in.
net::awaitable<std::optional<RouterPeer>> admit(const SharedPtr& router, AcceptedConnection& conn, bool designated) {
  const auto limit = router->options.handshake_timeout;
  // Nothing larger than a Handshake is read before admission.
  conn.stream->limit_message_size(kMaxHandshakeSize);
  auto admission = accept_peer(router, conn);
  auto admitted = co_await base::with_timeout(std::move(admission), limit);
  if (!admitted) {
    auto e = TevRpcError::proto(fmt::format(
        "handshake timed out after {}", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    router_log()->trace("{}", e.debug());
    co_return std::nullopt;
  }
  if (!*admitted) {
    router_log()->trace("{}", admitted->error().debug());
    co_return std::nullopt;
  }
  conn.stream->limit_message_size(kMaxMessageSize);
  // The host's own connection is never closed for what it sends.
  if (!designated) conn.stream->share_inbound_budget(router->inbound_budget);
  if (router->options.codec_pool) {
    conn.stream->decode_large_on(router->options.codec_pool, router->options.codec_at_least);
  }
  conn.pending_slot.reset();
  std::optional<RouterPeer> peer(std::move(**admitted));
  peer->designated = designated;
  const TevId id = peer->record->tev_id();
  // In the table before the peer learns its id, so that a message sent to it
  // right after the answer finds it.
  {
    std::unique_lock lock(router->peers_mutex);
    router->peers.insert_or_assign(id, peer->record);
  }
  auto answered = co_await send_and_flush(*peer->record, make_handshake_answer(router->tev_id_base, id, kFlagResponse));
  if (!answered) {
    co_await remove_peer(router, id, std::nullopt, /*announced=*/false);
    router_log()->trace("{}", answered.error().debug());
    co_return std::nullopt;
  }
  router->peer_added_callback.with([&](const PeerAddedCallback& cb) { cb(id); });
  co_return peer;
}

}  // namespace

net::awaitable<void> run_connection(SharedPtr router, AcceptedConnection conn, bool designated) {
  auto admission = admit(router, conn, designated);
  auto admitted = co_await std::move(admission);
  if (!admitted) co_return;
  RouterPeer& peer = *admitted;
  const TevId id = peer.record->tev_id();
  auto end = co_await message_loop(peer, *conn.stream);
  if (end.error) {
    router_log()->error("Got an error while polling peer {} : {}", tev_id_hex(id), end.error->debug());
  }
  // Its stream goes now, and with it what arrived of a message under way and
  // its hold of the inbound budget, not once its leaving (cache work) is done.
  conn.stream.reset();
  // What it left waiting for a host connection is served to nobody.
  if (auto account = peer.record->queue_account()) {
    if (auto queue = account->host_queue()) queue->drop(id);
  }
  co_await remove_peer(router, id, peer.identity);
  peer.record->log_budget().settle();
  if (end.error) router_log()->trace("{}", end.error->debug());
}

}  // namespace tevrpc
