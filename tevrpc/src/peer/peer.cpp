// The peer's lifecycle: creation, registration, the run task (connect,
// Handshake and Register steps, publication) and the message loop.

#include "tevrpc/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/spawn.hpp"
#include "peer/peer_shared.hpp"
#include "peer/peer_wire.hpp"
#include "tevrpc/message_memory.hpp"
#include "tevrpc/transport/timeouts.hpp"
#include "tevrpc/transport/uri.hpp"
#include "wait/room.hpp"

namespace tevrpc {

namespace net = boost::asio;

namespace peer_detail {

using base::Unexpected;

KIV_LOGGER(peer_log, "tevrpc::async_peer")

TevRpcError connection_ended_error() { return TevRpcError::transport(TevRpcTransportError::connection_reset()); }

TevRpcLocalIfacePtr PeerShared::find_iface(std::uint16_t id, bool by_local) const {
  for (const auto& iface : ifaces) {
    if ((by_local ? iface->local_id : iface->wire_id) == id) return iface;
  }
  return nullptr;
}

TevRpcBindContextPtr PeerShared::remove_bind_context(bool is_server, std::uint32_t remote_id,
                                                     std::uint16_t iface_wire_id) {
  std::unique_lock lock(binds_mutex);
  for (auto it = bind_contexts.begin(); it != bind_contexts.end(); ++it) {
    const auto& bc = *it;
    if (bc->is_server == is_server && bc->remote_id == remote_id && bc->iface->wire_id == iface_wire_id) {
      auto removed = std::move(*it);
      bind_contexts.erase(it);
      return removed;
    }
  }
  return nullptr;
}

namespace {
// The peer whose sends this thread gathers (GatheredSends), if any.
thread_local const PeerShared* t_gathering = nullptr;
}  // namespace

GatheredSends::GatheredSends(const PeerShared& shared) : shared_(shared), outer_(t_gathering) {
  t_gathering = &shared;
}

GatheredSends::~GatheredSends() {
  t_gathering = outer_;
  try {
    if (shared_.hand_over_gathered()) shared_.flush_soon();
  } catch (const std::exception& e) {
    // (Out of memory.) What was gathered is lost as a failed send would be.
    peer_log()->error("Gathered messages could not be queued: {}", e.what());
  }
}

bool PeerShared::gathering() const { return t_gathering == this; }

bool PeerShared::hand_over_gathered() const {
  if (gathered.empty()) return false;
  // Storage that a large answer made large is not kept from step to step.
  constexpr std::size_t kKept = 64 * 1024;
  auto queued = sink->send_encoded(gathered);
  if (gathered.capacity() > kKept) {
    std::string().swap(gathered);
  } else {
    gathered.clear();
  }
  if (queued) return true;
  peer_log()->error("Msg processor got an error : {}", queued.error().debug());
  return false;
}

net::awaitable<TevRpcResult<void>> PeerShared::send_message(TevRpcMessage msg) const {
  if (!sink || !is_connected()) co_return Unexpected(connection_ended_error());
  if (gathering()) hand_over_gathered();
  auto queued = sink->send(std::move(msg));
  if (!queued) co_return queued;
  co_return co_await sink->flush();
}

void PeerShared::flush_soon() const {
  // Later messages of this turn only join the queue (looked at before it is
  // set: most find it set, and a load costs less than an exchange).
  if (flush_due.load(std::memory_order_acquire) || flush_due.exchange(true, std::memory_order_acq_rel)) return;
  net::post(flush_post_executor, [self = shared_from_this()] { self->flush_queued(); });
}

TevRpcResult<void> PeerShared::post_message(TevRpcMessage msg) const {
  if (!sink || !is_connected()) return Unexpected(connection_ended_error());
  if (gathering()) hand_over_gathered();
  auto queued = sink->send(std::move(msg));
  if (!queued) return queued;
  flush_soon();
  return {};
}

TevRpcResult<void> PeerShared::post_encoded(std::string_view bytes) const {
  if (!sink || !is_connected()) return Unexpected(connection_ended_error());
  if (gathering()) {
    gathered.append(bytes);
    return {};
  }
  auto queued = sink->send_encoded(bytes);
  if (!queued) return queued;
  flush_soon();
  return {};
}

void PeerShared::finish(TevRpcAsyncReq& req, boost::system::error_code ec, TevRpcAsyncReply reply,
                        bool may_run_inline) {
  if (req.slot != nullptr) {
    req.slot->complete(ec, std::move(reply));
    return;
  }
  if (!req.done) return;
  if (ec) {
    // The sweep completes with timed_out; only the end of the connection
    // completes otherwise without a reply.
    req.done.complete(
        Unexpected(ec == net::error::timed_out ? TevRpcError::internal("timed out") : connection_ended_error()),
        executor, may_run_inline);
    return;
  }
  const auto& rsp = std::get<TevRpcAsyncCallRsp>(reply);
  finish_call(req, rsp.error, rsp.msg_pack, may_run_inline);
}

void PeerShared::finish_call(TevRpcAsyncReq& req, TevRpcErrorCode code, std::string_view result, bool may_run_inline) {
  if (code == TevRpcErrorCode::Success) {
    req.done.complete(TevRpcCallOutcome(result), executor, may_run_inline);
    return;
  }
  if (code == TevRpcErrorCode::NotBound) {
    peer_log()->trace("bind context existing locally but not remotely, deleting it");
    if (!remove_bind_context(false, req.remote_id, req.iface_id)) {
      peer_log()->warn("Unable to remove bind context remote {}  iface {}", req.remote_id, req.iface_id);
    }
  }
  req.done.complete(Unexpected(TevRpcError::tevrpc_failure(code)), executor, may_run_inline);
}

void PeerShared::flush_queued() const {
  // Cleared before the write: a message queued from now on posts a flush of
  // its own, unless this one takes it along.
  if (!flush_due.exchange(false, std::memory_order_acq_rel)) return;
  if (!sink || !is_connected() || sink->try_flush()) return;
  auto flush = [self = shared_from_this()]() -> net::awaitable<void> {
    auto r = co_await self->sink->flush();
    if (r) co_return;
    peer_log()->debug("Queued messages could not be written: {}", r.error().debug());
    // What follows in the queue can never leave either: end the connection,
    // which releases every waiting request.
    std::lock_guard lock(self->sink_mutex);
    if (self->link) self->link->close();
  };
  net::co_spawn(flush_executor, std::move(flush), base::log_exceptions(peer_log(), "Queued messages flush"));
}

void PeerShared::watch_deadline(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return;
  // Requests made with the same time-out come with ever later deadlines:
  // most find the timer armed early enough already, without the lock.
  if (deadline >= deadline_armed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(deadline_mutex);
  if (deadline >= deadline_armed.load(std::memory_order_relaxed)) return;
  deadline_armed.store(deadline, std::memory_order_release);
  if (!deadline_timer) deadline_timer.emplace(executor);
  deadline_timer->expires_at(deadline);  // a wait for a later deadline ends, aborted
  std::weak_ptr<PeerShared> weak = shared_from_this();
  deadline_timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep_deadlines();
  });
}

void PeerShared::sweep_deadlines() {
  {
    std::lock_guard lock(deadline_mutex);
    deadline_armed.store(std::chrono::steady_clock::time_point::max(), std::memory_order_release);
  }
  for (auto& r : pending.take_expired(std::chrono::steady_clock::now())) {
    finish(r, net::error::timed_out, TevRpcAsyncReply{}, true);
  }
  if (auto next = pending.earliest_deadline(); next != std::chrono::steady_clock::time_point::max()) {
    watch_deadline(next);
  }
}

void PeerShared::connection_ended() {
  connected.store(false, std::memory_order_release);
  // Their answers could no longer leave.
  waiting.clear();
  for (auto& r : pending.close_all()) finish(r, net::error::connection_reset, TevRpcAsyncReply{}, true);
  {
    std::lock_guard lock(deadline_mutex);
    if (deadline_timer) deadline_timer->cancel();
    deadline_armed.store(std::chrono::steady_clock::time_point::max(), std::memory_order_release);
  }
  // The sink stays (handles may still be using it; what they queue now is
  // never written); the connection closes now.
  {
    std::lock_guard lock(sink_mutex);
    if (link) link->close();
    link.reset();
  }
  if (end_callback) end_callback();
}

void ServedLedger::set_limits(const TevRpcServedLimits& limits) {
  const auto at_least_one = [](std::size_t n) { return n == 0 ? std::size_t{1} : n; };
  calls_ = base::Shares(at_least_one(limits.calls));
  bytes_ = base::Shares(at_least_one(limits.bytes));
}

std::optional<ServedLedger::Held> ServedLedger::take(std::uint32_t caller, std::size_t bytes) const {
  const base::Source source = source_of_ ? source_of_(caller) : base::Source();
  // A request under way is never stopped: one that gives way stops
  // counting for its source (it ends on its own), and the caller's next
  // request is measured without it. It still holds its place in the
  // totals until it ends, so past twice a bound, room made by requests that
  // run on, nothing more is taken: what runs at once stays bounded however
  // the sources take turns at pushing each other out.
  if (calls_.total() + 1 > 2 * calls_.capacity() || bytes_.total() + bytes > 2 * bytes_.capacity()) {
    return std::nullopt;
  }
  Held held{calls_.join(source, {}, caller), bytes_.join(source, {}, caller)};
  const auto now = base::Shares::now_standing();
  held.call->set_standing(now);
  held.bytes->set_standing(now);
  if (calls_.admit(*held.call, 1) == base::Shares::Admission::Refused) return std::nullopt;
  if (bytes > 0 && bytes_.admit(*held.bytes, bytes) == base::Shares::Admission::Refused) return std::nullopt;
  (void)held.call->add(1);
  (void)held.bytes->add(bytes);
  return held;
}

namespace {

using Stream = transport::MessageStreamPtr;

// Waits for the next message of a step; `what` names the step's response.
net::awaitable<TevRpcResult<TevRpcMessage>> step_next(transport::MessageStream& stream, std::string_view what) {
  auto next = co_await stream.next();
  if (!next) co_return Unexpected(std::move(next).error());
  if (!*next) co_return Unexpected(TevRpcError::proto(fmt::format("Connection was reset before {} response", what)));
  co_return std::move(**next);
}

net::awaitable<TevRpcResult<void>> handshake_step(PeerSharedPtr shared, transport::MessageStream& stream) {
  shared->set_state(TevRpcPeerState::HANDSHAKE);
  auto sent = co_await shared->send_message(make_handshake(shared->direct_connection));
  if (!sent) co_return sent;
  auto msg = co_await step_next(stream, "handshake");
  if (!msg) co_return Unexpected(std::move(msg).error());
  const auto* hs = msg->get_if<TevRpcMessage::Handshake>();
  if (!hs) co_return Unexpected(TevRpcError::proto("Expected Handshake Response, got " + msg->debug()));
  if (!hs->hdr.is_response()) co_return Unexpected(TevRpcError::proto("Expected Handshake Response, Handshake request"));
  if (hs->hdr.flags & kFlagFailure) {
    co_return Unexpected(TevRpcError::tevrpc_failure(error_code_from_flags(hs->hdr.flags)));
  }
  std::unique_lock lock(shared->ids_mutex);
  if (shared->state != TevRpcPeerState::HANDSHAKE) {
    co_return Unexpected(TevRpcError::internal(fmt::format(
        "Handshake response received and state machine has wrong state ({})", state_name(shared->state))));
  }
  shared->tev_id.store(hs->hdr.dst_id, std::memory_order_release);
  shared->router_id.store(hs->hdr.src_id, std::memory_order_release);
  co_return TevRpcResult<void>{};
}

// Records the ids that the router gave to the interfaces and procedures.
TevRpcResult<void> apply_register_response(PeerShared& shared, const TevRpcRegisterMsg& rsp) {
  for (const auto& def : rsp.ifaces) {
    bool found = false;
    for (auto& iface : shared.ifaces) {
      if (iface->name != def.name) continue;
      found = true;
      iface->wire_id = def.id;
      for (const auto& pd : def.procs) {
        bool proc_found = false;
        for (auto& p : iface->procs) {
          if (p.name == pd.name) {
            p.wire_id = pd.id;
            proc_found = true;
          }
        }
        if (!proc_found) return Unexpected(TevRpcError::proto("Proc name not found - (" + pd.name + ")"));
      }
    }
    if (!found) return Unexpected(TevRpcError::proto("IFace name not found - (" + def.name + ")"));
  }
  return {};
}

net::awaitable<TevRpcResult<void>> register_step(PeerSharedPtr shared, transport::MessageStream& stream) {
  shared->set_state(TevRpcPeerState::REGISTER);
  std::vector<TevRpcIfaceDef> defs;
  for (const auto& iface : shared->ifaces) defs.push_back(iface->to_iface_def(true));
  auto sent =
      co_await shared->send_message(make_register(shared->get_tev_id(), shared->get_router_id(), std::move(defs)));
  if (!sent) co_return sent;
  auto msg = co_await step_next(stream, "register");
  if (!msg) co_return Unexpected(std::move(msg).error());
  const auto* reg = msg->get_if<TevRpcMessage::Register>();
  if (!reg) co_return Unexpected(TevRpcError::proto("Expected Register Response, got " + msg->debug()));
  if (!reg->hdr.is_response()) {
    co_return Unexpected(TevRpcError::proto("Expected Register Response, got Register request"));
  }
  if (reg->hdr.flags & kFlagFailure) {
    co_return Unexpected(TevRpcError::tevrpc_failure(error_code_from_flags(reg->hdr.flags)));
  }
  if (auto st = shared->get_state(); st != TevRpcPeerState::REGISTER) {
    co_return Unexpected(TevRpcError::internal(
        fmt::format("Register response received and state machine has wrong state ({})", state_name(st))));
  }
  auto applied = apply_register_response(*shared, reg->msg);
  if (!applied) co_return applied;
  shared->set_state(TevRpcPeerState::ACTIVE);
  co_return TevRpcResult<void>{};
}

void log_processing_error(const TevRpcResult<void>& r) {
  if (!r) peer_log()->error("Msg processor got an error : {}", r.error().debug());
}

// Queues what processing left to do: nothing more when it is done, else its
// task is spawned.
void finish_processing(const PeerShared& shared, Processed processed) {
  if (auto* done = std::get_if<0>(&processed)) return log_processing_error(*done);
  net::co_spawn(
      shared.executor, std::move(std::get<1>(processed)),
      base::log_exceptions(peer_log(), "Msg processor", [](TevRpcResult<void> r) { log_processing_error(r); }));
}

// Serves the waiting requests in turn, a batch of up to kServedPerStep of
// them a step (in their callers' turns). The reader runs a step itself at
// the end of what one read brought (serve_in_reader), so that the answers leave
// in the write that ends it; a step that leaves requests waiting posts the
// next one, so that the connection is read on between them. At most one
// step is on its way at a time.
void serve_step(const PeerSharedPtr& shared);

// Requests served in one step, and between two looks at whether the answers
// given have left: as many as the peer reads ahead by default, so that what
// one read brought is answered in one write.
constexpr std::size_t kServedPerStep = 64;

// Serves one request taken out of the waiting ones.
void serve_one(const PeerSharedPtr& shared, TevRpcMessage& msg) {
  // An HTTP request holds a serving place while it is served (a Call takes
  // one in serve_call once its dispatch hands back a task).
  ServingPlace place;
  const auto* http = msg.get_if<TevRpcMessage::Http>();
  if (http != nullptr) place = ServingPlace::take(shared, http->hdr.src_id, 0);
  if (http != nullptr && !place) {
    if (auto busy = refusal(*shared, msg, TevRpcErrorCode::Unavailable)) {
      log_processing_error(shared->post_message(std::move(*busy)));
    }
    return;
  }
  finish_processing(*shared, process_msg(shared, msg, std::move(place)));
}

void serve_step(const PeerSharedPtr& shared) {
  // After each kServedPerStep requests served, the answers already given
  // leave first: while they wait to be written, what comes next stays a
  // request, in its caller's turn, rather than an answer queued behind them.
  // (The serving goes on once they are written.)
  if (shared->served_unflushed >= kServedPerStep && shared->sink && shared->is_connected() &&
      (shared->served_unflushed = 0, !shared->sink->try_flush())) {
    auto drain = [shared]() -> net::awaitable<void> {
      if (auto r = co_await shared->sink->flush(); !r) {
        // What follows in the queue can never leave either: the connection
        // ends, and what waits with it.
        std::lock_guard lock(shared->sink_mutex);
        if (shared->link) shared->link->close();
        co_return;
      }
      net::post(shared->executor, [shared] { serve_step(shared); });
    };
    net::co_spawn(shared->flush_executor, std::move(drain), base::log_exceptions(peer_log(), "Served answers flush"));
    return;
  }
  for (;;) {
    auto& batch = shared->serving_batch;
    const std::size_t taken = shared->waiting.take(batch, kServedPerStep);
    if (taken != 0) {
      {
        // The answers of the batch are queued together once it is served.
        GatheredSends gathered(*shared);
        for (auto& msg : batch) serve_one(shared, msg);
      }
      batch.clear();
      shared->served_unflushed += taken;
      // Room for the batch, made once.
      shared->waiting.served();
      if (!shared->waiting.empty()) {
        net::post(shared->executor, [shared] { serve_step(shared); });
        return;
      }
    }
    // Nothing waits. A request queued since the look finds a step on its way
    // and runs none: look again, unless a step was run meanwhile.
    shared->serving.store(false);
    if (shared->waiting.empty() || shared->serving.exchange(true)) return;
  }
}

// The reader runs a serving step itself when requests wait and no step is
// on its way. The answers it gives leave with the reader's next
// flush_queued() (at the end of its burst, or before it waits for room),
// without a flush posted for them.
void serve_in_reader(const PeerSharedPtr& shared) {
  if (shared->waiting.empty() || shared->serving.exchange(true)) return;
  shared->flush_due.store(true, std::memory_order_release);
  serve_step(shared);
}

// A request for this peer to serve: Call, Http, Bind, Unbind or Terminate.
bool is_served_request(const TevRpcMessage& msg) {
  if (msg.hdr().is_response()) return false;
  return msg.get_if<TevRpcMessage::Call>() || msg.get_if<TevRpcMessage::Http>() || msg.get_if<TevRpcMessage::Bind>() ||
         msg.get_if<TevRpcMessage::Unbind>() || msg.get_if<TevRpcMessage::Terminate>();
}

// Takes a request to serve: it waits for its caller's turn (served once
// the read that brought it has been taken in, serve_in_reader), unless it is
// refused at once (a Bind or Unbind listing too many interfaces). Returns
// whether as many requests wait now as the peer reads ahead.
bool take_request(const PeerSharedPtr& shared, TevRpcMessage msg) {
  if (listed_interfaces(msg) > shared->ifaces_per_bind) {
    if (auto answer = refusal(*shared, msg, TevRpcErrorCode::Size)) {
      log_processing_error(shared->post_message(std::move(*answer)));
    }
    return shared->waiting.full();
  }
  const std::uint32_t caller = msg.hdr().src_id;
  const std::size_t bytes = memory_size(msg);
  const std::uint64_t turns = serving_turns(msg);
  return shared->waiting.push(caller, std::move(msg), bytes, turns);
}

// How long the reader waits for room among the waiting requests before it looks again.
constexpr auto kRoomCheck = std::chrono::seconds(1);

// Waits while as many requests wait as the peer reads ahead; woken once one
// was taken out.
net::awaitable<void> wait_for_room(const PeerSharedPtr& shared) {
  auto waiting = [shared] { return shared->waiting.full(); };
  auto arm = [shared](std::function<void()> wake) { shared->waiting.on_room(std::move(wake)); };
  co_await tevrpc::wait_for_room(waiting, arm, kRoomCheck);
}

// A Call or a Result read in place, handled as process_msg would handle it
// decoded. False when it is left to the decoded path: another kind, or a
// misdirected Call or Result. A Call taken sets `full` as take_request
// returns it.
bool handle_call_view(const PeerSharedPtr& shared, const TevRpcCallView& v, bool& full) {
  const bool response = v.hdr.is_response();
  if (static_cast<TevRpcMsgType>(v.hdr.msg_type) == TevRpcMsgType::Result) {
    if (!response) return false;
    deliver_call_result(*shared, v.hdr, TevRpcResultMsg{v.msg.call_id, v.msg.iface_id, v.msg.proc_id}, v.raw);
    return true;
  }
  if (response) return false;
  full = take_request(shared, TevRpcMessage(TevRpcMessage::Call{v.hdr, v.msg, std::string(v.raw)}));
  return true;
}

void log_stream_failure(const TevRpcError& err) {
  const bool reset = err.kind() == TevRpcError::Kind::Transport &&
                     err.transport_error().kind() == TevRpcTransportError::Kind::ConnectionReset;
  if (!reset) peer_log()->error("Peer msg stream failed with error : {}", err.debug());
}

net::awaitable<void> message_loop(PeerSharedPtr shared, Stream stream) {
  // Whether as many requests wait as the peer reads ahead, as the last
  // request taken left it: only taking one fills the room, so it is looked
  // at again only then (serving makes room on any thread).
  bool full = false;
  for (;;) {
    // As many requests wait as the peer reads ahead: what comes next waits
    // in the connection until one was served.
    if (full) {
      serve_in_reader(shared);
      if (shared->waiting.full()) {
        shared->flush_queued();
        co_await wait_for_room(shared);
      }
      full = false;
    }
    std::optional<TevRpcMessage> decoded;
    // Messages already buffered are taken without a suspension each; Calls
    // and Results without being decoded into a message first.
    if (auto bytes = stream->try_next_encoded()) {
      auto view = read_call_view(*bytes);
      if (view && !*view) {
        log_stream_failure(view->error());
        break;
      }
      if (view && handle_call_view(shared, **view, full)) continue;
      ByteReader in(*bytes);
      auto msg = TevRpcMessage::read_from(in);
      if (!msg) {
        log_stream_failure(msg.error());
        break;
      }
      decoded.emplace(std::move(*msg));
    } else {
      auto item = stream->try_next();
      if (!item) {
        // The end of a burst: the requests it brought are served in their
        // turns, and what its messages queued leaves in one write.
        serve_in_reader(shared);
        shared->flush_queued();
        auto waited = stream->next();
        item.emplace(co_await std::move(waited));
      }
      auto& next = *item;
      if (!next) {
        log_stream_failure(next.error());
        break;
      }
      if (!*next) break;
      decoded.emplace(std::move(**next));
    }
    TevRpcMessage& msg = *decoded;
    if (msg.hdr().is_response()) {
      // A response only completes a waiting request (it never waits itself):
      // delivered here, in arrival order, without a task of its own.
      log_processing_error(process_response(*shared, msg));
      continue;
    }
    // A request to serve waits for its caller's turn; what this peer never
    // serves is refused here, in arrival order.
    if (is_served_request(msg)) {
      full = take_request(shared, std::move(msg));
      continue;
    }
    finish_processing(*shared, process_msg(shared, msg));
  }
  shared->connection_ended();
}

// Runs `step` bounded by `limit`; on expiry the step's wait is abandoned.
net::awaitable<TevRpcResult<void>> bounded_step(net::awaitable<TevRpcResult<void>> step, Duration limit) {
  return transport::with_deadline(std::move(step), limit, transport::reply_timeout_error());
}

net::awaitable<TevRpcResult<void>> run_connected(PeerSharedPtr shared, std::shared_ptr<TevRpcPeerSlot> slot,
                                                 transport::TevRpcTransport connected);

net::awaitable<TevRpcResult<void>> run_task(PeerSharedPtr shared, std::shared_ptr<TevRpcPeerSlot> slot,
                                            transport::uri::TevRpcUri uri,
                                            std::chrono::steady_clock::time_point deadline) {
  const auto limit = shared->connect_timeout;
  auto remaining = deadline - std::chrono::steady_clock::now();
  // Passed as a named value: GCC 12 destroys a defaulted class-type argument of
  // a coroutine twice.
  const transport::ConnectOptions options;
  auto connected = co_await transport::with_deadline(
      transport::TevRpcTransport::connect(std::move(uri), options), std::max(remaining, Duration::zero()),
      transport::connect_timeout_error(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
  if (!connected) co_return Unexpected(std::move(connected).error());
  co_return co_await run_connected(std::move(shared), std::move(slot), std::move(connected).value());
}

// Where the message loop runs. A stream read on its connection's strand is
// read there in place, without a hand-over per read, when that strand runs on
// the io_context that is the peer's executor: what the loop runs at once (a
// served call's dispatch, a completion) still runs on a thread of that
// io_context, all that its executor promises. An executor that promises more
// (a strand) runs the loop itself, as does a stream read anywhere alike.
net::any_io_executor loop_executor(const PeerShared& shared, const transport::MessageStream& stream) {
  auto read_ex = stream.read_executor();
  const auto* io = shared.executor.target<net::io_context::executor_type>();
  if (!read_ex || io == nullptr) return shared.executor;
  const net::execution_context& peers = io->context();
  if (&net::query(*read_ex, net::execution::context) != &peers) return shared.executor;
  return *read_ex;
}

net::awaitable<TevRpcResult<void>> run_connected(PeerSharedPtr shared, std::shared_ptr<TevRpcPeerSlot> slot,
                                                 transport::TevRpcTransport connected) {
  const auto limit = shared->connect_timeout;
  Stream stream = connected.message_stream();
  shared->sink = connected.message_sink();
  shared->flush_executor = shared->sink->flush_executor().value_or(shared->executor);
  shared->flush_post_executor = stream->read_executor() ? shared->flush_executor : shared->executor;
  shared->link = std::move(connected);

  auto step = co_await bounded_step(handshake_step(shared, *stream), limit);
  if (step) step = co_await bounded_step(register_step(shared, *stream), limit);
  if (!step) {
    shared->connection_ended();
    co_return step;
  }
  slot->publish(std::make_shared<const TevRpcPeerCtx>(shared));
  const auto loop_ex = loop_executor(*shared, *stream);
  net::co_spawn(loop_ex, message_loop(shared, std::move(stream)),
                base::log_exceptions(peer_log(), "Peer message loop"));
  co_return TevRpcResult<void>{};
}

net::awaitable<TevRpcResult<void>> run_fail(TevRpcError err) { co_return Unexpected(std::move(err)); }

}  // namespace
}  // namespace peer_detail

std::uint32_t TevRpcPeerCtx::tev_id() const { return shared_->get_tev_id(); }
std::uint32_t TevRpcPeerCtx::router_id() const { return shared_->get_router_id(); }
TevRpcPeerState TevRpcPeerCtx::state() const { return shared_->get_state(); }
bool TevRpcPeerCtx::connected() const { return shared_->is_connected(); }
std::vector<TevRpcLocalIfacePtr> TevRpcPeerCtx::ifaces() const { return shared_->ifaces; }
std::vector<TevRpcBindContextPtr> TevRpcPeerCtx::bind_contexts() const {
  std::shared_lock lock(shared_->binds_mutex);
  return shared_->bind_contexts;
}
std::size_t TevRpcPeerCtx::pending_requests() const { return shared_->pending.size(); }

std::pair<TevRpcPeer, TevRpcPeerHandle> TevRpcPeer::create(std::string router_url,
                                                           std::optional<Duration> connect_timeout,
                                                           bool direct_connection) {
  TevRpcPeer peer;
  peer.router_url_ = std::move(router_url);
  peer.connect_timeout_ = connect_timeout.value_or(kDefaultConnectTimeout);
  peer.direct_connection_ = direct_connection;
  peer.slot_ = std::make_shared<TevRpcPeerSlot>();
  TevRpcPeerHandle handle(peer.slot_, std::make_shared<TevRpcPeerHandle::Monitor>());
  return {std::move(peer), std::move(handle)};
}

TevRpcPeer TevRpcPeer::create_again(const TevRpcPeerHandle& handle, std::string router_url,
                                    std::optional<Duration> connect_timeout, bool direct_connection) {
  TevRpcPeer peer;
  peer.router_url_ = std::move(router_url);
  peer.connect_timeout_ = connect_timeout.value_or(kDefaultConnectTimeout);
  peer.direct_connection_ = direct_connection;
  peer.slot_ = handle.slot_;
  return peer;
}

void TevRpcPeer::set_served_limits(const TevRpcServedLimits& limits) { served_limits_ = limits; }

std::uint16_t TevRpcPeer::register_iface(const TevRpcIfaceDesc& desc, TevRpcDispatchPtr dispatch) {
  auto iface = std::make_shared<TevRpcLocalIface>();
  iface->name = desc.name;
  iface->local_id = static_cast<std::uint16_t>(ifaces_.size());
  for (const auto& p : desc.procs) iface->procs.push_back(TevRpcLocalProc{p.name, p.id, 0});
  iface->dispatch = std::move(dispatch);
  ifaces_.push_back(std::move(iface));
  return ifaces_.back()->local_id;
}

std::shared_ptr<peer_detail::PeerShared> TevRpcPeer::take_shared(net::any_io_executor executor) {
  auto shared = std::make_shared<peer_detail::PeerShared>();
  shared->executor = std::move(executor);
  shared->connect_timeout = connect_timeout_;
  shared->direct_connection = direct_connection_;
  shared->served.set_limits(served_limits_);
  shared->waiting.set_limits(served_limits_);
  shared->served.set_sources(caller_sources_);
  shared->waiting.set_sources(std::move(caller_sources_));
  shared->ifaces_per_bind = std::max<std::size_t>(1, served_limits_.ifaces_per_bind);
  shared->end_callback = std::move(end_callback_);
  shared->unbind_callback = std::move(unbind_callback_);
  shared->http_handler = std::move(http_handler_);
  shared->ifaces = std::move(ifaces_);
  return shared;
}

net::awaitable<TevRpcResult<void>> TevRpcPeer::run(net::any_io_executor executor) && {
  auto uri = transport::uri::TevRpcUri::parse(router_url_);
  if (!uri) return peer_detail::run_fail(TevRpcError::internal(std::string(to_string(uri.error()))));
  const auto deadline = std::chrono::steady_clock::now() + connect_timeout_;
  return peer_detail::run_task(take_shared(std::move(executor)), std::move(slot_), std::move(*uri), deadline);
}

net::awaitable<TevRpcResult<void>> TevRpcPeer::run_over(transport::TevRpcTransport connection,
                                                        net::any_io_executor executor) && {
  return peer_detail::run_connected(take_shared(std::move(executor)), std::move(slot_), std::move(connection));
}

}  // namespace tevrpc
