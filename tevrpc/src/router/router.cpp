// The router object: construction, the host's setters, spawn (listener,
// accept loop, remote-message task), the stop channel and the inbox.

#include "tevrpc/router.hpp"

#include <array>
#include <atomic>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/spawn.hpp"
#include "router/listener_adapter.hpp"
#include "router/liveness.hpp"
#include "router/peer_task.hpp"
#include "router/router_log.hpp"
#include "router/router_shared.hpp"
#include "tevrpc/message_memory.hpp"

namespace tevrpc {

namespace {

// A token of this router's start: 128 random bits in hex.
std::string draw_token() {
  std::random_device rd;  // the system's cryptographic source
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

// Messages from other routers keep their order per source: each source's go
// through one of these lanes.
constexpr std::size_t kRemoteLanes = 16;
std::size_t remote_lane(const TevRpcMessage& m) { return m.hdr().src_id % kRemoteLanes; }

// Forwards messages from other routers in the thread that received them (see
// TevRpcRouter::deliver_remote_now); set while the remote-message task runs.
struct RemoteRoute {
  SharedPtr router;
  net::any_io_executor executor;
};

}  // namespace

struct RemoteMsgInbox::State {
  State(std::size_t l, std::size_t b) : limit(l), byte_limit(b) {}
  const std::size_t limit;
  const std::size_t byte_limit;
  std::mutex queue_mutex;
  std::deque<TevRpcMessage> queue;  // guarded by queue_mutex
  // Memory held by the messages delivered and not yet forwarded (queued or in
  // a lane), as memory_size counts it.
  std::size_t bytes = 0;  // guarded by queue_mutex
  // Messages of each lane queued and not yet forwarded: while a lane has any,
  // a later message of it is queued behind them rather than forwarded at once.
  std::array<std::atomic<std::uint32_t>, kRemoteLanes> queued_in_lane{};
  LogBudget drop_log{"[remote] "};
  std::mutex waker_mutex;
  std::function<void()> waker;  // guarded by waker_mutex; set by the remote-message task
  std::shared_ptr<const RemoteRoute> route;  // guarded by waker_mutex; set by the remote-message task
  // The delivering thread's burst (deliver_remote_now); that thread only.
  std::shared_ptr<const RemoteRoute> burst_route;
  FlushList burst_flushes;
};

namespace {

net::awaitable<void> handle_pending(SharedPtr router, PendingConnection pending) {
  auto conn = co_await pending.open();
  // The opening step holds the connection's place among the pending
  // handshakes; dropped here, only the connection itself holds it on.
  pending.open = nullptr;
  if (!conn) {
    router_log()->trace("{}", conn.error().debug());
    co_return;
  }
  // The connection's life is a task of its own: this step's frame (the
  // opening's state) is not kept beside each connected peer.
  net::co_spawn(co_await net::this_coro::executor, run_connection(router, std::move(conn).value()),
                base::log_exceptions(router_log(), "Router connection task"));
}

net::awaitable<void> accept_loop(SharedPtr router, std::unique_ptr<RouterListener> listener) {
  auto ex = co_await net::this_coro::executor;
  while (true) {
    auto pending = co_await listener->next();
    if (pending && !*pending) co_return;  // the listener was closed
    if (!pending) {
      // Keep accepting: a failed accept (out of descriptors, a reset) is not the end.
      router_log()->error("Accepting a connection failed: {}", pending.error().display());
      net::steady_timer pause(ex, router->options.accept_error_pause);
      co_await pause.async_wait(base::use_nothrow);
      continue;
    }
    auto conn_ex = (*pending)->executor;
    net::co_spawn(conn_ex, handle_pending(router, std::move(**pending)),
                  base::log_exceptions(router_log(), "Router connection task"));
  }
}

// Ends the messages that stopped arriving (RouterOptions::message_stall_timeout):
// once a second, the holds of the inbound budget that made no progress since.
net::awaitable<void> end_stalled_messages(SharedPtr router) {
  net::steady_timer timer(co_await net::this_coro::executor);
  const auto limit = static_cast<std::uint64_t>(router->options.message_stall_timeout.count());
  while (true) {
    timer.expires_after(std::chrono::seconds(1));
    if (auto [ec] = co_await timer.async_wait(base::use_nothrow); ec) co_return;
    const std::uint64_t now = base::Shares::now_standing();
    if (now <= limit) continue;
    if (const auto ended = router->inbound_budget.give_way_below(now - limit); ended > 0) {
      router_log()->debug("{} connections closed: their messages under way made no progress for {} ms", ended, limit);
    }
  }
}

// Messages from other routers waiting for forwarding, by lane; touched on the
// remote-message task's strand only.
struct RemoteLanes {
  static constexpr std::size_t kCount = kRemoteLanes;
  std::array<std::deque<TevRpcMessage>, kCount> queue;
  std::array<bool, kCount> running{};
};

net::awaitable<void> run_lane(SharedPtr router, std::shared_ptr<RemoteMsgInbox::State> inbox,
                              std::shared_ptr<RemoteLanes> lanes, std::size_t lane) {
  struct Stop {
    RemoteLanes& l;
    std::size_t i;
    ~Stop() { l.running[i] = false; }
  } stop{*lanes, lane};
  while (!lanes->queue[lane].empty()) {
    TevRpcMessage m = std::move(lanes->queue[lane].front());
    lanes->queue[lane].pop_front();
    const std::size_t size = memory_size(m);
    co_await forward_msg(router, std::move(m));
    inbox->queued_in_lane[lane].fetch_sub(1, std::memory_order_acq_rel);
    std::lock_guard q(inbox->queue_mutex);
    inbox->bytes -= std::min(inbox->bytes, size);
  }
}

net::awaitable<void> forward_remote_msgs(SharedPtr router, std::shared_ptr<RemoteMsgInbox::State> inbox) {
  auto ex = co_await net::this_coro::executor;
  auto lanes = std::make_shared<RemoteLanes>();
  auto timer = std::make_shared<net::steady_timer>(ex);
  // The waker holds this task's executor: it goes with the task, so that an
  // inbox handle that outlives the runtime never touches it.
  struct ClearWaker {
    RemoteMsgInbox::State& s;
    ~ClearWaker() {
      std::lock_guard w(s.waker_mutex);
      s.waker = nullptr;
      s.route = nullptr;
    }
  } clear_waker{*inbox};
  {
    std::lock_guard w(inbox->waker_mutex);
    inbox->route = std::make_shared<const RemoteRoute>(RemoteRoute{router, ex});
  }
  while (true) {
    std::optional<TevRpcMessage> m;
    {
      std::lock_guard q(inbox->queue_mutex);
      if (!inbox->queue.empty()) {
        m.emplace(std::move(inbox->queue.front()));
        inbox->queue.pop_front();
      } else {
        std::lock_guard w(inbox->waker_mutex);
        if (!inbox->waker) {
          std::weak_ptr<net::steady_timer> weak = timer;
          inbox->waker = [weak, ex] {
            net::post(ex, [weak] {
              if (auto t = weak.lock()) t->cancel();
            });
          };
        }
        timer->expires_at(net::steady_timer::time_point::max());
      }
    }
    if (m) {
      // Messages of one source keep their order; one whose forwarding waits
      // (bind bookkeeping in the cache) holds up only its own lane.
      const std::size_t lane = remote_lane(*m);
      lanes->queue[lane].push_back(std::move(*m));
      if (!lanes->running[lane]) {
        lanes->running[lane] = true;
        net::co_spawn(ex, run_lane(router, inbox, lanes, lane),
                      base::log_exceptions(router_log(), "Router remote-message lane"));
      }
      continue;
    }
    co_await timer->async_wait(base::use_nothrow);
  }
}

}  // namespace

RouterStopFuture::~RouterStopFuture() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

bool RouterStopFuture::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->sent;
}

bool RouterStopFuture::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [this] { return state_->sent; });
}

