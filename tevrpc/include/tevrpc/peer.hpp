#pragma once
// The client side of the RPC protocol: one TevRpcPeer is one connection to a
// router. The host creates it with a handle, registers the interfaces that it
// serves (with a TevRpcDispatch) or calls (without), installs its handlers and
// spawns the task that run() returns. run connects, performs the Handshake and
// Register steps (each bounded by the connect time-out), publishes the
// connection context to the handles and starts the message loop, which serves
// the peer's interfaces and delivers responses to the handle's requests.
//
// Threading: the peer object is used by one thread until run consumes it. The
// handle is cheap to copy and every operation may be started from any thread;
// each returns a coroutine to be awaited on an executor of the same io_context
// or any other. The connection context is shared; its members are each guarded
// by their own lock, never held across a suspension.
//
// Errors: every operation fails with a TevRpcError. Operations on a peer that
// has not finished its register step fail with Internal; operations on a peer
// whose connection has ended fail at once with Transport(ConnectionReset).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "base/source.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/peer_call.hpp"
#include "tevrpc/peer_types.hpp"
#include "tevrpc/transport/transport.hpp"

namespace tevrpc {

namespace peer_detail {
struct PeerShared;
}  // namespace peer_detail

using Duration = std::chrono::steady_clock::duration;

// The connection context of a running peer, as the handles see it. Copies
// share the live members (the handle hands out shared pointers to one object).
class TevRpcPeerCtx {
 public:
  explicit TevRpcPeerCtx(std::shared_ptr<peer_detail::PeerShared> shared) : shared_(std::move(shared)) {}

  std::uint32_t tev_id() const;
  std::uint32_t router_id() const;
  TevRpcPeerState state() const;
  // False once the connection to the router has ended.
  bool connected() const;
  std::vector<TevRpcLocalIfacePtr> ifaces() const;
  std::vector<TevRpcBindContextPtr> bind_contexts() const;
  // Number of requests waiting for their responses.
  std::size_t pending_requests() const;

  const std::shared_ptr<peer_detail::PeerShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<peer_detail::PeerShared> shared_;
};
using TevRpcPeerCtxPtr = std::shared_ptr<const TevRpcPeerCtx>;

// The slot in which run publishes the context once the register step has
// succeeded; shared by the peer and every handle. Never emptied once filled; a
// peer made again for the same handle (TevRpcPeer::create_again) publishes
// its context in place of the one whose connection ended. A context replaced
// so is freed once the last holder of a copy lets go of it.
class TevRpcPeerSlot {
 public:
  TevRpcPeerCtxPtr get() const { return ctx_.load(std::memory_order_acquire); }
  void publish(TevRpcPeerCtxPtr ctx) { ctx_.store(std::move(ctx), std::memory_order_release); }

 private:
  std::atomic<TevRpcPeerCtxPtr> ctx_;
};

// What a peer serves at once: Calls whose dispatch hands back a task (a call
// answered at once by its dispatch takes no place) and HTTP requests, at
// most `calls`, with at most `bytes` of arguments. A call counts its
// argument bytes until its answer is queued; an HTTP request counts no
// bytes (its handler bounds what it reads). Both are shared out by the
// callers' sources (TevRpcPeer::set_caller_sources), each caller a member
// of its source (base::Shares): while there is room any caller takes what
// it needs; past a bound, a request from a source under its fair share
// takes the place of one of the source holding the most, and within a
// source at its share, of its caller holding the most while that one holds
// more. A request under way is never stopped: the one whose place was taken
// stops counting and ends on its own (while such requests run, at most twice
// `calls` and twice `bytes` are served at once). Any other new one is answered at once
// with Unavailable (Result flags 0xC021, or an Http "503" answer with the
// failure flag). A caller is the tev id the router gives as the message's
// source.
//
// Before that, the requests that callers send (Call, Http, Bind, Unbind,
// Terminate) wait for their turn: each caller has a queue, and the callers'
// sources are served in turn (TevRpcPeer::set_caller_sources; without it
// every caller is a source of its own), then the callers of one source, one
// request each, so that one caller's backlog never stands in front of
// another caller's request for more than one request. A Bind or Unbind
// counts one turn per interface it lists (each is answered on its own). The
// peer reads ahead at most `waiting` turns' worth of requests
// (`waiting_bytes` of memory, as decoded; a request is always read when none
// waits); beyond, it reads the connection on once one was served, and what
// comes next waits there. (A router holds what one peer sent toward it in
// bounds of its own.)
//
// A Bind or Unbind listing more than `ifaces_per_bind` interface definitions
// is refused with one failure answer (Size) carrying its first definition.
struct TevRpcServedLimits {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t calls = 64;     // from all callers together
  std::size_t bytes = kNone;  // from all callers together
  std::size_t waiting = 64;  // turns of requests read and waiting for their turn, from all callers together
  std::size_t waiting_bytes = 16u << 20;
  std::size_t ifaces_per_bind = 16;
};

// The cloneable handle of a peer. Every copy shares the published context.
class TevRpcPeerHandle {
 public:
  static constexpr Duration kCallTimeout = std::chrono::seconds(10);

