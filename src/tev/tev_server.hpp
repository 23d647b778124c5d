#pragma once
// TevServer: the server's own peer on its RPC router, serving the KivServer
// interface, calling the KivClient interface of peers and answering the HTTP
// requests peers send over the network through an HttpDispatch. It also keeps
// the sessions it brokers: the session table and their records in the
// database. Copies share the peer state (with the session table), the peer's
// handle and the dispatch; each copy has its own ServerContext.
//
// Life: create() once (builds the peer, not connected), start() once from the
// main thread (joins the router through the router host's link and identifies
// as "kiv"; blocks until done), stop() once at shutdown. Should the peer's
// connection end before stop(), the server joins the router again over the
// link and takes "kiv" back (a pause of 100 ms, doubling up to 5 s, between
// failed tries); the handle and every copy of the server go on with it.
//
// The requests of the peers that call the server wait in a queue per caller
// and are served in turns by the source each caller connects from (the
// router's word), then by caller, one each, a Bind or Unbind a turn per
// interface: any number of callers of one source never stand in front of
// another source's request for more than its turn (the router's queue for
// the server is served the same way). A Bind listing more than 16
// interfaces is refused with one answer (tevrpc::TevRpcServedLimits). What
// the peer serves at once is bounded in all (kMaxServed...) and shared out by
// source, then by caller; past a source's share a call is answered
// Unavailable at once, and
// calls answered at once (Handshake, Terminate) are served whatever the
// others hold. The memory of large calls goes back to the system once enough
// was freed (base::MemoryTrim, checked every second, the trim on the
// blocking pool).
//
// Blocking: create_session, end_session and on_peer_unregistered reach the
// database and block the calling thread: from a coroutine call them through
// base::run_blocking on the context's blocking pool. The session table's lock
// is never held across a database call.
//
// Thread-safety: copies may live and be used on any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/fair_lane.hpp"
#include "base/memory_trim.hpp"
#include "base/result.hpp"
#include "db/error.hpp"
#include "db/session_end_error.hpp"
#include "router/server_link.hpp"
#include "server_context.hpp"
#include "tev/http_dispatch.hpp"
#include "tev/identity_quota.hpp"
#include "tev/orvo_id.hpp"
#include "tev/tev_session.hpp"
#include "tevrpc/peer.hpp"
#include "varnu/certificate_request.hpp"

namespace kiv_server::tev {

// The error of create_session.
class TevError {
 public:
  explicit TevError(db::RepositoryError error) : error_(std::move(error)) {}
  const db::RepositoryError& repository_error() const { return error_; }
  // "Repository error: " + the repository error's display text.
  std::string display() const { return "Repository error: " + error_.display(); }

 private:
  db::RepositoryError error_;
};

class TevServer {
 public:
  static constexpr std::string_view kIdentity = "kiv";
  static constexpr std::chrono::seconds kIdentifyTimeout{10};
  static constexpr std::string_view kDefaultListenerUrl = "ws://0.0.0.0:4491";
  // Calls and HTTP requests the peer serves at once, from all the router's
  // peers together (peers arriving together each call GetId), shared out by
  // the callers' sources, then by caller (tevrpc::TevRpcServedLimits); past
  // a source's share a new one is answered Unavailable. Each waits at most
  // its own time limit.
  static constexpr std::size_t kMaxServed = 4096;
  // Argument bytes of the calls served at once, shared out alike (a call's
  // arguments are a few identities, texts or a certificate request; HTTP
  // requests are bounded by their handler's own limits).
  static constexpr std::size_t kMaxServedBytes = 64u << 20;
  // The database work of kiv's calls on the blocking pool at once (GetId's
  // attempts, the session procedures' steps, the ICE lookup): the pool has 8
  // threads (kBlockingThreads), two of which they leave to the rest.
  static constexpr std::size_t kDatabaseTurns = 6;
  // A call or request of at least this many bytes counts for the memory trim,
  // which runs once kTrimAfterBytes of them were served.
  static constexpr std::size_t kLargeRequestBytes = 64u << 10;
  static constexpr std::size_t kTrimAfterBytes = 8u << 20;

