#pragma once
// Private state of a running peer: the pending-request table with the reply
// slot of each waiting request, and the connection context that the message
// loop and the handles share (the transport's sink included).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/fair_queue.hpp"
#include "base/log.hpp"
#include "base/shares.hpp"
#include "base/source.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/peer.hpp"
#include "tevrpc/peer_call.hpp"
#include "tevrpc/peer_types.hpp"
#include "tevrpc/transport/transport.hpp"
#include "wait/room.hpp"

namespace tevrpc::peer_detail {

namespace net = boost::asio;

// The peer's logger (target "tevrpc::async_peer").
const base::LoggerPtr& peer_log();

// A reply record handed from the message loop to a waiting request.
using TevRpcAsyncReply = std::variant<TevRpcAsyncIdentifyRsp, TevRpcAsyncResolveRsp, TevRpcAsyncBindRsp,
                                      TevRpcAsyncUnbindRsp, TevRpcAsyncCallRsp, TevRpcAsyncHttpRsp>;

// Where the outcome of one waiting request is left, and how its requester is
// resumed, without a channel or a task per request. It lives in the
// requester's coroutine frame. Whoever takes the request's pending entry (the
// message loop with the response, the deadline sweep, the end of the
// connection) completes it, exactly once; the requester reads the outcome
// once wait() has returned. A requester that withdraws its own entry is not
// completed and does not wait.
class ReplySlot {
 public:
  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // Leaves the outcome and resumes the requester on its executor: in this
  // thread when it already runs there (the message loop and its requesters
  // on one io_context), else by a post to it. Any thread.
  void complete(boost::system::error_code ec, TevRpcAsyncReply reply) {
    ec_ = ec;
    reply_ = std::move(reply);
    if (state_.exchange(kDone, std::memory_order_acq_rel) == kParked) resume(false);
  }
  // Completes once complete() has been called (at once when it has been).
  net::awaitable<void> wait() {
    return net::async_initiate<const net::use_awaitable_t<>, void()>([this](auto handler) { park(std::move(handler)); },
                                                                     net::use_awaitable);
  }
  // The outcome, once wait() has returned.
  const boost::system::error_code& error() const { return ec_; }
  TevRpcAsyncReply& reply() { return reply_; }

 private:
  enum : int { kEmpty, kParked, kDone };
  static constexpr std::size_t kHandlerSpace = 4 * sizeof(void*);

  template <class Handler>
  void park(Handler handler) {
    static_assert(sizeof(Handler) <= kHandlerSpace && alignof(Handler) <= alignof(std::max_align_t));
    // (The requester's task keeps its io_context running while it waits.)
    executor_.emplace(net::get_associated_executor(handler));
    ::new (static_cast<void*>(handler_)) Handler(std::move(handler));
    invoke_ = [](ReplySlot& slot) {
      // Moved out first: the slot goes with the frame that the call resumes.
      auto* parked = std::launder(reinterpret_cast<Handler*>(slot.handler_));
      Handler h(std::move(*parked));
      parked->~Handler();
      std::move(h)();
    };
    // Completed already: resumed by a post, never from inside its own suspension.
    if (state_.exchange(kParked, std::memory_order_acq_rel) == kDone) resume(true);
  }
  void resume(bool post) {
    net::any_io_executor ex = std::move(*executor_);
    executor_.reset();
    auto run = [this] { invoke_(*this); };
    if (post) {
      net::post(ex, run);
    } else {
      net::dispatch(ex, run);
    }
  }

