#include "server.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "base/quoted.hpp"
#include "config/cli.hpp"
#include "config/fatal_stop.hpp"
#include "entry.hpp"
#include "redis_cache/redis_cache.hpp"
#include "services/session_tasks.hpp"

namespace kiv_server {
namespace server_detail {

KIV_LOGGER(log, "kiv_server::server")

// The database's address as a log line may show it: scheme, hosts and
// database name, without the credentials or the options (which may hold
// secrets too).
std::string database_address(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "(not a URL)";
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('?'));
  const auto hosts_end = std::min(rest.find('/'), rest.size());
  std::string_view hosts = rest.substr(0, hosts_end);
  if (auto at = hosts.rfind('@'); at != std::string_view::npos) hosts.remove_prefix(at + 1);
  return base::printable(fmt::format("{}://{}{}", url.substr(0, scheme_end), hosts, rest.substr(hosts_end)));
}

// One record of what runs: the version, the mode, the addresses bound and
// the database (and, for a cluster's router, its Redis and NATS).
std::string startup_record(const config::Config& c, std::string_view rest_host, unsigned short rest_port) {
  const bool cluster = c.mode == config::StartupMode::Cloud;
  std::string text = fmt::format(
      "kiv-server {} running in mode {}: RPC listener {} (peers reach it at {}), REST listener {}:{}, "
      "database {}",
      config::kVersion, cluster ? "cloud" : "onprem", base::printable(c.kiv_router.listener_url),
      base::printable(c.kiv_router.external_url), rest_host, rest_port, database_address(c.db_url));
  if (cluster) {
    text += fmt::format(", Redis {}, NATS {}", base::printable(c.kiv_router.redis_host.value_or("(none)")),
                        base::printable(c.kiv_router.nats_host.value_or("(none)")));
  }
  return text;
}

// How many servers a database URL names: one for each host of its list
// ("mongodb://a,b,c/..."); a DNS seed list ("mongodb+srv://") names those of
// a replica set, counted as three.
std::uint64_t database_servers(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return 1;
  if (url.substr(0, scheme_end).ends_with("+srv")) return 3;
  std::string_view hosts = url.substr(scheme_end + 3);
  hosts = hosts.substr(0, std::min(hosts.find('/'), hosts.find('?')));
  if (auto at = hosts.rfind('@'); at != std::string_view::npos) hosts.remove_prefix(at + 1);
  return 1 + static_cast<std::uint64_t>(std::count(hosts.begin(), hosts.end(), ','));
}

}  // namespace server_detail

base::DescriptorUse descriptor_use(const config::Config& config, std::size_t lanes) {
  const http::HttpServerOptions http;
  const base::PoolSettings database;
  base::DescriptorUse use;
  // The database pool's clients hold a connection to each server and run the
  // REST database threads' work.
  use.database = database.max_size * server_detail::database_servers(config.db_url);
  if (config.mode == config::StartupMode::Cloud) {
    // The router's pool, and its own connection each for its liveness and its clean-up.
    use.redis = redis_cache::PoolOptions{}.max_size + 2;
    use.nats = 1;
  }
  // A connection for each outside-service exchange at once: the REST
  // requests' outside-service threads, the blocking pool's jobs and the key
  // discovery.
  use.outside = http.max_blocking_requests + kBlockingThreads + 2;
  // Web files read at once (their threads), the log files and the
  // configuration being read.
  use.files = 8;
  // The lanes, the runtime, the blocking, cache and codec pools and the REST
  // request runner's pools.
  use.event_loops = lanes + 8;
  return use;
}

std::string ServicesError::debug() const {
  static constexpr const char* kNames[] = {"TokenServiceError", "EventServiceError", "AccountServiceError",
                                           "TevServiceError"};
  return std::string(kNames[static_cast<int>(kind_)]) + "(" + cause_debug_ + ")";
}

KivServer::KivServer(tev::TevServer tev_server, http::HttpServer http_server, ServerContext context)
    : tev_server_(std::move(tev_server)), http_server_(std::move(http_server)), context_(std::move(context)) {}

