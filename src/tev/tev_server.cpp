#include "tev/tev_server.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/quoted.hpp"
#include "base/spawn.hpp"
#include "config/url.hpp"
#include "db/queries.hpp"
#include "db/repositories.hpp"
#include "metrics/server_metrics.hpp"
#include "tev/http_over_rpc.hpp"
#include "tev/kiv_client.hpp"
#include "tev/kiv_server_interface.hpp"

namespace kiv_server::tev {
namespace {

KIV_LOGGER(log, "kiv_server::tev")

KIV_LOGGER(user_log, "__USER__")

// How long stop() waits for the peer's Terminate to go out.
constexpr auto kStopWait = std::chrono::seconds(5);
// A bound on start()'s wait beyond the peer's own limits (connect, identify).
constexpr auto kStartWait = std::chrono::seconds(60);
// Pauses between tries to join the router again.
constexpr auto kFirstRejoinPause = std::chrono::milliseconds(100);
constexpr auto kLongestRejoinPause = std::chrono::seconds(5);
// How often the memory trim looks whether it is due.
constexpr auto kTrimCheck = std::chrono::seconds(1);

using PeerOutcome = base::Result<void, tevrpc::TevRpcError>;

// Runs `task` on `runtime` and blocks this thread (outside the runtime) until
// it ends or `limit` passes (nothing then).
std::optional<PeerOutcome> block_on(const boost::asio::any_io_executor& runtime,
                                    boost::asio::awaitable<PeerOutcome> task, std::chrono::seconds limit) {
  try {
    return base::block_on(std::move(task), limit, runtime);
  } catch (...) {
    return PeerOutcome(base::Unexpected(tevrpc::TevRpcError::internal("the task ended with an exception")));
  }
}

// The KivServer interface as the server's own peer serves it: the peer keeps
// this dispatch and the server keeps the peer's handle, so it holds the server
// weakly; a call that comes once every copy of the server is gone is answered
// Unavailable.
class HeldKivServerInterface final : public tevrpc::TevRpcDispatch {
 public:
  explicit HeldKivServerInterface(TevServer::Weak server) : server_(std::move(server)) {}

  tevrpc::TevRpcServed dispatch(std::uint32_t caller_id, std::uint16_t proc_local_id,
                                std::string msgpack_args) override {
    auto server = server_.lock();
    if (!server) return base::Unexpected(tevrpc::TevRpcError::tevrpc_failure(tevrpc::TevRpcErrorCode::Unavailable));
    // Freed once served (or refused) soon after.
    if (msgpack_args.size() >= TevServer::kLargeRequestBytes) server->state()->trim.freed(msgpack_args.size());
    // A procedure's task owns its copy of the server: the interface may go.
    return KivServerInterface(std::move(*server)).dispatch(caller_id, proc_local_id, std::move(msgpack_args));
  }