  boost::system::error_code ec_;
  TevRpcAsyncReply reply_;
  std::atomic<int> state_{kEmpty};
  std::optional<net::any_io_executor> executor_;
  alignas(std::max_align_t) unsigned char handler_[kHandlerSpace];
  void (*invoke_)(ReplySlot&) = nullptr;
};

// One request waiting for its response.
struct TevRpcAsyncReq {
  enum class Kind { Identify, Resolve, Bind, Unbind, Call, Verify, Http };
  Kind kind = Kind::Identify;
  std::uint64_t call_id = 0;
  std::uint32_t dst_id = 0;  // where the request went; the response must come from there
  std::unique_ptr<const std::string> name;  // Identify, Resolve (forward); kept apart, calls move often
  std::optional<std::uint32_t> node_id;  // Resolve (reverse)
  bool reverse = false;                  // Resolve
  std::uint32_t remote_id = 0;           // Bind, Unbind
  std::uint16_t iface_id = 0;            // Bind, Unbind, Call (wire id)
  std::uint16_t proc_id = 0;             // Call (wire id)
  bool is_server = false;                // Unbind
  // When the requester gives up waiting; the deadline sweep ends the wait.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Where the outcome goes, completed by whoever takes the entry: the
  // requester's slot, or (a call) its completion handler.
  ReplySlot* slot = nullptr;
  CallCompletion done;
};

// The pending-request table. An entry leaves it when its response matches,
// when its requester gives up (time-out, failed send) or when the connection
// ends; after the end no entry can be added.
class PendingTable {
 public:
  // False when the connection has ended (`req` is then left as it was).
  bool add(TevRpcAsyncReq&& req);
  // Removes and returns the oldest entry satisfying `match`.
  template <class Pred>
  std::optional<TevRpcAsyncReq> take_first(Pred&& match) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (match(*it)) {
        std::optional<TevRpcAsyncReq> found(std::move(*it));
        if (it == entries_.begin()) {
          entries_.pop_front();
        } else {
          entries_.erase(it);
        }
        if (entries_.empty()) shrink_if_idle();
        return found;
      }
    }
    return std::nullopt;
  }
  // Removes and returns the entry of `call_id`; nullopt when it is no longer
  // there (taken by someone else).
  std::optional<TevRpcAsyncReq> take(std::uint64_t call_id);
  // Removes and returns the entries whose deadline is at or before `now`.
  std::vector<TevRpcAsyncReq> take_expired(std::chrono::steady_clock::time_point now);
  // The earliest deadline of the entries; max() when there is none.
  std::chrono::steady_clock::time_point earliest_deadline() const;
  // Marks the table closed and returns every entry (for the caller to
  // complete with net::error::connection_reset).
  std::vector<TevRpcAsyncReq> close_all();
  std::size_t size() const;

 private:
  // With mutex_ held, once the table is empty: a table that a burst made
  // large goes back to a small one.
  void shrink_if_idle();

  mutable std::mutex mutex_;
  // Guarded by mutex_, oldest first. Responses mostly come in request order:
  // taking the oldest entry moves no other. A ring that keeps its storage,
  // grown by doubling: entries come and go without an allocation each.
  boost::circular_buffer<TevRpcAsyncReq> entries_;
  bool closed_ = false;                  // guarded by mutex_
};

// What is being served at once (see TevRpcServedLimits): calls and their
// argument bytes, shared out by the callers' sources (base::Shares), each
// request a holder of its caller (the caller its member within the source).
// Set before the peer runs; then any thread.
class ServedLedger {
 public:
  void set_limits(const TevRpcServedLimits& limits);
  void set_sources(std::function<base::Source(std::uint32_t caller)> source_of) { source_of_ = std::move(source_of); }
  // What one request served holds: a place and its bytes. Let go when destroyed.
  struct Held {
    base::Shares::HolderPtr call;
    base::Shares::HolderPtr bytes;
  };
  // A place for one request of `bytes` from `caller`; nullopt (nothing held)
  // when its source, and within it the caller, holds its share of a full
  // bound.
  std::optional<Held> take(std::uint32_t caller, std::size_t bytes) const;

 private:
  std::function<base::Source(std::uint32_t)> source_of_;
  base::Shares calls_{64};
  base::Shares bytes_{TevRpcServedLimits::kNone};
};