  // The published context, or null before the register step has succeeded.
  TevRpcPeerCtxPtr get_ctx() const { return slot_->get(); }

  // Records `name` as this peer's identity in the router.
  boost::asio::awaitable<base::Result<void, TevRpcError>> identify_async(std::string name, TevRpcIdentityType typ,
                                                                          Duration timeout) const;
  // The tev id of the peer that holds the identity `name`.
  boost::asio::awaitable<base::Result<std::uint32_t, TevRpcError>> resolve_async(std::string name,
                                                                                  Duration timeout) const;
  // The identity name held by the peer `tev_id`.
  boost::asio::awaitable<base::Result<std::string, TevRpcError>> resolve_reverse_async(std::uint32_t tev_id,
                                                                                        Duration timeout) const;
  // Binds the interface registered under `iface_local_id` on the peer
  // `remote_id`; an existing binding with that peer (either side) is reused.
  boost::asio::awaitable<base::Result<TevRpcBindContextPtr, TevRpcError>> bind_async(std::uint32_t remote_id,
                                                                                      std::uint16_t iface_local_id,
                                                                                      Duration timeout) const;
  // Calls procedure `proc_local_id` of the bound interface with MessagePack
  // arguments (an array) and yields the MessagePack result. A NotBound answer
  // drops the local binding and fails with TevRpcFailure(NotBound).
  //
  // An Asio asynchronous operation with the signature void(TevRpcCallOutcome):
  // by default it returns an awaitable (co_await handle.call_async(...)); any
  // other completion token works too, and a plain callback costs neither a
  // coroutine nor a task per call (see CallCompletion for where it runs). The
  // call starts when the operation is initiated (for an awaitable: when it is
  // awaited).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto call_async(const TevRpcBindContextPtr& bind, std::uint16_t proc_local_id, std::string msgpack_args,
                  Duration timeout = kCallTimeout, Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(TevRpcCallOutcome)>(StartCall{}, token, slot_, bind, proc_local_id,
                                                                       std::move(msgpack_args), timeout);
  }
  // Sends a raw HTTP/1.1 request to peer `dst_id`; a failure code of the answer
  // is handed back in the reply, not as an error.
  boost::asio::awaitable<base::Result<TevRpcAsyncHttpRsp, TevRpcError>> call_http_async(std::uint32_t dst_id,
                                                                                         std::string request,
                                                                                         Duration timeout) const;
  // Sends Terminate to the router (bounded by the connect time-out); a failed
  // send is ignored. Before the register step nothing is sent. Only the first
  // call does anything; later calls fail with Internal.
  boost::asio::awaitable<base::Result<void, TevRpcError>> exit() const;

 private:
  friend class TevRpcPeer;
  struct Monitor {
    std::mutex mutex;
    bool present = true;  // guarded by mutex
  };
  TevRpcPeerHandle(std::shared_ptr<TevRpcPeerSlot> slot, std::shared_ptr<Monitor> monitor)
      : slot_(std::move(slot)), monitor_(std::move(monitor)) {}
  bool take_monitor() const;

  // call_async's initiation. It takes its arguments by reference (a callback
  // initiates at once, from the caller's own values; a deferred token keeps
  // copies until it initiates), without a reference count touched per call.
  // start_call uses them only until the call is registered: from then on its
  // completion may run (and the awaiting frame, with what it kept, go) on
  // another thread before the initiation returns.
  struct StartCall {
    template <class Handler>
    void operator()(Handler&& handler, const std::shared_ptr<TevRpcPeerSlot>& slot, const TevRpcBindContextPtr& bind,
                    std::uint16_t proc_local_id, const std::string& msgpack_args, Duration timeout) const {
      start_call(*slot, bind, proc_local_id, msgpack_args, timeout, CallCompletion(std::forward<Handler>(handler)));
    }
  };
  static void start_call(const TevRpcPeerSlot& slot, const TevRpcBindContextPtr& bind, std::uint16_t proc_local_id,
                         std::string_view msgpack_args, Duration timeout, CallCompletion&& done);