 private:
  TevServer::Weak server_;
};

// The source a peer's work is charged to: the address it connected from, or,
// where that is not known (a peer of another router, in-process), the peer
// as a source of its own.
base::Source caller_source(const std::string& source_address, std::uint32_t tev_id) {
  auto source = base::Source::parse(source_address);
  return source.is_none() ? base::Source::keyed(tev_id) : source;
}

// Takes the record of the next departure in turn offline, then posts itself
// again while others wait (PeerState::departed).
void serve_departure(TevServer server) {
  auto& state = *server.state();
  std::optional<std::uint32_t> tev_id;
  {
    std::lock_guard lock(state.departed_mutex);
    tev_id = state.departed.pop();
  }
  if (tev_id) server.on_peer_unregistered(*tev_id);
  {
    std::lock_guard lock(state.departed_mutex);
    if (state.departed.empty()) {
      state.departure_posted = false;
      return;
    }
  }
  boost::asio::post(*state.departures, [server = std::move(server)]() mutable { serve_departure(std::move(server)); });
}

// The handler of peers' departures (from the router, or the end of their
// binding), given the address each peer connected from: their records go
// offline on the blocking pool, one departure at a time, in turns by source
// (PeerState::departures); the callers must not block. Holds the server
// weakly: the peer and the link keep it.
router::ServerLink::PeerRemoved departure_handler(TevServer::Weak weak) {
  return [weak = std::move(weak)](std::uint32_t tev_id, const std::string& source_address) {
    auto server = weak.lock();
    if (!server) return;
    auto& state = *server->state();
    state.new_identities.forget(tev_id);
    if (!state.departures) return;
    {
      // A source's departures are one member of the queue: they keep their order.
      const auto source = caller_source(source_address, tev_id);
      std::lock_guard lock(state.departed_mutex);
      state.departed.push(source, std::hash<base::Source>{}(source), tev_id);
      if (std::exchange(state.departure_posted, true)) return;
    }
    boost::asio::post(*state.departures, [server = std::move(*server)]() mutable { serve_departure(std::move(server)); });
  };
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  struct Unit {
    std::int64_t ns;
    std::string_view name;
    bool plural;
  };
  static constexpr std::int64_t kSec = 1'000'000'000;
  static constexpr Unit kUnits[] = {
      {31'557'600 * kSec, "year", true},
      {2'630'016 * kSec, "month", true},
      {86'400 * kSec, "day", true},
      {3'600 * kSec, "h", false},
      {60 * kSec, "m", false},
      {kSec, "s", false},
      {1'000'000, "ms", false},
      {1'000, "us", false},
      {1, "ns", false},
  };
  std::int64_t left = d.count();
  if (left <= 0) return "0s";
  std::string out;
  for (const auto& u : kUnits) {
    const std::int64_t n = left / u.ns;
    left %= u.ns;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(n);
    out += u.name;
    if (u.plural && n > 1) out += 's';
  }
  return out;
}

base::Result<std::string, std::string> TevServer::router_internal_url(std::string_view listener_url) {
  auto url = boost::urls::parse_uri(listener_url);
  if (!url) return base::Unexpected(url.error().message());
  return config::router_loopback_url(*url, config::ListenerPort::Bound);
}

TevServer::TevServer(ServerContext context, HttpDispatch http_dispatch, router::ServerLink link,
                     std::shared_ptr<PeerState> state, tevrpc::TevRpcPeerHandle handle)
    : state_(std::move(state)),
      requests_(std::make_shared<HandleRequests>(std::move(handle))),
      responses_(std::make_shared<HandleResponses>()),
      identity_(std::make_shared<HandleIdentity>()),
      context_(std::move(context)),
      http_dispatch_(std::move(http_dispatch)),
      link_(std::move(link)) {}

TevServer::TevServer(ServerContext context, HttpDispatch http_dispatch, router::ServerLink link,
                     std::shared_ptr<PeerState> state, std::shared_ptr<HandleRequests> requests,
                     std::shared_ptr<HandleResponses> responses, std::shared_ptr<HandleIdentity> identity)
    : state_(std::move(state)),
      requests_(std::move(requests)),
      responses_(std::move(responses)),
      identity_(std::move(identity)),
      context_(std::move(context)),
      http_dispatch_(std::move(http_dispatch)),
      link_(std::move(link)) {}

TevServer::Weak::Weak(const TevServer& server)
    : state_(server.state_),
      requests_(server.requests_),
      responses_(server.responses_),
      identity_(server.identity_),
      context_(server.context_),
      http_dispatch_(server.http_dispatch_),
      link_(server.link_.weak()) {
  context_.tev_server = nullptr;
}

std::optional<TevServer> TevServer::Weak::lock() const {
  auto state = state_.lock();
  auto requests = requests_.lock();
  auto responses = responses_.lock();
  auto identity = identity_.lock();
  if (!state || !requests || !responses || !identity) return std::nullopt;
  return TevServer(context_, http_dispatch_, link_.lock().value_or(router::ServerLink()), std::move(state),
                   std::move(requests), std::move(responses), std::move(identity));
}

base::Result<TevServer, std::string> TevServer::create(ServerContext context, HttpDispatch http_dispatch,
                                                       router::ServerLink link) {
  // A configuration built in code may leave the listener unset: the default listener then.
  const auto& listener = context.config.kiv_router.listener_url;
  auto url = router_internal_url(listener.empty() ? std::string_view(kDefaultListenerUrl) : std::string_view(listener));
  if (!url) return base::Unexpected("Invalid router internal url: " + url.error());
  auto [peer, handle] = tevrpc::TevRpcPeer::create(*url, std::nullopt, false);
  auto state = std::make_shared<PeerState>();
  state->router_url = *url;
  if (context.blocking_pool) state->departures.emplace(boost::asio::make_strand(*context.blocking_pool));
  state->kiv_client_iface_id = peer.register_iface(kiv_client::iface_desc());
  TevServer server(std::move(context), std::move(http_dispatch), std::move(link), state, std::move(handle));
  // A peer that left the router (whether or not it ever bound): its record goes offline.
  server.link_.on_peer_removed(departure_handler(server.weak()));

  std::lock_guard lock(state->mutex);
  state->peer.emplace(std::move(peer));
  return server;
}

base::Result<void, std::string> TevServer::start(boost::asio::any_io_executor runtime) {
  std::optional<tevrpc::TevRpcPeer> peer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->peer_taken || !state_->peer)
      return base::Unexpected(std::string("the server's peer was already started"));
    state_->peer_taken = true;
    peer.swap(state_->peer);
  }
  prepare_peer(*peer, link_.weak());
  auto connection = link_.connect();
  if (!connection) return base::Unexpected("TevRpc error occurred " + connection.error().display());
  {
    std::lock_guard lock(responses_->mutex);
    responses_->runtime = runtime;
  }
  auto r = block_on(runtime, join(std::move(*peer), std::move(*connection), runtime, handle()), kStartWait);
  if (!r) return base::Unexpected(std::string("TevRpc error occurred the start of the server's peer did not end"));
  if (!*r) return base::Unexpected("TevRpc error occurred " + r->error().display());
  identity_->identified = true;
  log()->info("Identified as \"kiv\" in the router");
  log()->info("Ready");
  boost::asio::co_spawn(runtime, trim_loop(weak()), base::log_exceptions(log(), "Server peer memory trim"));
  return {};
}

void TevServer::prepare_peer(tevrpc::TevRpcPeer& peer, const router::ServerLink::Weak& link) const {
  peer.register_iface(kiv_server_iface::iface_desc(), std::make_shared<HeldKivServerInterface>(weak()));
  peer.set_served_limits(tevrpc::TevRpcServedLimits{.calls = kMaxServed, .bytes = kMaxServedBytes});
  // The callers' requests wait in turns by the source the router saw each
  // caller connect from; a caller whose address it does not know (a peer of
  // another router) counts as a source of its own.
  peer.set_caller_sources([link](std::uint32_t caller) {
    auto linked = link.lock();
    return caller_source(linked ? linked->source_address(caller) : std::string(), caller);
  });
  // HTTP requests from peers: answered by the REST handler through the
  // bridge (without a dispatch the peer library answers them as not served).
  if (http_dispatch_) {
    auto handler = PeerHttpHandler(http_dispatch_).as_peer_handler();
    peer.set_http_handler([handler = std::move(handler), state = std::weak_ptr<PeerState>(state_)](
                              std::uint32_t sender, std::string request) {
      if (auto s = state.lock(); s && request.size() >= kLargeRequestBytes) s->trim.freed(request.size());
      return handler(sender, std::move(request));
    });
  }
  // A peer whose binding to the server's interface ended: its record goes offline.
  peer.set_unbind_callback([departed = departure_handler(weak()), link](tevrpc::TevRpcBindContextPtr bind) {
    if (!bind || !bind->is_server) return;
    auto linked = link.lock();
    departed(bind->remote_id, linked ? linked->source_address(bind->remote_id) : std::string());
  });
  peer.set_end_callback([server = weak(), link] { rejoin_soon(server, link); });
}

boost::asio::awaitable<base::Result<void, tevrpc::TevRpcError>> TevServer::join(
    tevrpc::TevRpcPeer peer, tevrpc::transport::TevRpcTransport connection, boost::asio::any_io_executor runtime,
    tevrpc::TevRpcPeerHandle handle) {
  auto run = std::move(peer).run_over(std::move(connection), runtime);
  auto ran = co_await std::move(run);
  if (!ran) co_return ran;
  auto identify = handle.identify_async(std::string(kIdentity), tevrpc::TevRpcIdentityType::Upn, kIdentifyTimeout);
  auto identified = co_await std::move(identify);
  if (!identified) log()->error("Unable to identify as Kiv in the router");
  co_return identified;
}

void TevServer::rejoin_soon(const Weak& weak, const router::ServerLink::Weak& link) {
  auto server = weak.lock();
  if (!server || server->identity_->stopped || !server->identity_->identified) return;
  if (server->identity_->rejoining.exchange(true)) return;
  auto runtime = server->runtime();
  if (!runtime) return;
  log()->warn("The server's peer lost its connection to the router; joining again");
  boost::asio::co_spawn(*runtime, rejoin(weak, link), base::log_exceptions(log(), "Server peer rejoin"));
}

boost::asio::awaitable<void> TevServer::rejoin(Weak weak, router::ServerLink::Weak weak_link) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRejoinPause);
  const auto connected = [](const TevServer& server) {
    auto ctx = server.handle().get_ctx();
    return ctx && ctx->connected();
  };
  for (bool first = true;; first = false) {
    if (!first) {
      timer.expires_after(pause);
      co_await timer.async_wait(base::use_nothrow);
      pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestRejoinPause);
    }
    auto server = weak.lock();
    auto link = weak_link.lock();
    if (!server || !link || server->identity_->stopped) co_return;
    auto runtime = server->runtime();
    if (!runtime) co_return;
    if (!connected(*server)) {
      auto peer = tevrpc::TevRpcPeer::create_again(server->handle(), server->state_->router_url, std::nullopt, false);
      peer.register_iface(kiv_client::iface_desc());
      server->prepare_peer(peer, weak_link);
      auto connection = link->connect();
      if (!connection) {
        log()->warn("The server's peer could not join the router again: {}", connection.error().display());
        continue;
      }
      auto run = std::move(peer).run_over(std::move(*connection), *runtime);
      if (auto ran = co_await std::move(run); !ran) {
        log()->warn("The server's peer could not join the router again: {}", ran.error().display());
        continue;
      }
    }
    auto identify =
        server->handle().identify_async(std::string(kIdentity), tevrpc::TevRpcIdentityType::Upn, kIdentifyTimeout);
    if (auto identified = co_await std::move(identify); !identified) {
      log()->error("Unable to identify as Kiv in the router");
      continue;
    }
    log()->info("Identified as \"kiv\" in the router again");
    // A connection that ended while this task ran called for no other.
    server->identity_->rejoining = false;
    if (!connected(*server)) rejoin_soon(weak, weak_link);
    co_return;
  }
}