// The requests that callers sent, waiting for their turn (see
// TevRpcServedLimits): served in turns by the callers' sources, then by
// caller, one request each (base::FairQueue), a Bind or Unbind counting a
// turn per interface it lists. The serving step takes them out a batch at a
// time; a batch counts as waiting until it has been served, and its room is
// made once, for the whole batch. Any thread.
class WaitingRequests {
 public:
  void set_limits(const TevRpcServedLimits& limits);
  // Where each caller comes from (TevRpcPeer::set_caller_sources); without
  // it every caller is of one source, and callers take turns alone.
  void set_sources(std::function<base::Source(std::uint32_t caller)> source_of) { source_of_ = std::move(source_of); }
  // Queues `msg` from `caller`, which takes `bytes` of memory and `turns`
  // turns. Returns full() as it is once `msg` is queued: only a push makes
  // it true, so the reader that pushes need not look again before its next.
  bool push(std::uint32_t caller, TevRpcMessage msg, std::size_t bytes, std::uint64_t turns);
  // Appends to `batch` up to `most` requests, the next ones in turn, and
  // returns how many. They go on counting as waiting until served() (one
  // batch at a time: the serving step's).
  std::size_t take(std::vector<TevRpcMessage>& batch, std::size_t most);
  // The batch taken has been served: its room is made.
  void served();
  bool empty() const;
  // True while as much waits as the peer reads ahead: reading waits.
  bool full() const;
  // Calls `wake` once, on whatever thread, when room was made (served,
  // clear); at once when no longer full. Replaces a `wake` given before and
  // not called.
  void on_room(std::function<void()> wake);
  // Drops every waiting request (a batch taken goes on counting until served).
  void clear();

 private:
  struct Entry {
    TevRpcMessage msg;
    std::size_t bytes;
    std::uint64_t turns;
  };
  bool full_locked() const;  // with mutex_ held
  bool alone_empty() const { return alone_head_ == alone_.size(); }  // with mutex_ held
  // With mutex_ held: the requests of the lone caller join the queue, in
  // their order, as if they had been pushed there.
  void spill_alone();
  // With mutex_ held, once no lone caller's request waits: empties alone_.
  void reset_alone();
  // Wakes the reader waiting for room, when there is room.
  void room_made();

  std::function<base::Source(std::uint32_t)> source_of_;  // set before the peer runs
  mutable std::mutex mutex_;
  TevRpcServedLimits limits_;     // guarded by mutex_
  base::FairQueue<Entry> queue_;  // guarded by mutex_
  // Guarded by mutex_. While one caller alone has requests waiting, they
  // wait here in their order (from alone_head_ on), outside queue_, which is
  // then empty: the queue would hand them out in that order, and of its
  // turns it would keep only whether that source's turn has begun (one was
  // taken since it began to wait: alone_head_ > 0; its deficit is then
  // spent). A request of another caller makes them join the queue first,
  // in that state.
  std::vector<Entry> alone_;
  std::size_t alone_head_ = 0;
  std::uint32_t alone_caller_ = 0;
  base::Source alone_source_;
  std::uint64_t alone_turns_ = 0;
  std::size_t bytes_ = 0;         // guarded by mutex_: the memory of what waits, the batch taken included
  std::uint64_t taken_turns_ = 0;  // guarded by mutex_: the turns of the batch taken
  std::size_t taken_bytes_ = 0;    // guarded by mutex_: the memory of the batch taken
  RoomSignal room_;
};

struct PeerShared : std::enable_shared_from_this<PeerShared> {
  net::any_io_executor executor;
  Duration connect_timeout{};
  bool direct_connection = false;
  TevRpcUnbindCallback unbind_callback;  // read-only after run starts
  TevRpcHttpHandler http_handler;        // read-only after run starts
  std::function<void()> end_callback;    // read-only after run starts; called by connection_ended
  // Ids are written by the register step before publication, read-only after.
  std::vector<TevRpcLocalIfacePtr> ifaces;
  PendingTable pending;

  // Ids and state change under ids_mutex (the steps check and set them
  // together); the ids and `connected` are read without it.
  mutable std::shared_mutex ids_mutex;
  std::atomic<std::uint32_t> tev_id{0};
  std::atomic<std::uint32_t> router_id{0};
  TevRpcPeerState state = TevRpcPeerState::INITIAL;  // guarded by ids_mutex
  std::atomic<bool> connected{true};

  // Set once before the peer is published (and the message loop starts),
  // then only read: kept as long as this record, after the end too (sends
  // then fail at once on `connected`).
  std::shared_ptr<transport::MessageSink> sink;
  // Where a flush task runs: the sink's own executor (a connection's
  // strand, where it writes without a hop), else `executor`. Set with the
  // sink.
  net::any_io_executor flush_executor;
  // Where flush_soon posts flush_queued: flush_executor for a connection
  // read and written on its strand (WebSocket, TLS), where the flush task
  // that it starts then writes at once rather than by another post; else
  // `executor` (a plain TCP socket takes the bytes from any thread). Set
  // with the sink.
  net::any_io_executor flush_post_executor;
  mutable std::mutex sink_mutex;
  // The connection itself, closed when a write fails or the stream ends;
  // guarded by sink_mutex, empty once the connection ended.
  std::optional<transport::TevRpcTransport> link;
  // Set from the first message that post_message queues in a turn until the
  // flush that writes it (and all queued after it) starts.
  mutable std::atomic<bool> flush_due{false};

