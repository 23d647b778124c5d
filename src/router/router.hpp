#pragma once
// Router: the router host. create() configures it on the calling thread: the
// router cache (memory in OnPrem mode, Redis in a Cloud cluster), the router
// id (0 alone, a free id reserved in the cache set "tevrpc_router_id" in a
// cluster), the listener's TLS identity, the RPC router with its HTTP check
// (PopCheck, run on the cache pool), the analytics client and, in a cluster, the NATS bridge to the other
// routers. run() installs the peer callbacks, schedules the statistics job and
// spawns the RPC router on the runtime. stop() stops it: the statistics job
// is cancelled, the bridge's reader ends, what this router's peers held in a
// shared cache is given back (their partners on other routers are told
// first), and only then is the router id released. A stop cut short before
// that is cleaned up by another router as a crash is. A router of the cluster that dies without a
// stop is cleaned up the same way by a live one, once its liveness lapses
// (RouterOptions::router_id_set).
//
// The name "kiv" is reserved: only connections made through server_link()
// (the server's own peer) can hold it.
//
// Thread-safety: create, register_server_interfaces, run and stop are called
// from the main thread. The callbacks run on the RPC router's tasks.
// Log target: kiv_server::router::router.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/open_files.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "router/server_link.hpp"
#include "tevrpc/message.hpp"

namespace kiv_server::router {

// Timings and endpoints the host takes from here rather than from the
// configuration; the defaults are the production values, tests shorten them.
struct RouterHostOptions {
  // The analytics service's origin (none: the service's own).
  std::optional<std::string> keen_base_url;
  std::chrono::milliseconds statistics_period{60000};
  // The router-id draw: pause after a cache error (doubling up to the
  // maximum) and the time after which it gives up.
  std::chrono::milliseconds id_draw_first_pause{100};
  std::chrono::milliseconds id_draw_max_pause{5000};
  std::chrono::milliseconds id_draw_limit{30000};
  // The RPC router's lease on its id in a cluster (RouterOptions::liveness_ttl
  // and liveness_refresh).
  std::chrono::milliseconds liveness_ttl{15000};
  std::chrono::milliseconds liveness_refresh{5000};
  // The router id to reserve rather than a random one (a test's: a router
  // that draws the id of one that is away); none: drawn.
  std::optional<std::uint16_t> router_id;
  // The NATS reader's pause before reconnecting (doubling up to the maximum):
  // messages for this router's peers are lost until it has subscribed again.
  std::chrono::milliseconds nats_first_pause{100};
  std::chrono::milliseconds nats_max_pause{500};
  // Where the peers' connections run (RouterOptions::connection_executors);
  // empty: on the host's executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
  // Where large messages are decoded and large answers encoded
  // (RouterOptions::codec_pool); the caller stops and joins it after the
  // host's stop. None: on the connections' threads.
  std::shared_ptr<boost::asio::thread_pool> codec_pool;
  // The pool of connection places the RPC listener shares with the REST
  // listener, and its part of it (RouterOptions::connection_places); none:
  // places of its own.
  std::optional<base::ListenerPlaces> connection_places;
};

class Router {
 public:
  using HostOptions = RouterHostOptions;
  static constexpr std::string_view kNoRedis = "Cannot configure router. Redis informations are needed in cluster mode";
  static constexpr std::string_view kNoNats = "Cannot configure router. Nats informations are needed in cluster mode";
  static constexpr std::string_view kConfigurationFailed = "An error occurred during configuration: ";
  static constexpr std::string_view kRunTwice = "Funtion run can't be called twice.";
  static constexpr std::string_view kSpawnFailed = "Failed to spawn router: ";
  static constexpr std::string_view kNoRouterId = "Cannot configure router. No free router id could be reserved";
  static constexpr std::string_view kTlsIdentityFailed = "Cannot load the TLS identity of the router: ";
  static constexpr std::string_view kTooLate = "The server's interfaces must be registered before the router runs";

  // The identity name that only the server's own peer may hold.
  static constexpr std::string_view kServerPeerName = "kiv";

  // `cache_pool`: where the RPC router runs its blocking cache calls
  // (RouterOptions::cache_pool); a pool of the router's own, so that its
  // cache work never waits behind the program's other blocking work.
  static base::Result<Router, std::string> create(config::Config config, boost::asio::any_io_executor executor,
                                                  std::shared_ptr<boost::asio::thread_pool> cache_pool);
  static base::Result<Router, std::string> create(config::Config config, boost::asio::any_io_executor executor,
                                                  std::shared_ptr<boost::asio::thread_pool> cache_pool,
                                                  RouterHostOptions options);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  // A host released without stop() frees the same resources.
  ~Router();

  // Registers the server's interface definitions in the RPC router, so that
  // their ids are settled before any peer is accepted. Before run() only.
  base::Result<void, std::string> register_server_interfaces(std::vector<tevrpc::TevRpcIfaceDef> defs);
  base::Result<void, std::string> run();
  static void stop(Router&& router);

  // The server's own peer's way in (see ServerLink); copies share one link.
  const ServerLink& server_link() const { return server_link_; }

  // This router's id (0 alone) and tev-id base (id << 16).
  std::uint16_t router_id() const;
  tevrpc::TevId tev_id_base() const { return static_cast<tevrpc::TevId>(router_id()) << 16; }

  struct State;

 private:
  Router(config::Config config, boost::asio::any_io_executor executor,
         std::shared_ptr<boost::asio::thread_pool> cache_pool);

  config::Config config_;  // the host's own copy
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::thread_pool> cache_pool_;
  std::unique_ptr<State> state_;
  ServerLink server_link_;
};

}  // namespace kiv_server::router