boost::asio::awaitable<void> TevServer::trim_loop(Weak weak) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTrimCheck);
    co_await timer.async_wait(base::use_nothrow);
    auto server = weak.lock();
    if (!server || server->identity_->stopped) co_return;
    auto pool = server->context().blocking_pool;
    if (pool && server->state_->trim.due()) boost::asio::post(*pool, &base::release_free_memory);
  }
}

std::optional<boost::asio::any_io_executor> TevServer::runtime() const {
  std::lock_guard lock(responses_->mutex);
  return responses_->runtime;
}

void TevServer::stop() {
  if (identity_->stopped.exchange(true)) return;
  auto runtime = this->runtime();
  if (!runtime) return;
  auto leave = [](tevrpc::TevRpcPeerHandle handle) -> boost::asio::awaitable<PeerOutcome> {
    auto exit = handle.exit();
    co_return co_await std::move(exit);
  };
  auto r = block_on(*runtime, leave(handle()), kStopWait);
  if (!r) {
    log()->warn("error occurred while stopping the server: the peer did not leave in time");
  } else if (!*r) {
    log()->warn("error occurred while stopping the server: {}", r->error().display());
  }
}

base::Result<TevSession, TevError> TevServer::create_session(std::uint32_t client_tev_id,
                                                             const std::string& client_kiv_id,
                                                             std::uint32_t server_tev_id,
                                                             const std::string& server_kiv_id,
                                                             std::int32_t kiv_version) const {
  const auto& repos = context_.repositories;
  auto built = db::SessionRepository::build_session(repos, client_kiv_id, server_kiv_id, kiv_version);
  if (!built) return base::Unexpected(TevError(std::move(built).error()));
  model::Session session = std::move(*built);
  // A number that a live session holds is drawn again: no open session is
  // replaced and lost.
  std::uint32_t number = 0;
  do {
    session.session_id = state_->draw_session_id();
    number = session_number_of(session.session_id);
  } while (!state_->sessions.reserve(number));
  if (auto inserted = repos.session->insert(session); !inserted) {
    state_->sessions.release(number);
    return base::Unexpected(TevError(std::move(inserted).error()));
  }
  TevSession entry{client_kiv_id, server_kiv_id,           number,      client_tev_id,
                   server_tev_id, session.start_timestamp, kiv_version, session.session_id};
  state_->sessions.commit(entry, [](const TevSession& e) {
    metrics::kiv_server_session_initiate_count().with_label_value(e.client_kiv_id).inc_by(1.0);
    user_log()->info("Session initiated between {} and {}.", base::printable(e.client_kiv_id),
                     base::printable(e.server_kiv_id));
  });
  return entry;
}

