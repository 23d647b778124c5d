#include "router/router.hpp"

#include "analytics/keen_client.hpp"
#include "auth/token_service.hpp"
#include "base/log.hpp"
#include "base/quoted.hpp"
#include "metrics/server_metrics.hpp"
#include "model/field_types.hpp"
#include "redis_cache/redis_cache.hpp"
#include "router/host_log.hpp"
#include "router/interceptor.hpp"
#include "router/job_timer.hpp"
#include "router/pop_check.hpp"
#include "router/router_id.hpp"
#include "router/statistics.hpp"
#include "router/tls_identity.hpp"
#include "tevrpc/router.hpp"

namespace kiv_server::router {

KIV_LOGGER(host_log, "kiv_server::router::router")

struct Router::State {
  bool ran = false;
  RouterHostOptions options;
  std::optional<redis_cache::RedisCache> cache;
  std::optional<std::uint16_t> reserved_id;  // cluster: ours in kRouterIdSet until released
  std::string token;                         // cluster: the token of this start, under which the id is held
  std::uint16_t router_id = 0;
  std::optional<tevrpc::TevRpcRouter> tev_router;  // until run() spawns it
  std::optional<tevrpc::RouterStopSender> stop_sender;
  std::optional<tevrpc::RouterStopFuture> stop_future;
  std::optional<tevrpc::RouterReleaser> releaser;
  std::shared_ptr<RouterInterceptor> interceptor;
  std::optional<analytics::KeenClient> keen_client;
  std::string statistics_id;
  std::unique_ptr<JobTimer> statistics_timer;
  bool shut_down = false;