  struct PeerState {
    std::mutex mutex;
    bool peer_taken = false;                 // guarded by mutex: set once start() took the peer out
    std::optional<tevrpc::TevRpcPeer> peer;  // guarded by mutex: the peer until start() takes it
    SessionTable sessions;                   // its own lock
    std::uint16_t kiv_client_iface_id = 0;   // written by create() only
    std::string router_url;                  // the router internal URL, written by create() only
    // Draws session ids (a random version-4 UUID); tests replace it before use.
    std::function<model::Uuid()> draw_session_id = &model::Uuid::random;
    // New identities GetId may still store (its own lock).
    IdentityQuota new_identities;
    // Bytes of large calls served since the last memory trim (atomic).
    base::MemoryTrim trim{kTrimAfterBytes};
    // The database work of kiv's calls (GetId's attempts, the session
    // procedures' steps, the ICE lookup) takes its turns on the blocking pool
    // here, by the callers' sources, then by caller (kDatabaseTurns at once):
    // a source's backlog never stands in front of another source's call for
    // more than a turn.
    const std::shared_ptr<base::FairLane> database_turns = std::make_shared<base::FairLane>(kDatabaseTurns);
    // The database work of peers' departures takes its turns here, one at a
    // time on the blocking pool: thousands of peers leaving at once leave
    // the pool's other threads to the calls of those that stay. Set by
    // create() when the context has a blocking pool.
    std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> departures;
    // The peers that left and whose records are still to go offline, as
    // their ids, in turns by the source each connected from (one source's
    // thousands leaving at once never stand before another's one), in the
    // order they left within a source: one job at a time on `departures`
    // serves them.
    std::mutex departed_mutex;
    base::FairQueue<std::uint32_t> departed;  // guarded by departed_mutex
    bool departure_posted = false;       // guarded by departed_mutex: a job is on `departures`
  };
  // The peer's handle: every request to the router and to peers goes through it.
  struct HandleRequests {
    explicit HandleRequests(tevrpc::TevRpcPeerHandle h) : handle(std::move(h)) {}
    tevrpc::TevRpcPeerHandle handle;
  };
  // Where the running peer's work goes: the runtime start() was given.
  struct HandleResponses {
    std::mutex mutex;
    std::optional<boost::asio::any_io_executor> runtime;  // guarded by mutex
  };
  // The peer's identity in the router.
  struct HandleIdentity {
    std::atomic<bool> identified{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> rejoining{false};  // a rejoin task runs
  };

  // "<scheme>://127.0.0.1:<port>" from the router listener URL, with the port
  // the router's listener binds (config::router_loopback_url, Bound), or the
  // parser's error text.
  static base::Result<std::string, std::string> router_internal_url(std::string_view listener_url);

  // Fails with the error that KivServer reports after
  // "Initializing the tev_server failed: ".
  static base::Result<TevServer, std::string> create(ServerContext context, HttpDispatch http_dispatch,
                                                     router::ServerLink link = {});

  // Joins the router over the link, registers the interfaces, identifies as
  // "kiv" and returns once that is done or failed. Call from a thread outside
  // `runtime`; `runtime` runs the peer from then on. A second call fails.
  base::Result<void, std::string> start(boost::asio::any_io_executor runtime);
  // Tells the running peer to leave (bounded); failures are logged.
  void stop();
  // The runtime start() was given: where work on the peer's calls belongs
  // (their completions come from the peer's own threads). None before start().
  std::optional<boost::asio::any_io_executor> runtime() const;

  // The server held weakly, for what the server's own peer and the router
  // host's link keep (its interface, its departure callbacks): a copy there
  // would keep the peer, the link and the server alive through themselves,
  // and none of them would ever be freed. lock() gives the server while a
  // copy of it exists elsewhere (without the link, which only start() uses).
  class Weak {
   public:
    std::optional<TevServer> lock() const;

   private:
    friend class TevServer;
    explicit Weak(const TevServer& server);
    std::weak_ptr<PeerState> state_;
    std::weak_ptr<HandleRequests> requests_;
    std::weak_ptr<HandleResponses> responses_;
    std::weak_ptr<HandleIdentity> identity_;
    ServerContext context_;  // without a server of its own
    HttpDispatch http_dispatch_;
    router::ServerLink::Weak link_;  // an unlinked link once the server's is gone
  };
  Weak weak() const { return Weak(*this); }

  TevServer clone() const { return *this; }
  const ServerContext& context() const { return context_; }
  const std::shared_ptr<PeerState>& state() const { return state_; }
  const tevrpc::TevRpcPeerHandle& handle() const { return requests_->handle; }
  std::uint16_t kiv_client_iface_id() const { return state_->kiv_client_iface_id; }
  const HttpDispatch& http_dispatch() const { return http_dispatch_; }
  const router::ServerLink& link() const { return link_; }

  // ---- Turns of the database work of kiv's calls ----