std::pair<TevRpcRouter, RouterStopSender> TevRpcRouter::create(std::uint16_t router_id, redis_cache::RedisCache cache,
                                                               std::string_view listener_url,
                                                               std::optional<TlsOptions> tls_options,
                                                               RouterOptions options) {
  auto stop_state = std::make_shared<RouterStopSender::State>();
  TevRpcRouter r;
  r.listener_url_ = std::string(listener_url);
  r.tls_options_ = std::move(tls_options);
  r.stop_future_.emplace(stop_state);
  const TevId base = static_cast<TevId>(router_id) << 16;
  // On a shared cache the router holds its id under a lease, and its handle
  // on the cache is closed while it does not (liveness.hpp).
  std::shared_ptr<LivenessKeeper> keeper;
  if (cache.is_redis()) {
    if (options.liveness_token.empty()) options.liveness_token = draw_token();
    keeper = std::make_shared<LivenessKeeper>(cache, base, options);
    cache = cache.with_gate(keeper);
  }
  auto ifaces = TevRpcIfaces::load_from_cache(cache);
  ifaces->set_limits({options.max_registry_ifaces, options.max_registry_procs_per_iface, options.max_registry_procs});
  r.shared_ = std::make_shared<TevRpcRouterShared>(cache, std::move(ifaces), base, options);
  r.shared_->liveness = std::move(keeper);
  r.remote_inbox_.emplace(std::make_shared<RemoteMsgInbox::State>(options.remote_inbox_limit, options.remote_inbox_bytes));
  return {std::move(r), RouterStopSender(stop_state)};
}