  // Everything stop() does; also when the host is released without it.
  void shut_down_once() {
    if (shut_down) return;
    shut_down = true;
    if (stop_sender) (void)tevrpc::TevRpcRouter::stop(std::move(*stop_sender));
    stop_sender.reset();
    statistics_timer.reset();
    if (interceptor) interceptor->stop_reader();
    // What this router's peers hold in the shared cache goes back, and their
    // partners on other routers are told, while the bridge still writes;
    // the router stays alive and its id in the set until then (the release
    // lets it go), so that a stop cut short is cleaned up by another router
    // as a crash is, and no other router cleans up beside the stop.
    if (releaser && cache && cache->is_redis()) {
      // Each slice's notices are written before its contexts go (bounded:
      // a NATS that takes nothing fails them back meanwhile).
      auto written = [bridge = interceptor] {
        if (bridge) (void)bridge->wait_written(RouterInterceptor::kOutgoingDeadline);
      };
      (void)releaser->release_all(written);
    } else if (reserved_id && cache) {
      if (auto r = cache->srem(kRouterIdSet, *reserved_id); !r) {
        host_log()->error("Unable to release the router id {}: {}", *reserved_id, r.error().display());
      }
    }
    reserved_id.reset();
    interceptor.reset();
    keen_client.reset();
  }
  ~State() { shut_down_once(); }
};

Router::Router(config::Config config, boost::asio::any_io_executor executor,
               std::shared_ptr<boost::asio::thread_pool> cache_pool)
    : config_(std::move(config)),
      executor_(std::move(executor)),
      cache_pool_(std::move(cache_pool)),
      state_(std::make_unique<State>()) {}

Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

base::Result<Router, std::string> Router::create(config::Config config, boost::asio::any_io_executor executor,
                                                 std::shared_ptr<boost::asio::thread_pool> cache_pool) {
  return create(std::move(config), std::move(executor), std::move(cache_pool), RouterHostOptions{});
}

base::Result<Router, std::string> Router::create(config::Config config, boost::asio::any_io_executor executor,
                                                 std::shared_ptr<boost::asio::thread_pool> cache_pool,
                                                 RouterHostOptions options) {
  const auto& r = config.kiv_router;
  const bool cluster = config.mode == config::StartupMode::Cloud;
  auto failed = [](std::string_view cause) {
    return base::Unexpected(std::string(kConfigurationFailed) + base::quoted(cause));
  };
  if (cluster && !r.redis_host) return base::Unexpected(std::string(kNoRedis));
  // Checked before an id is reserved, so that a refused configuration holds none.
  if (cluster && (!r.nats_host || !r.nats_username || !r.nats_password)) return failed(kNoNats);

  Router host(std::move(config), std::move(executor), std::move(cache_pool));
  State& s = *host.state_;
  s.options = options;
  const auto& rs = host.config_.kiv_router;

  // The cache and the router id.
  if (cluster) {
    auto cache = redis_cache::RedisCache::new_redis(*rs.redis_host, rs.redis_password, std::nullopt);
    if (!cache) {
      // The start-up text says only that Redis is needed; the cause (Redis's
      // own answer to a refused AUTH, say) is told here.
      host_log()->error("Unable to open the Redis cache at {}: {}", *rs.redis_host, cache.error().display());
      return base::Unexpected(std::string(kNoRedis));
    }
    s.cache.emplace(std::move(cache).value());
    s.token = model::Uuid::random().to_string();
    auto id = draw_router_id(*s.cache, options, s.token);
    if (!id) return base::Unexpected(std::string(kNoRouterId));
    s.reserved_id = *id;  // released by the host from here on, also when create fails
    s.router_id = *id;
  } else {
    s.cache.emplace(redis_cache::RedisCache::new_memory());
  }

  // The listener's TLS identity.
  std::optional<tevrpc::TlsOptions> tls;
  if (host.config_.cert_path && host.config_.pkey_path) {
    auto loaded = load_tls_identity(*host.config_.cert_path, *host.config_.pkey_path);
    if (!loaded) return base::Unexpected(std::string(kTlsIdentityFailed) + loaded.error());
    tls.emplace(std::move(loaded).value());
  }

  tevrpc::RouterOptions router_options;
  router_options.cache_pool = host.cache_pool_;
  router_options.reserved_names = {std::string(kServerPeerName)};
  if (cluster) {
    router_options.router_id_set = std::string(kRouterIdSet);
    router_options.liveness_token = s.token;
    router_options.liveness_ttl = options.liveness_ttl;
    router_options.liveness_refresh = options.liveness_refresh;
    // The inbox of messages from other routers holds the bridge's share of their budget.
    router_options.remote_inbox_bytes = RouterInterceptor::kInboxBytes;
  }
  router_options.connection_executors = options.connection_executors;
  router_options.connection_places = options.connection_places;
  router_options.codec_pool = options.codec_pool;
  auto [tev_router, stop_sender] =
      tevrpc::TevRpcRouter::create(s.router_id, *s.cache, rs.listener_url, std::move(tls), router_options);
  s.stop_sender.emplace(std::move(stop_sender));
  s.releaser.emplace(tev_router.releaser());
  host.server_link_ = ServerLink([connector = tev_router.in_process_connector()] { return connector.connect(); },
                                 [peers = tev_router.peer_directory()](std::uint32_t tev_id) {
                                   return peers.source_address(tev_id);
                                 });
  // The router runs the check on its pool (it reads the key file and verifies a signature).
  tev_router.set_http_handshake_callback([check = std::make_shared<const PopCheck>(host.config_.keys)](
                                             std::string_view payload) { return check->on_http_handshake(payload); });

  // The analytics client of the statistics job.
  if (host.config_.keen_project_id && host.config_.keen_api_key) {
    auto keen = analytics::KeenClient::with_update_interval(
        analytics::KeenClient::create(options.keen_base_url, *host.config_.keen_project_id, *host.config_.keen_api_key),
        std::nullopt);
    keen.start();
    s.keen_client.emplace(std::move(keen));
    host_log()->info("Keen client configured: data will be sent to keen");
  } else {
    host_log()->warn("Keen client not configured.");
  }
  s.statistics_id = model::Uuid::random().to_string();

  // The bridge to the other routers of the cluster.
  if (cluster) {
    NatsSettings nats{*rs.nats_host, *rs.nats_username, *rs.nats_password, options.nats_first_pause,
                      options.nats_max_pause};
    auto bridge =
        RouterInterceptor::connect(tev_router.shared_state(), tev_router.tev_id_base(), nats, tev_router.lease());
    if (!bridge) return failed(bridge.error());
    tev_router.set_multi_router_peer(*(*bridge)->handler());
    s.interceptor = std::move(bridge).value();
  }
  s.tev_router.emplace(std::move(tev_router));
  return host;
}

std::uint16_t Router::router_id() const { return state_->router_id; }

base::Result<void, std::string> Router::register_server_interfaces(std::vector<tevrpc::TevRpcIfaceDef> defs) {
  if (!state_->tev_router) return base::Unexpected(std::string(kTooLate));
  if (auto r = state_->tev_router->register_ifaces(defs); !r) return base::Unexpected(r.error().display());
  return {};
}

base::Result<void, std::string> Router::run() {
  State& s = *state_;
  if (s.ran || !s.tev_router) return base::Unexpected(std::string(kRunTwice));
  s.ran = true;
  tevrpc::TevRpcRouter tev_router = std::move(*s.tev_router);
  s.tev_router.reset();

  tev_router.set_peer_added_callback([](tevrpc::TevId) { metrics::kiv_router_current_connections().inc(); });
  tev_router.set_peer_removed_callback(
      [notify = server_link_.removal_notifier()](tevrpc::TevId id, const auto&, const std::string& source) {
        metrics::kiv_router_current_connections().dec();
        notify(id, source);
      });

  s.statistics_timer = std::make_unique<JobTimer>(
      s.options.statistics_period, [keen = s.keen_client, id = s.statistics_id] { send_statistics(keen, id); });

  host_log()->info("Starting listeners on {}", config_.kiv_router.listener_url);
  auto spawned = tevrpc::TevRpcRouter::spawn(std::move(tev_router), executor_);
  if (!spawned) return base::Unexpected(std::string(kSpawnFailed) + spawned.error().display());
  s.stop_future.emplace(std::move(spawned).value());
  return {};
}

void Router::stop(Router&& router) {
  Router released = std::move(router);
  if (released.state_) released.state_->shut_down_once();
}

}  // namespace kiv_server::router