  // Where the database work of `caller_id`'s calls takes its turns
  // (PeerState::database_turns): in the turn of the address it connects from
  // (of the caller alone when the router does not know it), then its own.
  orvo::DatabaseTurns database_turns(std::uint32_t caller_id) const;
  // Runs `job` on the blocking pool once `caller_id` has its turn (see
  // database_turns); the turn goes with the job. A cancelled wait throws
  // operation_aborted.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> in_database_turn(std::uint32_t caller_id, F job) const {
    auto turns = database_turns(caller_id);
    return base::run_in_lane(std::move(turns.lane), *context_.blocking_pool, std::move(job), turns.source,
                             turns.member);
  }

  // ---- Sessions (blocking: database) ----

  // Opens a session: builds and stores its record, then adds its entry to the
  // table (a session number already live is drawn again), counts it and logs
  // it. Returns a copy of the entry.
  base::Result<TevSession, TevError> create_session(std::uint32_t client_tev_id, const std::string& client_kiv_id,
                                                    std::uint32_t server_tev_id, const std::string& server_kiv_id,
                                                    std::int32_t kiv_version) const;
  // Closes a session: removes its entry, then closes its record (deleted when
  // audit trails are off); a graceful end observes its duration. A session
  // not in the table is no error and does nothing. Fails with the database
  // step's error (the entry stays removed; the periodic clean-up finds the
  // record).
  base::Result<void, db::SessionEndError> end_session(const TevSession& session, bool ended_gracefully) const;
  // A peer left the router (or its binding to the server ended): its
  // connection record goes OFFLINE and the version-1 sessions it took part in
  // (either side) are ended, not gracefully. Failures are logged.
  void on_peer_unregistered(std::uint32_t tev_id) const;

  // ---- Session lookups (copies; never block) ----
  std::optional<TevSession> find_session(std::uint32_t session_number) const;
  std::optional<TevSession> find_session_by_id(const model::Uuid& session_id) const;
  // Sessions in which `tev_id` is the initiating or the asked peer.
  std::vector<TevSession> sessions_of_peer(std::uint32_t tev_id) const;
  std::vector<TevSession> sessions() const;
  // Removes the entry of `session_id` without any database step (for a
  // caller that closed the record itself); nothing when it is not there.
  std::optional<TevSession> forget_session(const model::Uuid& session_id) const;

  // The certificate flow's services over this server: the asynchronous PKI
  // client, the realm and a resolver over the server's peer (5 s).
  varnu::CertificateServices certificate_services() const;

 private:
  TevServer(ServerContext context, HttpDispatch http_dispatch, router::ServerLink link,
            std::shared_ptr<PeerState> state, tevrpc::TevRpcPeerHandle handle);
  TevServer(ServerContext context, HttpDispatch http_dispatch, router::ServerLink link,
            std::shared_ptr<PeerState> state, std::shared_ptr<HandleRequests> requests,
            std::shared_ptr<HandleResponses> responses, std::shared_ptr<HandleIdentity> identity);

  // Everything the peer needs beyond the KivClient definition: the
  // KivServer interface, the handlers, the bounds and the end handler (which
  // joins again over `link`).
  void prepare_peer(tevrpc::TevRpcPeer& peer, const router::ServerLink::Weak& link) const;
  // Joins the router over the link with `peer` and identifies as "kiv".
  static boost::asio::awaitable<base::Result<void, tevrpc::TevRpcError>> join(
      tevrpc::TevRpcPeer peer, tevrpc::transport::TevRpcTransport connection, boost::asio::any_io_executor runtime,
      tevrpc::TevRpcPeerHandle handle);
  // The peer's connection ended: joins again unless stopped.
  static void rejoin_soon(const Weak& server, const router::ServerLink::Weak& link);
  static boost::asio::awaitable<void> rejoin(Weak server, router::ServerLink::Weak link);
  static boost::asio::awaitable<void> trim_loop(Weak server);

  std::shared_ptr<PeerState> state_;
  std::shared_ptr<HandleRequests> requests_;
  std::shared_ptr<HandleResponses> responses_;
  std::shared_ptr<HandleIdentity> identity_;
  ServerContext context_;
  HttpDispatch http_dispatch_;
  router::ServerLink link_;
};

// The definitions of the interfaces the server's peer registers (KivClient,
// then KivServer), for the router host to register before it accepts peers.
std::vector<tevrpc::TevRpcIfaceDef> server_interfaces();

// Text of a duration for the session log: its non-zero parts from years down
// to nanoseconds ("1day 1h 1m 1s", "1m 33s 500ms"); "0s" when zero.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace kiv_server::tev