base::Result<void, db::SessionEndError> TevServer::end_session(const TevSession& session, bool ended_gracefully) const {
  auto removed = state_->sessions.remove(session.session_number, session.session_id);
  if (!removed) return {};
  // The table's lock is released: the database step runs without it.
  const bool remove_record = !context_.config.audit_trails;
  if (auto closed = db::SessionRepository::end_session(context_.repositories, removed->session_id, ended_gracefully,
                                                       remove_record);
      !closed) {
    return closed;
  }
  if (!ended_gracefully) return {};
  const auto elapsed = std::chrono::system_clock::now() - removed->start_timestamp;
  if (elapsed < std::chrono::system_clock::duration::zero()) {
    user_log()->info(
        "Session terminated between {} and {}. Duration can't be calculated: Source duration value is out of range "
        "for the target type",
        removed->client_kiv_id, removed->server_kiv_id);
    return {};
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  user_log()->info("Session terminated between {} and {} after {}.", base::printable(removed->client_kiv_id),
                   base::printable(removed->server_kiv_id), duration_text(ns));
  metrics::kiv_server_session_duration().observe(
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  return {};
}

void TevServer::on_peer_unregistered(std::uint32_t tev_id) const {
  // During the server's stop the pool reports dropped database work in one line.
  const bool stopping = context_.repositories.pool && context_.repositories.pool->stopping();
  if (auto r = context_.repositories.connection->update_state(db::peer_connection_filter(tev_id),
                                                                db::peer_gone_update(model::now_datetime()));
      !r && !stopping) {
    log()->error("Connection state can't be updated: {}", r.error().debug());
  }
  // Every RPC session the peer took part in ends: the peer on the other side
  // can no longer reach it. Sessions opened over REST are left to REST.
  auto joined = state_->sessions.select([tev_id](const TevSession& s) {
    return (s.client_tev_id == tev_id || s.server_tev_id == tev_id) && (s.kiv_version == 0 || s.kiv_version == 1);
  });
  for (const auto& s : joined) {
    if (auto r = end_session(s, false); !r && !stopping) log()->error("session_terminate failed: {}", r.error());
  }
}

orvo::DatabaseTurns TevServer::database_turns(std::uint32_t caller_id) const {
  return {state_->database_turns, caller_source(link_.source_address(caller_id), caller_id), caller_id};
}

std::optional<TevSession> TevServer::find_session(std::uint32_t session_number) const {
  return state_->sessions.find(session_number);
}

std::optional<TevSession> TevServer::find_session_by_id(const model::Uuid& session_id) const {
  return state_->sessions.find_by_id(session_id);
}

std::vector<TevSession> TevServer::sessions_of_peer(std::uint32_t tev_id) const {
  return state_->sessions.select(
      [tev_id](const TevSession& s) { return s.client_tev_id == tev_id || s.server_tev_id == tev_id; });
}

std::vector<TevSession> TevServer::sessions() const { return state_->sessions.all(); }

std::optional<TevSession> TevServer::forget_session(const model::Uuid& session_id) const {
  return state_->sessions.remove(session_number_of(session_id), session_id);
}

varnu::CertificateServices TevServer::certificate_services() const {
  varnu::CertificateServices services;
  if (context_.async_varnu_client && *context_.async_varnu_client) services.varnu = **context_.async_varnu_client;
  services.realm = context_.config.varnu_realm;
  services.resolver = std::make_shared<varnu::PeerIdentityResolver>(handle());
  services.runtime = runtime();
  return services;
}

std::vector<tevrpc::TevRpcIfaceDef> server_interfaces() {
  std::vector<tevrpc::TevRpcIfaceDef> defs;
  for (const auto& desc : {kiv_client::iface_desc(), kiv_server_iface::iface_desc()}) {
    tevrpc::TevRpcLocalIface iface;
    iface.name = desc.name;
    for (const auto& p : desc.procs) iface.procs.push_back({p.name, p.id, 0});
    defs.push_back(iface.to_iface_def(true));
  }
  return defs;
}

}  // namespace kiv_server::tev