TevRpcRouter::TevRpcRouter(TevRpcRouter&&) noexcept = default;
TevRpcRouter& TevRpcRouter::operator=(TevRpcRouter&&) noexcept = default;
TevRpcRouter::~TevRpcRouter() = default;

RemoteMsgInbox TevRpcRouter::shared_state() const { return *remote_inbox_; }

InProcessConnector TevRpcRouter::in_process_connector() const { return InProcessConnector(shared_); }

PeerDirectory TevRpcRouter::peer_directory() const { return PeerDirectory(shared_); }

RouterLease TevRpcRouter::lease() const { return RouterLease(shared_->liveness); }

bool RouterLease::held() const { return !keeper_ || keeper_->open(); }

bool RouterLease::lost() const { return keeper_ && keeper_->lost(); }

std::optional<std::string> PeerDirectory::source_address(TevId id) const {
  auto rec = shared_->find_peer(id);
  if (!rec) return std::nullopt;
  return rec->source_address();
}

TevRpcResult<transport::TevRpcTransport> InProcessConnector::connect() const {
  std::optional<net::any_io_executor> ex;
  {
    std::lock_guard lock(shared_->executor_mutex);
    ex = shared_->executor;
  }
  if (!ex) return base::Unexpected(TevRpcError::internal("The router is not running"));
  auto pair = transport::TevRpcTransport::in_process_pair(*ex);
  if (!pair) return base::Unexpected(std::move(pair).error());
  // The host's own connection is never charged nor closed for what is queued for it.
  auto conn = accepted_host_connection(std::move(pair->second), shared_->queue_ledger, shared_->host_waiting);
  auto strand = net::make_strand(*ex);
  net::co_spawn(strand, run_connection(shared_, std::move(conn), /*designated=*/true), base::log_exceptions(router_log(), "Router in-process connection task"));
  return std::move(pair->first);
}

TevRpcResult<void> TevRpcRouter::register_ifaces(std::vector<TevRpcIfaceDef>& defs) {
  for (auto& def : defs) {
    if (auto r = shared_->ifaces->register_iface(def); !r) return r;
  }
  return {};
}
TevId TevRpcRouter::tev_id_base() const { return shared_->tev_id_base; }

void TevRpcRouter::deliver_remote_msg(const RemoteMsgInbox& inbox, TevRpcMessage m) {
  auto& s = *inbox.state();
  std::lock_guard q(s.queue_mutex);
  const std::size_t size = memory_size(m);
  if (s.queue.size() >= s.limit || s.bytes + size > s.byte_limit) {
    if (s.drop_log.allow()) {
      router_log()->warn("Remote message inbox is full ({} messages, {} bytes), {} dropped", s.queue.size(), s.bytes,
                         m.fmt());
    }
    return;
  }
  s.bytes += size;
  s.queued_in_lane[remote_lane(m)].fetch_add(1, std::memory_order_acq_rel);
  s.queue.push_back(std::move(m));
  std::lock_guard w(s.waker_mutex);
  if (s.waker) s.waker();
}

void TevRpcRouter::deliver_remote_now(const RemoteMsgInbox& inbox, TevRpcMessage m) {
  auto& s = *inbox.state();
  const bool plain = m.get_if<TevRpcMessage::Call>() != nullptr || m.get_if<TevRpcMessage::Result>() != nullptr ||
                     m.get_if<TevRpcMessage::Http>() != nullptr;
  // Only this thread adds to the lanes: a lane found empty stays so until
  // this message is forwarded.
  if (plain && s.queued_in_lane[remote_lane(m)].load(std::memory_order_acquire) == 0) {
    if (!s.burst_route) {
      std::lock_guard w(s.waker_mutex);
      s.burst_route = s.route;
    }
    if (s.burst_route) {
      route_msg(s.burst_route->router, std::move(m), s.burst_route->executor, nullptr, &s.burst_flushes);
      return;
    }
  }
  deliver_remote_msg(inbox, std::move(m));
}

