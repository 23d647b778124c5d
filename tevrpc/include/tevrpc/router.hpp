#pragma once
// TevRpcRouter: the router of the tevrpc network. It accepts peers on one
// listener, checks each connection's first Handshake, gives every peer a tev
// id unique across the routers that share its cache, answers Register,
// Identify, Resolve, Verify and Terminate itself, forwards Bind, Unbind, Call,
// Result and Http to their destination (a local peer, or another router
// through the multi-router peer), and cleans up after a peer that leaves.
//
// Life: create() -> setters -> spawn() (consumes the router) -> running until
// the executor's runtime shuts down. stop() only completes the stop future.
// The router's tasks run on the executor given to spawn(); cache calls run on
// the host's cache pool (RouterOptions::cache_pool), without which spawn()
// refuses to start. The host ends them in this order: stop the runtime (and
// the connection executors) and join its threads, stop and join the cache
// pool, destroy the pending work of both, then destroy them. A cache call
// holds a peer's record, whose connection belongs to the runtime: the pool
// must not run while the runtime is destroyed. Log target: tevrpc::async_router.
//
// The bounds on a call's path, in the order a request (Call, Http, Bind,
// Unbind) meets them: the first it is past decides what its caller sees, and
// no later one sees it. "By source": shared out by an IPv4 address or an IPv6
// /64 (base::Source), charged by what the source used; past such a bound the
// source over its fair share gives way, never one under it. The host's own
// connections (in process) meet none of the shares.
//
//   where                 bound                                              past it, the caller
//   1 RPC listener        the places the program's listeners share, by       its new connection is closed at once (its
//                         source (connection_places: the open files the      source holds its share or more, counted
//                         rest of the process does not need, one pool for    over both listeners), or takes the place
//                         both listeners; 854 at a limit of 1,024, 3,926     of one of the source holding the most (of
//                         at 4,096, 65,366 at 65,536 on premises with 4      this listener's, first one not yet
//                         lanes); each listener keeps a floor of an eighth,  admitted, then the one admitted last),
//                         16 to 64 (TevRpcListenerBuilder::places)           which is closed; under its floor, of a
//                                                                            REST connection; at it, none of its own
//                                                                            gives way for a REST one
//   2 on the way in       1,024 connections from the accept to their         its new connection is closed at once (its
//                         admission, at most half the places, by source      source holds its share or more), or takes
//                         (kMaxPendingConnections)                           the slot of the one of the source holding
//                                                                            the most that progressed least, which is
//                                                                            closed
//   3 TLS, WebSocket      5 s each (Timeouts::tls_handshake, ws_handshake)   its connection is closed
//   4 admission           the first message (Handshake) within 10 s          its connection is closed
//                         (RouterOptions::handshake_timeout), of 64 bytes
//                         at most
//   5 one message         16 MiB, as its header announces (kMaxMessageSize)  Proto error: its connection is closed
//   6 arriving messages   128 MiB from all peers (max_inbound_bytes): each   the source holding the most gives way: its
//                         holds what arrived of it, by source; 10 s          connection whose message progressed least
//                         without a byte while awaited                       recently is closed; a message stalled
//                         (message_stall_timeout)                            that long: its connection is closed
//   7 a Bind              4,096 bind contexts per client, 256 with one       Unavailable answer (from the router); the
//                         server (max_binds_per_client, max_binds_per_pair), Bind goes no further
//                         its unanswered Binds counted (the last 256,
//                         max_pending_binds) but those to servers gone
//   8 destination         a peer connected here (an id of another router's   Unreachable answer (from the router)
//                         range goes on through NATS, 11)
//   then by destination:
//   9 a peer of this      the receiver's queue: 64 MiB (kMaxPendingBytes)    the message is dropped: no answer, the
//     router                                                                 call times out (the peer library's 10 s)
//                         all queues: 128 MiB (max_queued_bytes), what a     the source charged the most gives way:
//                         peer sends charged to its sender                   its connection written least recently
//                                                                            is closed
//  10 the server's peer   its queue in the router: 16 MiB by source          for a source at its share of the full
//     (in process)        (max_host_waiting_bytes), served in turns          queue, its connection holding the most is
//                                                                            closed when it holds more than the asking
//                                                                            one would, else Unavailable answer (from
//                                                                            the router); for one under it, the source
//                                                                            holding the most gives way: its connection
//                                                                            served least recently is closed
//                         the peer reads ahead 64 turns, 16 MiB              the rest waits in the router's queue
//                         (TevRpcServedLimits::waiting, waiting_bytes)
//                         a Bind or Unbind listing more than 16 interfaces   Size answer (from the peer), for the whole
//                         (TevRpcServedLimits::ifaces_per_bind)              request
//                         served at once: 4,096 calls, 64 MiB, by source,    Unavailable answer (from the peer) for a
//                         then caller (TevServer::kMaxServed...)             source at its share, a caller within it
//  11 a peer of another   the queue toward NATS: 36 MiB, 16,384 messages,    Unreachable answer (from the router): the
//     router              by sender in turns of 64 KiB; 2 s to leave         sender holding the most gives way at its
//                         (kiv_server::router::RouterInterceptor)            newest message, or is refused; or the
//                                                                            message did not leave within 2 s
//                         the other router: 36 MiB, 16,384 messages by       the newest message of the peer holding the
//                         destination peer; while a quarter of that waits,   most is dropped, or the message dropped
//                         none for a peer with 4 MiB unwritten               unread: no answer, the call times out
//                         (kRemoteBackedUp)
//  12 the write           30 s in which the receiver takes nothing of a      the receiver's connection is closed (a
//                         write (Timeouts::write)                            caller that stops reading its answers is
//                                                                            closed alike)
//
// So a request to the server's peer meets the router's Unavailable (7, 10)
// before anything of the peer: the peer's Size or Unavailable comes only for
// a request the router let through. A connection that a bound closes ends
// every call of its peer.
//
// Every hold a peer can take at the router and at the server's peer, each
// through the one accounting (base::Shares for what is held, base::FairQueue
// for what waits): what it is, its capacity, what is charged and to whom (a
// source: an IPv4 address, an IPv6 /64), how long it may go without
// progress, and who gives way when it is full. "Max-min": a source under its
// fair share (the capacity divided among the sources that hold some now)
// never gives way for another's sake; past the capacity the source holding
// the most gives way, within it the holder named.
//
//   hold                capacity              charged                time without          when full, gives way
//                                                                    progress
//   connection place    the listeners'        1 per connection, to   handshakes 5 s + 5    max-min over both listeners:
//   (RPC listener)      places: the open      its source             s, first message 10   the source holding the most,
//                       files the rest of                            s; admitted: none     at its connection not yet
//                       the process does not                         (keep-alive pings)    admitted, then the one
//                       need, one pool with                                                admitted last (a REST one:
//                       the REST listener's                                                as that listener picks); a
//                       connections (854 at                                                new one of a source at its
//                       L = 1,024, 3,926 at                                                share is closed, unless the
//                       4,096, 65,366 at                                                   listener is under its floor
//                       65,536 on premises                                                 (a REST connection gives
//                       with 4 lanes); a                                                   way); at its floor none
//                       floor of an eighth,                                                gives way for a REST one
//                       16 to 64, each
//   handshake slot      1,024, at most half   1 per connection from  as above              max-min: the source holding
//                       the places            its accept to its                            the most, at its connection
//                                             admission, to its                            that progressed least
//                                             source                                       (handshakes ended, or
//                                                                                          accepted, longest ago),
//                                                                                          within its handshakes or
//                                                                                          not; a new one of a source
//                                                                                          at its share is closed
//   inbound bytes       128 MiB               what arrived of each   10 s without a byte   max-min: the source holding
//                       (max_inbound_bytes)   unfinished message,    while the router      the most, at its connection
//                                             whatever its size,     waits for more: its   whose message progressed
//                                             and the room its next  connection is closed  least recently; while
//                                             read is offered (as                          the bytes of those that gave
//                                             much again at most),                         way are still held, the
//                                             to its sender's source                       others wait to read (their
//                                                                                          10 s counting)
//   a connection        1 turn per lane (a    a turn: up to 16 of    none: given back      nobody is refused: each
//   lane's turn         thread each,          a connection's         before the            source waits a turn of each
//   (handling           RouterOptions::       messages, waiting in   connection waits on   other
//   messages)           connection_           turns by the peer's    anything
//                       executors)            source, then peer
//   bytes waiting for   128 MiB               what a peer sends      30 s without a byte   max-min: the source charged
//   a receiver          (max_queued_bytes);   (request or response)  taken by the          the most, at its connection
//                       64 MiB per receiver   to its source; the     receiver              written least recently; past
//                       (kMaxPendingBytes)    router's own answers   (Timeouts::write)     64 MiB for one receiver the
//                                             to their receiver's                          message is dropped
//   the host's queue    16 MiB of memory      a message's memory to  none; dropped when    for a source at its share of
//   (messages for the                         its sender's source;   its sender leaves     the full queue, its
//   server's peer)                            served in turns by                           connection holding the most
//                                             source, then sender                          when it holds more than the
//                                                                                          asking one would, else the
//                                                                                          message is answered
//                                                                                          Unavailable; for one under
//                                                                                          it, the source holding the
//                                                                                          most, at its connection
//                                                                                          served least recently
//   the server's        64 turns, 16 MiB      turns by the caller's  none                  the rest waits in the host's
//   peer's read-ahead   (TevRpcServedLimits)  source, then caller                          queue
//   the server's        4,096 calls, 64 MiB   1 per call and its     the call's own time   max-min: a call of the
//   peer's call places  (TevServer)           argument bytes, to     limit                 source holding the most
//                                             its caller's source,                         stops counting (it runs on),
//                                             the caller its member                        within a source at its share
//                                                                                          of its caller holding the
//                                                                                          most; else the new call is
//                                                                                          answered Unavailable
//   the server's        the blocking pool (8  a job per attempt of   GetId: 5 s, its wait  nobody: each source waits a
//   peer's database     threads): 6 jobs at   GetId, per database    for a turn included;  turn of each other; past 5 s
//   work                once (TevServer)      step of a session      the database's and    with no answer GetId answers
//                                             procedure, per ICE     the ICE provider's    Unavailable ("failed" only
//                                             provider exchange,     own time-outs         when the database failed)
//                                             waiting in turns by
//                                             the caller's source,
//                                             then caller
//   the server's        1 job at a time on    a peer that left (its  the database's own     nobody: each source waits a
//   peer's departures   the blocking pool,    id, until its record   time-outs              turn of each other; none is
//                       beside the 6          goes offline), to the                         dropped
//                                             source it connected
//                                             from, in turns by
//                                             source, then in the
//                                             order they left
//   the router's cache  the cache pool (4     a job per request,     the cache's own       nobody is refused: each
//   work                threads): a peer's    waiting in turns by    time-outs             source waits a turn of each
//                       set-up work 3 at      the peer's source,                           other
//                       once, its lookups 3,  then peer; a removal
//                       removals 1            keeps its turn
//                                             through its steps
//   bind bookkeeping    4,096 of its Binds    1 per Bind or Unbind   the cache's own time-  max-min: the source holding
//   of the server's     and Unbinds waiting   of the server's peer,  outs; dropped when     the most, at its peer
//   peer                for theirs (BindBook) to the source of the   that peer leaves       holding the most: that peer
//                                             peer it goes to; done                         is closed
//                                             in its turn in the
//                                             lookups, then sent
//   bind contexts       4,096 per client,     1 per context or       none (they end with   a Bind past them is answered
//                       256 with one server   unanswered Bind, to    either party)         Unavailable
//                       (max_binds_...)       its client
//   registry names      1,024 names; once     1 per new name, to     none (names stay)     a new name is refused
//                       1/16 or less is free, its source (in Redis,
//                       a source's fair share cluster-wide)
//   new identities      1,000 at once per     1 per new identity,    refills: 1 per 10 s   GetId answers Unavailable
//   (GetId)             source, 4 per caller  to its source and      per source, 10 a
//                       an hour, 1,000 in     caller                 second in all
//                       all
//   console log lines   1 MiB of lines        nobody: the lines of   none: nothing waits   the oldest lines are dropped
//   (the program's)     waiting for the       all, written by a      for them              and counted; no caller
//                       console               thread of their own                          waits or is refused

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/open_files.hpp"
#include "redis_cache/redis_cache.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/transport/interceptor.hpp"
#include "tevrpc/transport/transport.hpp"
#include "tevrpc/transport/tls_options.hpp"

