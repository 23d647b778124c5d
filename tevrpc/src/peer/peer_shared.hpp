#pragma once
// Private state of a running peer: the pending-request table with the reply
// slot of each waiting request, and the connection context that the message
// loop and the handles share (the transport's sink included).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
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
#include <boost/system/error_code.hpp>

#include "base/log.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/peer.hpp"
#include "tevrpc/peer_types.hpp"
#include "tevrpc/transport/transport.hpp"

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
  std::optional<std::string> name;       // Identify, Resolve (forward)
  std::optional<std::uint32_t> node_id;  // Resolve (reverse)
  bool reverse = false;                  // Resolve
  std::uint32_t remote_id = 0;           // Bind, Unbind
  std::uint16_t iface_id = 0;            // Bind, Unbind, Call (wire id)
  std::uint16_t proc_id = 0;             // Call (wire id)
  bool is_server = false;                // Unbind
  // When the requester gives up waiting; the deadline sweep ends the wait.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  ReplySlot* slot = nullptr;  // the requester's; completed by whoever takes the entry
};

// The pending-request table. An entry leaves it when its response matches,
// when its requester gives up (time-out, failed send) or when the connection
// ends; after the end no entry can be added.
class PendingTable {
 public:
  // False when the connection has ended.
  bool add(TevRpcAsyncReq req);
  // Removes and returns the oldest entry satisfying `match`.
  template <class Pred>
  std::optional<TevRpcAsyncReq> take_first(Pred&& match) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (match(*it)) {
        TevRpcAsyncReq found = std::move(*it);
        entries_.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }
  // False when the entry is no longer there (taken by someone else).
  bool remove(std::uint64_t call_id);
  // Removes and returns the entries whose deadline is at or before `now`.
  std::vector<TevRpcAsyncReq> take_expired(std::chrono::steady_clock::time_point now);
  // The earliest deadline of the entries; max() when there is none.
  std::chrono::steady_clock::time_point earliest_deadline() const;
  // Marks the table closed and completes the slot of every entry with
  // net::error::connection_reset.
  void close_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_, oldest first. Responses mostly come in request order:
  // taking the oldest entry moves no other.
  std::deque<TevRpcAsyncReq> entries_;
  bool closed_ = false;                  // guarded by mutex_
};

struct PeerShared : std::enable_shared_from_this<PeerShared> {
  net::any_io_executor executor;
  Duration connect_timeout{};
  bool direct_connection = false;
  TevRpcUnbindCallback unbind_callback;  // read-only after run starts
  TevRpcHttpHandler http_handler;        // read-only after run starts
  // Ids are written by the register step before publication, read-only after.
  std::vector<TevRpcLocalIfacePtr> ifaces;
  PendingTable pending;

  mutable std::shared_mutex ids_mutex;
  std::uint32_t tev_id = 0;                         // guarded by ids_mutex
  std::uint32_t router_id = 0;                      // guarded by ids_mutex
  TevRpcPeerState state = TevRpcPeerState::INITIAL;  // guarded by ids_mutex
  bool connected = true;                             // guarded by ids_mutex

  mutable std::mutex sink_mutex;
  std::shared_ptr<transport::MessageSink> sink;  // guarded by sink_mutex; null once the connection ended
  // The connection itself, ended when a write fails; guarded by sink_mutex,
  // empty once the connection ended.
  std::optional<transport::TevRpcTransport> link;
  // Set from the first message that post_message queues in a turn until the
  // flush that writes it (and all queued after it) starts.
  mutable std::atomic<bool> flush_due{false};

  // Calls and HTTP requests being served at once; past max_serving a new one
  // is answered Unavailable at once instead of being served.
  std::size_t max_serving = 64;
  std::atomic<std::size_t> serving{0};

  // One timer ends the waits of the requests whose deadline has passed (no
  // timer per request): armed for the earliest deadline it has been told
  // of, it sweeps the pending table when it fires and arms itself again.
  mutable std::mutex deadline_mutex;
  std::optional<net::steady_timer> deadline_timer;  // guarded by deadline_mutex; made on first use
  std::chrono::steady_clock::time_point deadline_armed =
      std::chrono::steady_clock::time_point::max();  // guarded by deadline_mutex

  mutable std::shared_mutex binds_mutex;
  std::vector<TevRpcBindContextPtr> bind_contexts;  // guarded by binds_mutex

  std::uint32_t get_tev_id() const {
    std::shared_lock lock(ids_mutex);
    return tev_id;
  }
  std::uint32_t get_router_id() const {
    std::shared_lock lock(ids_mutex);
    return router_id;
  }
  TevRpcPeerState get_state() const {
    std::shared_lock lock(ids_mutex);
    return state;
  }
  void set_state(TevRpcPeerState s) {
    std::unique_lock lock(ids_mutex);
    state = s;
  }
  bool is_connected() const {
    std::shared_lock lock(ids_mutex);
    return connected;
  }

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
  // Writes what post_message queued, when a flush is due: at once when the
  // socket takes it, else by a flush task. The message loop calls it at the
  // end of each burst it has read, so that the answers of a burst leave in
  // one write before the loop waits.
  void flush_queued() const;
  // Makes sure the deadline sweep runs by `deadline` (any thread).
  void watch_deadline(std::chrono::steady_clock::time_point deadline);
  // Ends the waits of the requests whose deadline has passed (their reply
  // slot gets net::error::timed_out) and arms the timer for the next one.
  void sweep_deadlines();
  // Called once when the message stream has ended: later operations fail at
  // once, every waiting request is released and the sink is dropped (the
  // connection closes when the stream is gone too).
  void connection_ended();
};
using PeerSharedPtr = std::shared_ptr<PeerShared>;

// A serving place of a Call or an HTTP request (see PeerShared::serving),
// taken when made and given back by reset() or when it goes. Move-only.
class ServingPlace {
 public:
  ServingPlace() = default;
  explicit ServingPlace(PeerSharedPtr shared) : shared_(std::move(shared)) { shared_->serving.fetch_add(1); }
  ServingPlace(ServingPlace&&) noexcept = default;
  ServingPlace& operator=(ServingPlace&& other) noexcept {
    if (this != &other) {
      reset();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~ServingPlace() { reset(); }
  void reset() {
    if (auto s = std::exchange(shared_, nullptr)) s->serving.fetch_sub(1);
  }

 private:
  PeerSharedPtr shared_;  // null once given back (a moved-from place holds none)
};

// Matches a response with its waiting request and hands it over, at once.
TevRpcResult<void> process_response(PeerShared& shared, TevRpcMessage& msg);

// Bookkeeping of one received message, done at once in arrival order; the
// returned task queues the replies (a response is handled by
// process_response before the task is returned). The task takes what it
// needs of `msg`, which may be gone before the task runs. A served Call or
// HTTP request gives its `place` back as soon as its answer is queued.
net::awaitable<TevRpcResult<void>> process_msg(const PeerSharedPtr& shared, TevRpcMessage& msg,
                                               ServingPlace place = {});

// The answer to a Call or an HTTP request that finds every serving place
// taken: Result 0xC021 (Unavailable) without payload, or Http "503" with the
// failure flag. Empty for other messages.
std::optional<TevRpcMessage> busy_answer(const PeerShared& shared, const TevRpcMessage& msg);

// The error for an operation on a peer whose connection has ended.
TevRpcError connection_ended_error();

}  // namespace tevrpc::peer_detail