  std::shared_ptr<TevRpcPeerSlot> slot_;
  std::shared_ptr<Monitor> monitor_;
};

class TevRpcPeer {
 public:
  static constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(30);

  // Checks nothing and connects nothing.
  static std::pair<TevRpcPeer, TevRpcPeerHandle> create(std::string router_url,
                                                        std::optional<Duration> connect_timeout,
                                                        bool direct_connection);
  // A new peer for the handle of a peer whose connection has ended (a host
  // that joins its router again): once run, the handle and its copies work
  // on the new connection. Interfaces, handlers and bounds are set again.
  static TevRpcPeer create_again(const TevRpcPeerHandle& handle, std::string router_url,
                                 std::optional<Duration> connect_timeout, bool direct_connection);

  TevRpcPeer(TevRpcPeer&&) = default;
  TevRpcPeer& operator=(TevRpcPeer&&) = default;

  // Appends an interface; returns its local id (0, 1, 2 ... in call order).
  std::uint16_t register_iface(const TevRpcIfaceDesc& desc, TevRpcDispatchPtr dispatch = nullptr);
  void set_http_handler(TevRpcHttpHandler handler) { http_handler_ = std::move(handler); }
  void set_unbind_callback(TevRpcUnbindCallback callback) { unbind_callback_ = std::move(callback); }
  // Calls and HTTP requests served at once from all callers (64 unless set);
  // past it a new one is answered at once with Unavailable (Result flags
  // 0xC021, or an Http "503" answer with the failure flag), so that one
  // client cannot make the peer hold an unbounded number of requests.
  void set_max_served(std::size_t n) { served_limits_.calls = n == 0 ? 1 : n; }
  // All the bounds of what is served at once (TevRpcServedLimits); a zero
  // bound counts as 1.
  void set_served_limits(const TevRpcServedLimits& limits);
  // Called once when the connection of the running peer has ended, after
  // every waiting request was released, on the thread that saw it end; it
  // must not block.
  void set_end_callback(std::function<void()> callback) { end_callback_ = std::move(callback); }
  // Where each caller (a tev id) comes from: the requests waiting for their
  // turn are served in turns by source (TevRpcServedLimits). Called from the
  // message loop for each request, on any thread; it must not block.
  void set_caller_sources(std::function<base::Source(std::uint32_t caller)> source_of) {
    caller_sources_ = std::move(source_of);
  }

  // Consumes the peer. Parses the router address, prepares the connection and
  // arms the connection deadline now; the returned task connects, performs the
  // Handshake and Register steps, publishes the context and spawns the
  // message loop on `executor`, then completes. The dispatches, handlers and
  // callbacks that the loop runs run on `executor`: when it is an
  // io_context's, on a thread of that io_context (the loop may then run on
  // the strand of a connection read there, such as a WebSocket).
  boost::asio::awaitable<base::Result<void, TevRpcError>> run(boost::asio::any_io_executor executor) &&;
  // Same over a connection made by the caller (an in-process connection to
  // the host's own router); the router address given to create() is unused.
  boost::asio::awaitable<base::Result<void, TevRpcError>> run_over(transport::TevRpcTransport connection,
                                                                   boost::asio::any_io_executor executor) &&;

 private:
  TevRpcPeer() = default;
  // The running state, made of what was set on this peer (which it empties).
  std::shared_ptr<peer_detail::PeerShared> take_shared(boost::asio::any_io_executor executor);

  std::string router_url_;
  Duration connect_timeout_ = kDefaultConnectTimeout;
  bool direct_connection_ = false;
  TevRpcServedLimits served_limits_;
  std::vector<TevRpcLocalIfacePtr> ifaces_;
  TevRpcHttpHandler http_handler_;
  TevRpcUnbindCallback unbind_callback_;
  std::function<void()> end_callback_;
  std::function<base::Source(std::uint32_t)> caller_sources_;
  std::shared_ptr<TevRpcPeerSlot> slot_;
};

}  // namespace tevrpc
