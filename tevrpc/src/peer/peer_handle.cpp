// The handle's request operations: check, register the pending request, send
// it, wait for the matching reply until the deadline (which starts before the
// send), and turn the reply into the result.

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "peer/peer_shared.hpp"
#include "peer/peer_wire.hpp"
#include "tevrpc/peer.hpp"

namespace tevrpc {

namespace peer_handle_impl {

namespace net = boost::asio;
using base::Unexpected;
using peer_detail::PeerShared;
using peer_detail::PeerSharedPtr;
using peer_detail::ReplySlot;
using peer_detail::TevRpcAsyncReq;

std::atomic<std::uint64_t> g_next_call_id{0};

// Each thread takes its ids from a block of its own, so that a call does not
// touch a counter that every thread shares; ids stay unique.
std::uint64_t take_call_id() {
  constexpr std::uint64_t kBlock = 1024;
  thread_local std::uint64_t next = 0;
  thread_local std::uint64_t end = 0;
  if (next == end) {
    next = g_next_call_id.fetch_add(kBlock, std::memory_order_relaxed);
    end = next + kBlock;
  }
  return next++;
}

std::string not_running_text(std::string_view op) {
  return fmt::format("Calling TevRpcPeerHandle::{} before TevRpcPeer::run will have no effect", op);
}

// The published context for an operation, or the error that fails it at once.
TevRpcResult<PeerSharedPtr> running_peer(const TevRpcPeerCtxPtr& ctx, std::string_view op) {
  if (!ctx) return Unexpected(TevRpcError::internal(not_running_text(op)));
  if (!ctx->connected()) return Unexpected(peer_detail::connection_ended_error());
  return ctx->shared();
}

// When a wait of `timeout` that starts now ends. (A time-out too long to add
// to now never ends the wait.)
std::chrono::steady_clock::time_point deadline_after(Duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  return timeout >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                       : now + timeout;
}

// Registers `req` with `slot` and sends `msg`; the wait starts now and ends
// once `timeout` has passed. The deadline is kept with the pending entry, and
// the peer's one deadline timer ends the wait once it has passed
// (PeerShared::sweep_deadlines). On failure the request is withdrawn and the
// slot is never completed. When the entry is gone already (the connection
// ended meanwhile), whoever took it completes the slot: that counts as sent.
// Whatever ends the wait other than the reply has removed the entry first, so
// that a late response can never complete a later request.
TevRpcResult<void> start_request(PeerShared& shared, TevRpcAsyncReq req, TevRpcMessage msg, Duration timeout,
                                 ReplySlot& slot) {
  const auto call_id = req.call_id;
  const auto deadline = deadline_after(timeout);
  req.deadline = deadline;
  req.slot = &slot;
  if (!shared.pending.add(std::move(req))) return Unexpected(peer_detail::connection_ended_error());
  shared.watch_deadline(deadline);
  auto sent = shared.post_message(std::move(msg));
  if (!sent && shared.pending.take(call_id)) return sent;
  return {};
}

// The outcome left in a completed slot, as the reply record of type Rsp.
template <class Rsp>
TevRpcResult<Rsp> reply_of(ReplySlot& slot) {
  if (!slot.error()) return std::get<Rsp>(std::move(slot.reply()));
  // The sweep completes with timed_out; only the end of the connection
  // completes otherwise without a reply.
  return Unexpected(slot.error() == net::error::timed_out ? TevRpcError::internal("timed out")
                                                          : peer_detail::connection_ended_error());
}

// start_request, then the wait for the reply record of type Rsp.
template <class Rsp>
net::awaitable<TevRpcResult<Rsp>> exchange(PeerSharedPtr shared, TevRpcAsyncReq req, TevRpcMessage msg,
                                           Duration timeout) {
  ReplySlot slot;
  auto started = start_request(*shared, std::move(req), std::move(msg), timeout, slot);
  if (!started) co_return Unexpected(std::move(started).error());
  co_await slot.wait();
  co_return reply_of<Rsp>(slot);
}

TevRpcResult<void> code_to_result(TevRpcErrorCode code) {
  if (code == TevRpcErrorCode::Success) return {};
  return Unexpected(TevRpcError::tevrpc_failure(code));
}

// A pending entry of `kind` for a request to `dst`, with the next call id.
TevRpcAsyncReq new_request(TevRpcAsyncReq::Kind kind, std::uint32_t dst) {
  TevRpcAsyncReq req;
  req.kind = kind;
  req.call_id = take_call_id();
  req.dst_id = dst;
  return req;
}

// A forward (name) or reverse (node id) Resolve; a failure code fails it.
net::awaitable<TevRpcResult<TevRpcAsyncResolveRsp>> resolve(PeerSharedPtr shared, std::optional<std::string> name,
                                                            std::optional<std::uint32_t> node_id, Duration timeout) {
  auto req = new_request(TevRpcAsyncReq::Kind::Resolve, shared->get_router_id());
  if (name) req.name = std::make_unique<const std::string>(*name);
  req.node_id = node_id;
  req.reverse = !name;
  auto msg = peer_detail::make_resolve(shared->get_tev_id(), req.dst_id, node_id.value_or(0), std::move(name));
  auto rsp = co_await exchange<TevRpcAsyncResolveRsp>(shared, std::move(req), std::move(msg), timeout);
  if (rsp && rsp->error != TevRpcErrorCode::Success) co_return Unexpected(TevRpcError::tevrpc_failure(rsp->error));
  co_return rsp;
}

}  // namespace peer_handle_impl

// Names are qualified from here on: the library is built in unity batches,
// where using-declarations at this level would reach other files.
namespace net = boost::asio;

bool TevRpcPeerHandle::take_monitor() const {
  std::lock_guard lock(monitor_->mutex);
  return std::exchange(monitor_->present, false);
}

net::awaitable<TevRpcResult<void>> TevRpcPeerHandle::identify_async(std::string name, TevRpcIdentityType typ,
                                                                    Duration timeout) const {
  auto peer = peer_handle_impl::running_peer(get_ctx(), "identify_async");
  if (!peer) co_return base::Unexpected(std::move(peer).error());
  auto& shared = *peer;
  auto req = peer_handle_impl::new_request(peer_detail::TevRpcAsyncReq::Kind::Identify, shared->get_router_id());
  req.name = std::make_unique<const std::string>(name);
  auto msg = peer_detail::make_identify(shared->get_tev_id(), req.dst_id, typ, std::move(name));
  auto rsp = co_await peer_handle_impl::exchange<TevRpcAsyncIdentifyRsp>(shared, std::move(req), std::move(msg), timeout);
  if (!rsp) co_return base::Unexpected(std::move(rsp).error());
  co_return peer_handle_impl::code_to_result(rsp->error);
}

net::awaitable<TevRpcResult<std::uint32_t>> TevRpcPeerHandle::resolve_async(std::string name,
                                                                            Duration timeout) const {
  auto peer = peer_handle_impl::running_peer(get_ctx(), "resolve_async");
  if (!peer) co_return base::Unexpected(std::move(peer).error());
  auto rsp = co_await peer_handle_impl::resolve(*peer, std::move(name), std::nullopt, timeout);
  if (!rsp) co_return base::Unexpected(std::move(rsp).error());
  co_return rsp->node_id.value_or(0);
}

net::awaitable<TevRpcResult<std::string>> TevRpcPeerHandle::resolve_reverse_async(std::uint32_t tev_id,
                                                                                  Duration timeout) const {
  auto peer = peer_handle_impl::running_peer(get_ctx(), "resolve_reverse_async");
  if (!peer) co_return base::Unexpected(std::move(peer).error());
  auto rsp = co_await peer_handle_impl::resolve(*peer, std::nullopt, tev_id, timeout);
  if (!rsp) co_return base::Unexpected(std::move(rsp).error());
  // A successful answer always names the identity; one without it is malformed.
  if (!rsp->name) co_return base::Unexpected(TevRpcError::proto("Reverse resolve response without identity"));
  co_return std::move(*rsp->name);
}

net::awaitable<TevRpcResult<TevRpcBindContextPtr>> TevRpcPeerHandle::bind_async(std::uint32_t remote_id,
                                                                                std::uint16_t iface_local_id,
                                                                                Duration timeout) const {
  auto peer = peer_handle_impl::running_peer(get_ctx(), "bind_async");
  if (!peer) co_return base::Unexpected(std::move(peer).error());
  auto& shared = *peer;
  auto iface = shared->find_iface(iface_local_id, true);
  if (!iface) co_return base::Unexpected(TevRpcError::proto("unregistered interface"));
  {
    std::shared_lock lock(shared->binds_mutex);
    for (const auto& bc : shared->bind_contexts) {
      if (bc->remote_id == remote_id && bc->iface->local_id == iface_local_id) {
        peer_detail::peer_log()->trace("bind context already existing locally");
        co_return bc;
      }
    }
  }
  auto req = peer_handle_impl::new_request(peer_detail::TevRpcAsyncReq::Kind::Bind, remote_id);
  req.remote_id = remote_id;
  req.iface_id = iface->wire_id;
  auto msg = peer_detail::make_bind(shared->get_tev_id(), remote_id, 0, {iface->to_iface_def(false)});
  auto rsp = co_await peer_handle_impl::exchange<TevRpcAsyncBindRsp>(shared, std::move(req), std::move(msg), timeout);
  if (!rsp) co_return base::Unexpected(std::move(rsp).error());
  const auto code = rsp->error;
  if (code == TevRpcErrorCode::AlreadyBound) {
    peer_detail::peer_log()->trace("bind context already existing remotely, creating one locally");
  } else if (code != TevRpcErrorCode::Success) {
    co_return base::Unexpected(TevRpcError::tevrpc_failure(code));
  }
  auto bc = std::make_shared<const TevRpcBindContext>(TevRpcBindContext{iface, remote_id, false});
  {
    std::unique_lock lock(shared->binds_mutex);
    shared->bind_contexts.push_back(bc);
  }
  co_return bc;
}

void TevRpcPeerHandle::start_call(const TevRpcPeerSlot& slot, const TevRpcBindContextPtr& bind,
                                  std::uint16_t proc_local_id, std::string_view msgpack_args, Duration timeout,
                                  CallCompletion&& done) {
  // Failures found here complete by a post: never inside the initiation.
  const TevRpcPeerCtxPtr ctx = slot.get();
  if (!ctx) {
    done.complete(base::Unexpected(TevRpcError::internal(peer_handle_impl::not_running_text("call_async"))),
                  net::any_io_executor(), false);
    return;
  }
  auto& shared = *ctx->shared();
  auto fail = [&](TevRpcError e) { done.complete(base::Unexpected(std::move(e)), shared.executor, false); };
  if (!shared.is_connected()) return fail(peer_detail::connection_ended_error());
  if (!bind || !bind->iface) return fail(TevRpcError::internal("call_async needs a bind context"));
  const TevRpcLocalProc* proc = nullptr;
  for (const auto& p : bind->iface->procs) {
    if (p.local_id == proc_local_id) {
      proc = &p;
      break;
    }
  }
  if (!proc) {
    return fail(
        TevRpcError::internal(fmt::format("Remote proc_id can't be found for local proc_id={}", proc_local_id)));
  }
  peer_detail::TevRpcAsyncReq req;
  req.kind = peer_detail::TevRpcAsyncReq::Kind::Call;
  req.call_id = peer_handle_impl::take_call_id();
  req.dst_id = bind->remote_id;
  req.remote_id = bind->remote_id;
  req.iface_id = bind->iface->wire_id;
  req.proc_id = proc->wire_id;
  req.deadline = peer_handle_impl::deadline_after(timeout);
  const auto call_id = req.call_id;
  const auto deadline = req.deadline;
  std::string& msg = peer_detail::encode_space();
  write_call_head(msg, TevRpcMsgType::Call, 0, shared.get_tev_id(), bind->remote_id,
                  TevRpcCallMsg{static_cast<std::uint32_t>(call_id), req.iface_id, req.proc_id}, msgpack_args.size());
  msg += msgpack_args;
  req.done = std::move(done);
  if (!shared.pending.add(std::move(req))) {
    // Not added: the completion is still ours.
    return req.done.complete(base::Unexpected(peer_detail::connection_ended_error()), shared.executor, false);
  }
  // From here on whoever takes the entry completes the call, maybe on
  // another thread at once: only what lives on this stack is used.
  shared.watch_deadline(deadline);
  auto sent = shared.post_encoded(msg);
  if (sent) return;
  if (auto mine = shared.pending.take(call_id)) {
    mine->done.complete(base::Unexpected(std::move(sent).error()), shared.executor, false);
  }
}

net::awaitable<TevRpcResult<TevRpcAsyncHttpRsp>> TevRpcPeerHandle::call_http_async(std::uint32_t dst_id,
                                                                                   std::string request,
                                                                                   Duration timeout) const {
  auto peer = peer_handle_impl::running_peer(get_ctx(), "call_http_async");
  if (!peer) co_return base::Unexpected(std::move(peer).error());
  auto& shared = *peer;
  auto req = peer_handle_impl::new_request(peer_detail::TevRpcAsyncReq::Kind::Http, dst_id);
  auto msg = peer_detail::make_http(shared->get_tev_id(), dst_id, kFlagHttp,
                                    static_cast<std::uint32_t>(req.call_id), std::move(request));
  co_return co_await peer_handle_impl::exchange<TevRpcAsyncHttpRsp>(shared, std::move(req), std::move(msg), timeout);
}

net::awaitable<TevRpcResult<void>> TevRpcPeerHandle::exit() const {
  if (!take_monitor()) co_return base::Unexpected(TevRpcError::internal("TevRpcPeerHandle::exit was already called"));
  auto ctx = get_ctx();
  if (!ctx || !ctx->connected()) co_return TevRpcResult<void>{};
  const auto& shared = ctx->shared();
  auto msg = peer_detail::make_terminate(shared->get_tev_id(), shared->get_router_id(), 0);
  // The send is bounded so that a stalled connection cannot hold up the exit;
  // its failure is of no consequence.
  (void)co_await base::with_timeout(shared->send_message(std::move(msg)), shared->connect_timeout);
  co_return TevRpcResult<void>{};
}

}  // namespace tevrpc