namespace tevrpc {

struct TevRpcRouterShared;
class LivenessKeeper;
using transport::MessageInterceptor;
using transport::TlsOptions;

// Request bytes -> (HTTP answer bytes, identity name to give the peer). It
// may block: the router calls it on RouterOptions::cache_pool, several at once.
using HttpHandshakeCallback =
    std::function<std::pair<std::string, std::optional<std::string>>(std::string_view request)>;
using PeerAddedCallback = std::function<void(TevId)>;
// Called with the peer's identity, when it had one, and the remote IP address
// it connected from (empty in-process).
using PeerRemovedCallback = std::function<void(
    TevId, std::optional<std::pair<std::string, TevRpcIdentityType>> identity, const std::string& source_address)>;

struct RouterOptions {
  // How long a new connection has to send its Handshake.
  std::chrono::milliseconds handshake_timeout{10000};
  // The host's pool for the blocking cache calls and the HTTP handshake
  // callback (one call of it at a time, while the other cache calls run beside
  // it); required by spawn(). The
  // host stops and joins it before it destroys the runtime (see above), so
  // that no cache call runs or completes into a runtime that is gone.
  std::shared_ptr<boost::asio::thread_pool> cache_pool;
  // The host's pool on which a peer's messages of at least codec_at_least
  // bytes are decoded and the router's answers of that size encoded, so that
  // one peer's large messages hold up no other peer served by the same
  // thread; each connection's messages keep their order. Stopped and joined
  // by the host as cache_pool is. None: on the connection's thread.
  std::shared_ptr<boost::asio::thread_pool> codec_pool;
  std::size_t codec_at_least = 64 * 1024;
  // Random draws per admission before it gives up on finding a free tev id.
  int max_id_draws = 64;
  // Messages from other routers waiting for delivery; beyond it they are dropped.
  std::size_t remote_inbox_limit = 65536;
  // Memory held by the messages from other routers waiting for delivery
  // (memory_size of tevrpc/message_memory.hpp: decoded, an interface list
  // takes far more than its wire size); beyond it they are dropped.
  std::size_t remote_inbox_bytes = 64u << 20;
  // Pause of the accept loop after an accept error.
  std::chrono::milliseconds accept_error_pause{100};
  // Identity names given only to connections made through an
  // InProcessConnector (Identify, or a name from the HTTP handshake callback);
  // every other peer is refused them (0xC021) at all times. "kiv" covers the
  // server peer's name of this router.
  std::vector<std::string> reserved_names;
  // Bounds of the interface registry. One Register: interfaces per message,
  // procedures per interface (beyond them a definition is answered failed and
  // nothing of it is stored). The registry: interface names in all, procedure
  // names per interface, procedure names in all known to this router.
  std::size_t max_register_ifaces = 64;
  std::size_t max_register_procs = 256;
  std::size_t max_registry_ifaces = 1024;
  std::size_t max_registry_procs_per_iface = 1024;
  std::size_t max_registry_procs = 16384;
  // The peers of one source address together (one peer connected in-process
  // alone; the host's own connections not at all) may add new interface or
  // procedure names freely while the registry has more than
  // 1/registry_share of its room free; once it is near full, only while the
  // names they added are fewer than their fair share (the registry's room
  // divided among the sources that added names and one more to come), so
  // that one source never takes the last room of the others (a new name past it is refused, and
  // the names it has keep their ids).
  std::size_t registry_share = 16;
  // Cache calls made in one go for one message; longer work is cut into
  // slices that queue behind the other connections' work.
  std::size_t cache_slice = 32;
  // Bytes queued for all peers together and not yet written, each message
  // charged to the source of the connection that sent it, a request and a
  // response alike; the router's own answer to its receiver.
  // Past it the source charged the most gives way: of its connections, the
  // one whose charged bytes were written least recently is closed. The
  // host's own connections are never charged.
  std::size_t max_queued_bytes = 128u << 20;
  // Memory (tevrpc/message_memory.hpp) of what peers sent the host's own
  // connections and waits to be handed to them, served in turns by source.
  // A message of a source that holds its share of it while it is full is
  // refused: a request is answered failed (Unavailable) by the router. For
  // a source under its share, the source holding the most gives way: its
  // connection whose messages were served least recently is closed.
  std::size_t max_host_waiting_bytes = 16u << 20;
  // Bytes that the messages still arriving from all peers together may hold:
  // what arrived of each message, whatever its size (never the size its
  // header only announces), and the room its next read is offered (as much
  // again as arrived at most, or a read chunk), held before that read starts,
  // charged to the source of its connection (an
  // IPv4 address, an IPv6 /64); the host's own connections are not counted.
  // Past it the source holding the most gives way: of its connections, the
  // one whose message progressed least recently is closed
  // (MessageStream::share_inbound_budget). While connections closed for it
  // still hold what arrived of theirs past it, the others read nothing more
  // until that is let go: it bounds what memory holds. At least one message
  // of the largest size.
  std::size_t max_inbound_bytes = 128u << 20;
  // How long a message still arriving may go without a byte while the
  // router waits for more of it: past it, its connection is closed and what
  // arrived of it given back (looked at every second). A reader that is busy
  // with the messages before it does not count as the message's wait.
  std::chrono::milliseconds message_stall_timeout{10000};
  // Bind requests forwarded for one peer and not yet answered that the router
  // remembers; a Bind response creates a context only for one of them.
  std::size_t max_pending_binds = 256;
  // Bind contexts that one peer may hold as the client, with the Bind
  // requests it has still unanswered: in all (but for the host's own
  // connections, whose server peer binds every peer it reaches) and with one
  // server. A Bind request beyond either is answered failed (Unavailable) by
  // the router and goes no further. Far above what a real client binds: a
  // handful of interfaces of each peer it works with. What a peer serves is
  // not counted.
  std::size_t max_binds_per_client = 4096;
  std::size_t max_binds_per_pair = 256;
  // On a Redis cache shared with other routers: how long this router counts
  // as alive after its last refresh, and how often it refreshes (on a thread
  // and a Redis connection of its own, which no cache work of the router
  // holds up). The names of a router's peers stay protected and resolvable
  // only while it is alive, so a crashed router's names are free again within
  // liveness_ttl. The router holds its id under this lease: past four fifths
  // of liveness_ttl from the last refresh that Redis confirmed, it closes its
  // peers and serves none until a refresh succeeds again, before any other
  // router may take it for dead (router/liveness.hpp).
  std::chrono::milliseconds liveness_ttl{15000};
  std::chrono::milliseconds liveness_refresh{5000};
  // The token of this router's start: the value of its liveness key, by
  // which it knows its lease on its id from another's (the host reserves
  // the id with it, reserve_router_id). Empty: the router draws one.
  std::string liveness_token;
  // The cache set in which the host reserves the router ids of its cluster
  // (reserve_router_id), or empty. When given, on a Redis cache: each
  // refresh also looks for routers of the set whose liveness lapsed, and one
  // live router gives back what such a router's peers held (names, tev ids,
  // bind contexts, telling their partners) and its id in the set, as its
  // orderly stop would have. Whether given or not, a router that finds its
  // own liveness value gone while it held its lease (the cache lost its
  // data) writes again what it holds: its id in the set, its peers' tev ids,
  // names and bind contexts, and the interface registry.
  std::string router_id_set;
  // Where accepted connections run, taken in turn; empty: on the executor
  // given to spawn(). Given single-threaded io_contexts (one thread each), a
  // message is read, routed and written to a peer's socket without a
  // hand-over between threads. The host runs them beside the spawn()
  // executor's runtime and shuts them down together with it.
  std::vector<boost::asio::any_io_executor> connection_executors;
  // The pool of connection places the listener takes from, shared with the
  // program's other listener, and the listener's part of it; none: places
  // of its own, all the process's open-file limit leaves the listeners
  // (base::OpenFileShares).
  std::optional<base::ListenerPlaces> connection_places;
};

// The answer that fails request `m` with `code`, as the router gives it: a
// Result for a Call, else `m` itself, back to its source, with the response
// and failure flags added.
TevRpcMessage failure_answer(const TevRpcMessage& m, TevRpcErrorCode code);

// The router's inbox of messages from other routers. Copies share one queue.
// deliver_remote_msg may be called from any thread, before and after spawn.
class RemoteMsgInbox {
 public:
  struct State;
  explicit RemoteMsgInbox(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// One-shot stop channel without a value.
class RouterStopFuture;
class RouterStopSender {
 public:
  struct State;
  explicit RouterStopSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct RouterStopSender::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;            // guarded by mutex
  bool receiver_alive = true;   // guarded by mutex
};

class RouterStopFuture {
 public:
  explicit RouterStopFuture(std::shared_ptr<RouterStopSender::State> s) : state_(std::move(s)) {}
  RouterStopFuture(RouterStopFuture&&) = default;
  RouterStopFuture& operator=(RouterStopFuture&&) = default;
  ~RouterStopFuture();
  // True once the sender has sent.
  bool ready() const;
  // Waits (blocking) until sent or `limit` passed; true when sent.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<RouterStopSender::State> state_;
};

// Makes connections from inside the host's process to its router; the router
// serves them like accepted connections, and gives reserved names
// (RouterOptions::reserved_names) to them alone. Nothing of such a connection
// is reachable from outside the process. Copies share the router.
class InProcessConnector {
 public:
  explicit InProcessConnector(std::shared_ptr<TevRpcRouterShared> s) : shared_(std::move(s)) {}
  // A connected transport whose other end the router serves. Fails while the
  // router is not spawned. Any thread.
  TevRpcResult<transport::TevRpcTransport> connect() const;

 private:
  std::shared_ptr<TevRpcRouterShared> shared_;
};

// The source addresses of the peers connected to a router, for the host's
// own peer to bound what one address may ask of it. Copies share the router.
class PeerDirectory {
 public:
  explicit PeerDirectory(std::shared_ptr<TevRpcRouterShared> s) : shared_(std::move(s)) {}
  // The remote IP address ("192.0.2.7", "::1") of peer `id` while it is
  // connected to this router; empty for a peer connected inside the process
  // or from another router, nullopt for one not connected here. Any thread.
  std::optional<std::string> source_address(TevId id) const;

 private:
  std::shared_ptr<TevRpcRouterShared> shared_;
};

// The router's lease on its id in a shared cache (see RouterOptions::
// liveness_ttl), as its host's bridge to the other routers sees it: while it
// is not held, the router acts for no peer, and messages from other routers
// are not for it to deliver. Copies share the router's. Any thread.
class RouterLease {
 public:
  explicit RouterLease(std::shared_ptr<const LivenessKeeper> keeper) : keeper_(std::move(keeper)) {}
  // Held now (always, for a router on a memory cache).
  bool held() const;
  // Another router holds the id: for good.
  bool lost() const;

 private:
  std::shared_ptr<const LivenessKeeper> keeper_;
};

// What a router's peers hold in the shared cache (identity records, bind
// contexts, allocated tev ids), given back at an orderly stop so that other
// routers sharing the cache do not find them held by peers that are gone.
class RouterReleaser {
 public:
  // How long the stop's cache work may take in all, and each of its calls.
  static constexpr std::chrono::milliseconds kReleaseLimit{5000};
  static constexpr std::chrono::milliseconds kCallLimit{1000};

  explicit RouterReleaser(std::shared_ptr<TevRpcRouterShared> s) : shared_(std::move(s)) {}
  // Closes every peer first; then gives back what they hold. Partners of
  // their bind contexts on other routers are told through the multi-router
  // peer, as when a peer leaves, before the contexts go. The router stays
  // alive and in the host's set of router ids (RouterOptions::router_id_set)
  // until everything is given back, then leaves the set and its liveness
  // value goes. The cache work is bounded whatever the cache does: it goes
  // through a connection of its own that waits at most kCallLimit a call,
  // and ends at the first failure or once `limit` has passed, as it ends at
  // once when the router holds no lease on its id: then the router stops
  // renewing its lease, which lapses, and another router's clean-up gives
  // back the rest, as after a crash (so does a release cut short by a kill).
  // Blocking; call once the router's runtime has stopped, or once its peers
  // are no longer served.
  // `notices_sent`, when given, is called after the notices of each slice
  // of peers are handed to the multi-router peer and before their contexts
  // go (the host waits there until its bridge has written them).
  // Returns how many peers' records were given back (with those of peers
  // that left earlier whose records a cache failure kept).
  std::size_t release_all(const std::function<void()>& notices_sent = {},
                          std::chrono::milliseconds limit = kReleaseLimit) const;

 private:
  std::shared_ptr<TevRpcRouterShared> shared_;
};

class TevRpcRouter {
 public:
  // Builds a router with id `router_id` (its tev-id base is router_id << 16),
  // loading the interface table from `cache` (a blocking read).
  static std::pair<TevRpcRouter, RouterStopSender> create(std::uint16_t router_id, redis_cache::RedisCache cache,
                                                          std::string_view listener_url,
                                                          std::optional<TlsOptions> tls_options,
                                                          RouterOptions options = {});
  TevRpcRouter(TevRpcRouter&&) noexcept;
  TevRpcRouter& operator=(TevRpcRouter&&) noexcept;
  ~TevRpcRouter();

  // A second handle on the inbox for messages from other routers.
  RemoteMsgInbox shared_state() const;
  TevId tev_id_base() const;
  // Queues a message from another router; any thread. When the inbox is full
  // the message is dropped with a warning.
  static void deliver_remote_msg(const RemoteMsgInbox& inbox, TevRpcMessage m);
  // The same for the one thread that receives a router's messages from the
  // others: a Call, Result or Http is forwarded at once in this thread when
  // nothing of its source's lane is queued and the router runs (else it is
  // queued as above); what it queues for local peers is written by
  // end_remote_burst, which this thread calls before it waits for more.
  static void deliver_remote_now(const RemoteMsgInbox& inbox, TevRpcMessage m);
  static void end_remote_burst(const RemoteMsgInbox& inbox);
  // For that thread, when it falls behind: true when a message from another
  // router for `dst` would only wait for a peer that does not take what it
  // is sent, so that it may be dropped unread rather than hold up the
  // messages for others: `dst` is not a peer connected here (none to give
  // it to), or one that has kRemoteBackedUp bytes or more queued and not
  // yet written (its own share of the outgoing queues; the host's own
  // connections never count as backed up). No cache call, no wait.
  static constexpr std::size_t kRemoteBackedUp = 4u << 20;
  static bool remote_backed_up(const RemoteMsgInbox& inbox, TevId dst);

  // The host's way to connect its own peer (see InProcessConnector).
  InProcessConnector in_process_connector() const;
  // The host's way to know where its router's peers connect from.
  PeerDirectory peer_directory() const;
  // The host's way to give back what its peers hold at an orderly stop.
  RouterReleaser releaser() const;
  // The router's lease on its id.
  RouterLease lease() const;

  // Registers interfaces of the host's own peers before any peer is accepted,
  // so that their ids are settled first. The definitions get their ids.
  TevRpcResult<void> register_ifaces(std::vector<TevRpcIfaceDef>& defs);

  // Setters; each replaces the previous value. Use before spawn.
  void set_multi_router_peer(const MessageInterceptor& interceptor);
  void set_http_handshake_callback(HttpHandshakeCallback cb);
  void set_peer_added_callback(PeerAddedCallback cb);
  void set_peer_removed_callback(PeerRemovedCallback cb);

  // Binds the listener and starts the accept loop and the remote-message task
  // on `executor`. Consumes the router; the listener's error when binding
  // fails, an internal error when RouterOptions::cache_pool is empty.
  static TevRpcResult<RouterStopFuture> spawn(TevRpcRouter router, boost::asio::any_io_executor executor);

  // Sends the stop signal; true when the stop future still existed.
  static bool stop(RouterStopSender sender);

  // Reserves `router_id` in the set `set_key` of a shared cache for a host
  // about to create its router there (RouterOptions::router_id_set): adds it
  // and sets the router's liveness value to `token` (its
  // RouterOptions::liveness_token) for `hold`, in one step, so that no
  // router takes it for a dead one before it keeps its own lease. False when
  // the id is a member already or still marked alive. Blocking.
  static redis_cache::CacheResult<bool> reserve_router_id(const redis_cache::RedisCache& cache,
                                                          std::string_view set_key, std::uint16_t router_id,
                                                          std::chrono::milliseconds hold, std::string_view token);

 private:
  TevRpcRouter() = default;

  std::string listener_url_;
  std::optional<TlsOptions> tls_options_;
  std::optional<RouterStopFuture> stop_future_;
  std::shared_ptr<TevRpcRouterShared> shared_;
  std::optional<RemoteMsgInbox> remote_inbox_;
  std::unique_ptr<MessageInterceptor> msg_interceptor_;
};

}  // namespace tevrpc