  // Calls and HTTP requests being served at once; past its bounds a new one
  // is answered Unavailable at once instead of being served.
  ServedLedger served;
  // Requests waiting for their turn, and whether a serving step is on its
  // way (at most one runs at a time: a caller's requests are served in order).
  WaitingRequests waiting;
  std::atomic<bool> serving{false};
  // Requests served since the answers were last made to leave (serving steps only).
  std::size_t served_unflushed = 0;
  // What a serving step queues on its own thread while it serves a batch
  // (its answers, and whatever else the requests it serves send), encoded,
  // handed to the sink at once when the batch has been served
  // (GatheredSends): one queueing for the batch rather than one per answer.
  // Used by the thread of the step under way only.
  mutable std::string gathered;
  // The batch a serving step takes out, its storage kept from step to step
  // (serving steps only).
  std::vector<TevRpcMessage> serving_batch;
  // Interface definitions a Bind or Unbind may list; read-only after run starts.
  std::size_t ifaces_per_bind = 16;

  // One timer ends the waits of the requests whose deadline has passed (no
  // timer per request): armed for the earliest deadline it has been told
  // of, it sweeps the pending table when it fires and arms itself again.
  mutable std::mutex deadline_mutex;
  std::optional<net::steady_timer> deadline_timer;  // guarded by deadline_mutex; made on first use
  // Written under deadline_mutex; read without it to let most requests skip the lock.
  std::atomic<std::chrono::steady_clock::time_point> deadline_armed{std::chrono::steady_clock::time_point::max()};

  mutable std::shared_mutex binds_mutex;
  std::vector<TevRpcBindContextPtr> bind_contexts;  // guarded by binds_mutex

  std::uint32_t get_tev_id() const { return tev_id.load(std::memory_order_acquire); }
  std::uint32_t get_router_id() const { return router_id.load(std::memory_order_acquire); }
  TevRpcPeerState get_state() const {
    std::shared_lock lock(ids_mutex);
    return state;
  }
  void set_state(TevRpcPeerState s) {
    std::unique_lock lock(ids_mutex);
    state = s;
  }
  bool is_connected() const { return connected.load(std::memory_order_acquire); }

  // The first interface whose wire id (by_local false) or local id equals `id`.
  TevRpcLocalIfacePtr find_iface(std::uint16_t id, bool by_local) const;
  // Removes the first matching bind context and returns it.
  TevRpcBindContextPtr remove_bind_context(bool is_server, std::uint32_t remote_id, std::uint16_t iface_wire_id);
  // Sends one message on the sink: queues it, then flushes.
  net::awaitable<TevRpcResult<void>> send_message(TevRpcMessage msg) const;
  // Queues one message and sets it on its way without waiting. Messages
  // queued in the same turn of the executor go out together: the first one
  // posts a flush (flush_queued) that runs once the turn is over and writes
  // everything queued by then, in order. Fails only when the message cannot
  // be queued; a write that fails later ends the connection, which releases
  // every waiting request.
  TevRpcResult<void> post_message(TevRpcMessage msg) const;
  // Posts a flush (flush_queued) unless one is due already.
  void flush_soon() const;
  // Writes what post_message queued, when a flush is due: at once when the
  // socket takes it, else by a flush task. The message loop calls it at the
  // end of each burst it has read, so that the answers of a burst leave in
  // one write before the loop waits.
  void flush_queued() const;
  // Hands a taken request its outcome: `reply` when `ec` is clear, else the
  // error (timed_out, connection_reset). A call's handler gets its result or
  // error (a NotBound answer drops the local binding first); it may run in
  // this thread when `may_run_inline`. Any thread.
  void finish(TevRpcAsyncReq& req, boost::system::error_code ec, TevRpcAsyncReply reply, bool may_run_inline);
  // The same for a call (req.done) answered with `code` and `result`.
  void finish_call(TevRpcAsyncReq& req, TevRpcErrorCode code, std::string_view result, bool may_run_inline);
  // Queues an encoded message (one or more, whole) and sets it on its way as
  // post_message does. Within a serving step's GatheredSends on this thread
  // it is gathered, and leaves with the step's other sends.
  TevRpcResult<void> post_encoded(std::string_view bytes) const;
  // True while this thread gathers the sends of a serving step of this peer.
  bool gathering() const;
  // Queues on the sink what this thread gathered (that much goes before
  // anything queued after); false, and logged, when the sink refused it.
  bool hand_over_gathered() const;
  // Makes sure the deadline sweep runs by `deadline` (any thread).
  void watch_deadline(std::chrono::steady_clock::time_point deadline);
  // Ends the waits of the requests whose deadline has passed (their reply
  // slot gets net::error::timed_out) and arms the timer for the next one.
  void sweep_deadlines();
  // Called once when the message stream has ended: later operations fail at
  // once, every waiting request is released and the connection is closed.
  void connection_ended();
};
using PeerSharedPtr = std::shared_ptr<PeerShared>;