bool TevRpcRouter::remote_backed_up(const RemoteMsgInbox& inbox, TevId dst) {
  auto& s = *inbox.state();
  if (!s.burst_route) {
    std::lock_guard w(s.waker_mutex);
    s.burst_route = s.route;
  }
  if (!s.burst_route) return false;  // not running: the inbox holds what comes
  const auto& router = *s.burst_route->router;
  auto rec = router.is_local(dst) ? router.find_peer(dst) : nullptr;
  if (!rec) return true;
  auto account = rec->queue_account();
  return account && !account->host() && account->unwritten() >= kRemoteBackedUp;
}

void TevRpcRouter::end_remote_burst(const RemoteMsgInbox& inbox) {
  auto& s = *inbox.state();
  if (s.burst_route) flush_all(s.burst_flushes, s.burst_route->executor);
  s.burst_route.reset();
}

void TevRpcRouter::set_multi_router_peer(const MessageInterceptor& interceptor) {
  auto rec = std::make_shared<RouterPeerRecord>(RouterPeerState::Connected, make_interceptor_sink(interceptor),
                                                shared_->bind_collection(0), 0);
  shared_->multi_router_peer.set(std::move(rec));
  msg_interceptor_ = clone_interceptor(interceptor);
}

void TevRpcRouter::set_http_handshake_callback(HttpHandshakeCallback cb) {
  shared_->http_handshake_callback.set(std::move(cb));
}
void TevRpcRouter::set_peer_added_callback(PeerAddedCallback cb) { shared_->peer_added_callback.set(std::move(cb)); }
void TevRpcRouter::set_peer_removed_callback(PeerRemovedCallback cb) {
  shared_->peer_removed_callback.set(std::move(cb));
}

TevRpcResult<RouterStopFuture> TevRpcRouter::spawn(TevRpcRouter router, net::any_io_executor executor) {
  // A pool of the router's own could be joined by nobody: the host owns it.
  if (!router.shared_->cache_pool) {
    return base::Unexpected(TevRpcError::internal("The router needs the host's cache pool to start"));
  }
  // The connections get no copy of msg_interceptor_: one would take a peer's
  // messages for other routers before the router checks their source. They
  // leave through the multi-router peer instead, to the same bridge.
  auto listener =
      bind_router_listener(router.listener_url_, executor, router.tls_options_, nullptr, router.shared_->queue_ledger,
                           router.shared_->options.connection_executors, router.shared_->options.connection_places);
  if (!listener) return base::Unexpected(std::move(listener).error());
  {
    std::lock_guard lock(router.shared_->executor_mutex);
    router.shared_->executor = executor;
  }
  if (auto& s = *router.shared_; s.liveness) {
    // The router holds its lease, and whatever an earlier run with this
    // router id left is given back, before anyone is admitted.
    s.liveness->start();
    give_back_stale_ids(s.cache, s.tev_id_base);
    net::co_spawn(net::make_strand(executor), guard_lease(router.shared_),
                  base::log_exceptions(router_log(), "Router lease guard"));
    net::co_spawn(net::make_strand(executor), keep_alive(router.shared_),
                  base::log_exceptions(router_log(), "Router liveness task"));
  }
  net::co_spawn(net::make_strand(executor), accept_loop(router.shared_, std::move(listener).value()),
                base::log_exceptions(router_log(), "Router accept loop"));
  net::co_spawn(net::make_strand(executor), forward_remote_msgs(router.shared_, router.remote_inbox_->state()),
                base::log_exceptions(router_log(), "Router remote-message task"));
  net::co_spawn(net::make_strand(executor), end_stalled_messages(router.shared_),
                base::log_exceptions(router_log(), "Router stalled-message task"));
  return std::move(*router.stop_future_);
}

redis_cache::CacheResult<bool> TevRpcRouter::reserve_router_id(const redis_cache::RedisCache& cache,
                                                               std::string_view set_key, std::uint16_t router_id,
                                                               std::chrono::milliseconds hold, std::string_view token) {
  return cache.sadd_marked(set_key, router_id, liveness_key(static_cast<TevId>(router_id) << 16), token, hold);
}

bool TevRpcRouter::stop(RouterStopSender sender) {
  auto& s = *sender.state();
  std::lock_guard lock(s.mutex);
  if (s.sent) return false;
  s.sent = true;
  s.cv.notify_all();
  return s.receiver_alive;
}

}  // namespace tevrpc