base::Result<KivServer, std::string> KivServer::create(config::Config config,
                                                       std::shared_ptr<boost::asio::thread_pool> blocking_pool,
                                                       router::ServerLink link, http::HttpServerOptions http_options,
                                                       base::PoolSettings database) {
  const auto& log = server_detail::log();
  if (!config.morsk.internal_url) return base::Unexpected(std::string(kNoMorskUrl));
  if (!config.morsk.external_url) return base::Unexpected(std::string(kNoExternalUrl));
  auto morsk = morsk::MorskClient::create(
      *config.morsk.internal_url, *config.morsk.external_url, config.morsk.authentication_key, config.orvo_client_id,
      morsk::MorskOptions{.rediscovery_interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              config.morsk.key_rediscovery_interval.to_chrono())});
  if (!morsk) return base::Unexpected(morsk.error().display());

  // On premises, the web application is registered at the identity service
  // for this server's router.
  if (config.mode == config::StartupMode::OnPrem) {
    auto router_url = boost::urls::parse_absolute_uri(config.kiv_router.external_url);
    if (!router_url) {
      return base::Unexpected("kiv_router external url can't be parsed: " + router_url.error().message());
    }
    if (auto registered = morsk->configure_web_client(*router_url); !registered) {
      return base::Unexpected(registered.error().display());
    }
  }

  // PKI clients: both or neither, sharing one cache.
  auto async_varnu = std::make_shared<std::optional<varnu::VarnuClient>>();
  auto sync_varnu = std::make_shared<std::optional<varnu::SyncVarnuClient>>();
  if (config.varnu_url && config.varnu_api_key) {
    auto cache = std::make_shared<varnu::CaChainCache>();
    *async_varnu = varnu::VarnuClient::create(*config.varnu_url, *config.varnu_api_key, cache, blocking_pool);
    *sync_varnu = varnu::SyncVarnuClient::create(*config.varnu_url, *config.varnu_api_key, cache);
  }
  auto ryl = webrtc::RylClient::create(config.ryl_relay.http_url, config.ryl_relay.api_key);
  if (!ryl) return base::Unexpected(ryl.error().display());

  auto pool = db::create_pool(config.db_url, database);
  if (!pool) throw config::FatalStop(std::string(kNoDatabase), pool.error());
  auto repositories = db::Repositories::create(*pool);
  if (!repositories) return base::Unexpected("Unable to load repositories: " + repositories.error().display());

  auto provider = webrtc::choose_provider(config);
  if (!provider) return base::Unexpected(provider.error().display());
  auto ice = webrtc::public_ice_servers(config.ryl_relay.tcp_url);
  if (!ice) return base::Unexpected(ice.error().display());

  std::optional<analytics::KeenClient> keen;
  if (config.keen_project_id && config.keen_api_key) {
    std::optional<std::chrono::nanoseconds> interval;
    if (config.keen_update_interval) interval = config.keen_update_interval->to_chrono();
    keen = analytics::KeenClient::with_update_interval(
        analytics::KeenClient::create(std::nullopt, *config.keen_project_id, *config.keen_api_key), interval);
    keen->start();
    log->info("Keen client configured: data will be sent to keen");
  } else {
    log->warn("Keen client not configured.");
  }

  ServerContext context(std::move(config), std::move(async_varnu), std::move(sync_varnu), std::move(*ryl),
                        std::move(*morsk), std::move(keen), std::move(*provider), std::move(*ice),
                        std::move(*repositories), std::move(blocking_pool));
  // A request a peer bridges counts against the address the peer connected from.
  if (!http_options.peer_source) {
    http_options.peer_source = [weak = link.weak()](std::uint32_t tev_id) {
      auto linked = weak.lock();
      return linked ? base::Source::parse(linked->source_address(tev_id)) : base::Source();
    };
  }
  auto http_server = http::HttpServer::create(context, std::move(http_options));
  if (!http_server) return base::Unexpected(std::move(http_server).error());
  auto tev = tev::TevServer::create(context, http_server->peer_dispatch(), std::move(link));
  if (!tev) return base::Unexpected("Initializing the tev_server failed: " + tev.error());
  context.tev_server = std::make_unique<tev::TevServer>(tev->clone());
  return KivServer(std::move(*tev), std::move(*http_server), std::move(context));
}