// A serving place of a Call or an HTTP request (see PeerShared::served),
// taken by take() and given back by reset() or when it goes. Move-only.
class ServingPlace {
 public:
  ServingPlace() = default;
  // A place for a request of `bytes` from `caller`; empty when a bound is reached.
  static ServingPlace take(const PeerSharedPtr& shared, std::uint32_t caller, std::size_t bytes) {
    ServingPlace p;
    p.held_ = shared->served.take(caller, bytes);
    return p;
  }
  explicit operator bool() const { return held_.has_value(); }
  void reset() { held_.reset(); }

 private:
  std::optional<ServedLedger::Held> held_;
};

// While it lives, what this thread queues on `shared` (post_encoded) is
// gathered, and queued on the sink at once when it goes, then set on its way
// (flush_soon). A message queued otherwise on this thread meanwhile
// (post_message, send_message) first has what was gathered queued before it:
// what one thread sends keeps its order. Scopes nest; one per thread per peer.
class GatheredSends {
 public:
  explicit GatheredSends(const PeerShared& shared);
  ~GatheredSends();
  GatheredSends(const GatheredSends&) = delete;
  GatheredSends& operator=(const GatheredSends&) = delete;

 private:
  const PeerShared& shared_;
  const PeerShared* outer_;
};

// What processing one received message leaves: its outcome when it is done
// (its replies queued), or the task that finishes it.
using Processed = std::variant<TevRpcResult<void>, net::awaitable<TevRpcResult<void>>>;

// Matches a response with its waiting request and hands it over, at once.
TevRpcResult<void> process_response(PeerShared& shared, TevRpcMessage& msg);
// The Result part of it: hands `raw` (or the failure its header's flags
// carry) to the call waiting for it, if any.
void deliver_call_result(PeerShared& shared, const TevRpcHdr& hdr, const TevRpcResultMsg& fields, std::string_view raw);

// Serves a Call from `src`; see process_msg. Answered at once when the
// dispatch hands back its outcome, else by the returned task, which holds a
// serving place (counting the argument bytes) until the answer is queued.
// A dispatch task that finds no place is dropped before it starts, and the
// call is answered Unavailable at once.
Processed serve_call(const PeerSharedPtr& shared, std::uint32_t src, const TevRpcCallMsg& call, std::string args);

// Processing of one received message, done at once in arrival order as far as
// it goes without waiting: a response is delivered, bookkeeping is done and
// the replies that need no wait are queued. What has to wait (a call whose
// dispatch returned a task, an HTTP request) is left in the returned task,
// which takes what it needs of `msg` (that may be gone before the task runs).
// A served HTTP request holds `place` and gives it back as soon as its
// answer is queued.
Processed process_msg(const PeerSharedPtr& shared, TevRpcMessage& msg, ServingPlace place = {});

// The one answer that refuses a request with `code`: for a Call a Result
// without payload, for an HTTP request "503" with the failure flag, for a
// Bind or an Unbind a response carrying its first definition. Empty for
// other messages and for a Bind or Unbind without definitions.
std::optional<TevRpcMessage> refusal(const PeerShared& shared, const TevRpcMessage& msg, TevRpcErrorCode code);

// The error for an operation on a peer whose connection has ended.
TevRpcError connection_ended_error();

}  // namespace tevrpc::peer_detail