base::Result<void, ServicesError> KivServer::start_services(services::ServiceCell& cell,
                                                            boost::asio::any_io_executor executor,
                                                            ServerContext context, tev::TevServer tev_server) {
  return cell.write([&](services::Services& s) -> base::Result<void, ServicesError> {
    using Kind = ServicesError::Kind;
    if (auto r = s.event_service.start(executor, context); !r) {
      return base::Unexpected(ServicesError(Kind::EventServiceError, r.error().display()));
    }
    if (auto r = s.token_service.load_public_key(context.config.keys); !r) {
      return base::Unexpected(ServicesError(Kind::TokenServiceError, r.error().debug()));
    }
    if (auto r = s.token_service.load_private_key(context.config.keys); !r) {
      return base::Unexpected(ServicesError(Kind::TokenServiceError, r.error().debug()));
    }
    if (auto r = s.account_service.start_synchronization(context, executor); !r) {
      return base::Unexpected(ServicesError(Kind::AccountServiceError, r.error().debug()));
    }
    s.tev_service.tev_server = std::move(tev_server);
    return {};
  });
}

base::Result<void, std::string> KivServer::start(boost::asio::io_context& runtime,
                                                 std::vector<boost::asio::any_io_executor> lanes,
                                                 std::optional<base::ListenerPlaces> places) {
  return start(runtime.get_executor(), std::move(lanes), std::move(places));
}

base::Result<void, std::string> KivServer::start(boost::asio::any_io_executor executor,
                                                 std::vector<boost::asio::any_io_executor> lanes,
                                                 std::optional<base::ListenerPlaces> places) {
  const auto& log = server_detail::log();
  auto started = start_services(services::service_cell(), executor, context_, tev_server_.clone());
  if (!started) throw config::FatalStop(std::string(kServicesIncomplete), started.error().debug());

  // Session tasks: polling every 600 s (first after 600 s), clean-up every
  // 3600 s (first at once), each with its own copy of the TevServer; they run
  // until the runtime stops.
  (void)services::schedule_session_tasks(executor, tev_server_);

  log->info("Starting tev server ...");
  if (auto r = tev_server_.start(executor); !r) return r;
  log->info("Tev server succesfully started");

  log->info("Starting http server ...");
  if (auto r = http_server_.start(executor, std::move(lanes), std::move(places)); !r) return r;
  log->info("Http server succesfully started");
  log->info("{}", server_detail::startup_record(context_.config, http_server_.host(), http_server_.port()));
  return {};
}

std::function<void()> KivServer::stop(KivServer&& server) {
  KivServer s = std::move(server);
  const auto& log = server_detail::log();
  auto pool = s.context_.repositories.pool;
  const auto budget_end = std::chrono::steady_clock::now() + kDatabaseStopBudget;
  if (pool) pool->stop_by(budget_end);
  log->info("Terminating http server ...");
  // The requests in progress answer within the same budget as their database work.
  s.http_server_.stop(budget_end);
  log->info("Terminating tev server ...");
  s.tev_server_.stop();
  // Audit events still buffered are written once more before the process ends.
  services::service_cell().write([](services::Services& cell) { cell.event_service.stop(); });
  return [pool, morsk = s.context_.morsk_client] {
    // The services keep the key discovery and the pool until the process
    // ends: their own threads end here, so that nothing of them runs (and
    // logs) while the process ends.
    morsk.shut_down_key_discovery();
    if (!pool) return;
    pool->shut_down();
    if (const auto dropped = pool->dropped_by_stop(); dropped > 0) {
      server_detail::log()->warn("{} database operations could not finish before the stop and were dropped", dropped);
    }
  };
}

}  // namespace kiv_server
