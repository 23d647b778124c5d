#pragma once
// The life of the server process as one sequence on the main thread: build the
// 4-thread runtime, the pool for blocking work and the router's cache pool,
// create and run the router host, create and start the server, wait for SIGINT,
// SIGTERM or SIGHUP, then stop the server, the router host, the two pools and the
// runtime, in that order, within 10 s of the signal whatever the database does
// (the server's stop bounds its database work; queued blocking work runs for
// up to kStopDrainLimit). Templated on the router host and server
// types so that the sequence can be exercised with stand-ins; the program
// uses router::Router and KivServer.
//
// What runs where:
//  - the runtime (kRuntimeThreads threads on one io_context): the listeners,
//    the server's own RPC peer and its procedures, the router host's own
//    tasks, timers and periodic tasks. Nothing on it blocks.
//  - the connection lanes (single-threaded io_contexts, one per processor and
//    at least 4: base::IoLanes::default_count): the router's peer connections
//    and the REST connections' reads and writes, each connection on one lane.
//  - the blocking pool (kBlockingThreads, ServerContext::blocking_pool): the
//    database, synchronous Redis, the directory, files and the outside
//    services' HTTP exchanges, reached through base::run_blocking or
//    base::run_blocking_until. Code that needs it may take it for granted.
//  - the router cache pool (kRouterCacheThreads): the router's cache calls.
//  - the REST handler pool (the RequestRunner's, a thread for every blocking
//    request admitted at once) and its small pool for file reads: the REST
//    requests and those a peer bridges over RPC, unless their work waits on
//    nothing (then where they were read, at once); handlers block there
//    (database, outside services).
//  - a handler that needs async work done on the server's peer (ending a
//    session, requesting a certificate) runs it on the runtime with
//    base::block_on and waits on its own thread.
//
// Records have the target "kiv_server". A FatalStop thrown by a step leaves
// the sequence at once (the process entry turns it into status 101).

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/io_lanes.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "base/quoted.hpp"
#include "config/config.hpp"
#include "config/fatal_stop.hpp"
#include "router/server_link.hpp"

namespace kiv_server {

inline constexpr int kRuntimeThreads = 4;
// Threads of the one pool that runs blocking work (database, synchronous
// Redis, directory, files) off the runtime: see base::run_blocking.
inline constexpr int kBlockingThreads = 8;
// Threads of the router's own pool for its blocking cache calls (Redis, or
// the store in memory): apart from the blocking pool, so that admitting and
// answering peers never waits behind database work. The peers' set-up work
// (admission, Register, Identify) and the lookups of peers already set up
// (Resolve, a Bind's servers) hold at most 3 of them each at once.
inline constexpr int kRouterCacheThreads = 4;
// Threads of the router's pool that decodes peers' large messages and
// encodes its large answers, off the threads that serve the connections.
inline constexpr int kRouterCodecThreads = 2;
inline constexpr int kStartFailedStatus = 1;
// How long after the stop signal queued blocking work may still run.
inline constexpr std::chrono::seconds kStopDrainLimit{8};

namespace entry_detail {

// The task runtime: one io_context run by a fixed number of threads, and the
// connection lanes (single-threaded io_contexts, one per processor) on which
// the router serves its peers' connections.
class Runtime {
 public:
  explicit Runtime(int threads) : work_(boost::asio::make_work_guard(ioc_)) {
    try {
      lanes_.emplace(base::IoLanes::default_count());
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    } catch (const std::exception& e) {
      shutdown();
      throw config::FatalStop("This should never fails, a runtime is needed by the entire implementation", e.what());
    }
  }
  ~Runtime() { shutdown(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  std::vector<boost::asio::any_io_executor> lanes() const {
    return lanes_ ? lanes_->executors() : std::vector<boost::asio::any_io_executor>{};
  }

  // Stops at once: queued handlers are dropped, not run; waits for the
  // threads, then destroys the pending work of every context while all of
  // them still exist (work of one may own objects of another).
  void shutdown() {
    work_.reset();
    ioc_.stop();
    if (lanes_) lanes_->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    ioc_.shutdown();
    if (lanes_) lanes_->shutdown_work();
  }

 private:
  base::IoContext ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<base::IoLanes> lanes_;
  std::vector<std::thread> threads_;
};

// The pool for blocking work, shared through ServerContext and the router
// host. Stopped and joined when the sequence ends, while the runtime still
// runs: queued work is dropped (or first given until a deadline to run),
// running work finishes, and no copy of the handle can end the pool on one of
// its own threads afterwards.
class BlockingPool {
 public:
  explicit BlockingPool(int threads) : pool_(std::make_shared<boost::asio::thread_pool>(threads)) {}
  ~BlockingPool() { shutdown(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  const std::shared_ptr<boost::asio::thread_pool>& handle() const { return pool_; }
  void shutdown() {
    pool_->stop();
    pool_->join();
  }
  // Lets the queued work run until `deadline`, then drops what is still
  // queued and joins as shutdown() does.
  void drain_until(std::chrono::steady_clock::time_point deadline) {
    auto drained = std::async(std::launch::async, [pool = pool_] { pool->join(); });
    if (drained.wait_until(deadline) != std::future_status::ready) pool_->stop();
    drained.wait();
    shutdown();
  }

 private:
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

enum class WaitEnd { Signal, Error, NoEvent };

// The signals that stop the server in order: Ctrl-C, a stop request, and the
// hang-up that a closing terminal or a supervisor sends.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Takes the stop signals from its construction to its end: the first ends
// wait() (one that came before wait(), during the start, is kept for it);
// one that comes while the server stops is logged and ignored, so that it
// cannot cut the stop short (the stop is bounded by itself). Ends before the
// io_context it was made on.
class StopSignals {
 public:
  explicit StopSignals(boost::asio::io_context& ioc) : state_(std::make_shared<State>(ioc)) {
    for (int sig : kStopSignals) {
      if (!added_) state_->set.add(sig, added_);
    }
  }
  ~StopSignals() {
    boost::system::error_code ignored;
    state_->set.cancel(ignored);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks the calling thread until the first stop signal; `waiting` runs
  // once the wait is armed.
  WaitEnd wait(const std::function<void()>& waiting) {
    if (added_) return WaitEnd::Error;
    arm(state_);
    if (waiting) waiting();
    return state_->ended.get_future().get();
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& ioc) : set(ioc) {}
    boost::asio::signal_set set;
    std::promise<WaitEnd> ended;
    bool first = true;  // only the handler touches it, one at a time
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->set.async_wait([state](const boost::system::error_code& e, int sig) {
      if (e) {
        if (state->first) {
          state->first = false;
          state->ended.set_value(e == boost::asio::error::operation_aborted ? WaitEnd::NoEvent : WaitEnd::Error);
        }
        return;
      }
      if (state->first) {
        state->first = false;
        state->ended.set_value(WaitEnd::Signal);
      } else {
        base::logger("kiv_server")->warn("Signal {} while stopping: the stop goes on", sig);
      }
      arm(state);
    });
  }

  std::shared_ptr<State> state_;
  boost::system::error_code added_;  // why a stop signal could not be taken
};

// Stops the server; what its stop leaves to do once the blocking work has
// ended (nothing for a server whose stop returns nothing).
template <class ServerT>
std::function<void()> stop_server(ServerT&& server) {
  if constexpr (std::is_void_v<decltype(ServerT::stop(std::move(server)))>) {
    ServerT::stop(std::move(server));
    return [] {};
  } else {
    return ServerT::stop(std::move(server));
  }
}

}  // namespace entry_detail

// Runs the sequence with `config` and returns the exit status: 0 after a stop
// signal (a later one does not cut the stop short), 1 after a failed start of the router host or the server.
template <class RouterT, class ServerT>
int run_entry(config::Config config, const std::function<void()>& waiting = {}) {
  static const auto& log = base::logger("kiv_server");
  // The listeners' connection places: one pool of the open files that the
  // rest of the process does not need, from which both listeners take them
  // (base::OpenFileShares). Made before the listeners and declared before the
  // runtime: it ends after both listeners and after every thread that serves
  // their connections is joined.
  const base::Shares places = base::OpenFileShares::current().pool();
  entry_detail::Runtime runtime(kRuntimeThreads);
  // From here a stop signal stops the server in order (one during the start
  // once the start is done); declared after the runtime: ends before it.
  entry_detail::StopSignals signals(runtime.context());
  entry_detail::BlockingPool blocking(kBlockingThreads);  // declared after the runtime: ends before it
  entry_detail::BlockingPool router_cache(kRouterCacheThreads);
  entry_detail::BlockingPool router_codec(kRouterCodecThreads);

  auto router = [&] {
    if constexpr (requires(typename RouterT::HostOptions o) { o.connection_executors = runtime.lanes(); }) {
      typename RouterT::HostOptions options;
      options.connection_executors = runtime.lanes();
      options.codec_pool = router_codec.handle();
      const base::ListenerPlaces rpc_places{places, base::OpenFileShares::kRpcPart};
      if constexpr (requires { options.connection_places = rpc_places; }) options.connection_places = rpc_places;
      return RouterT::create(config, runtime.context().get_executor(), router_cache.handle(), std::move(options));
    } else {
      return RouterT::create(config, runtime.context().get_executor(), router_cache.handle());
    }
  }();
  if (!router) {
    log->error("Unable to initialize router: {}", router.error());
    return kStartFailedStatus;
  }
  // The server's interfaces get their ids before the router accepts any peer.
  if constexpr (requires { ServerT::server_interfaces(); }) {
    if (auto registered = router->register_server_interfaces(ServerT::server_interfaces()); !registered) {
      log->error("Unable to launch the router: {}", registered.error());
      return kStartFailedStatus;
    }
  }
  if (auto ran = router->run(); !ran) {
    log->error("Unable to launch the router: {}", ran.error());
    return kStartFailedStatus;
  }
  auto server = ServerT::create(std::move(config), blocking.handle(), router->server_link());
  if (!server) {
    log->error("Unable to initialize KivServer: {}", base::quoted(server.error()));
    return kStartFailedStatus;
  }
  // The REST connections share the router's connection lanes, and its pool of places.
  auto started = [&] {
    const base::ListenerPlaces rest_places{places, base::OpenFileShares::kRestPart};
    if constexpr (requires { server->start(runtime.context(), runtime.lanes(), rest_places); }) {
      return server->start(runtime.context(), runtime.lanes(), rest_places);
    } else if constexpr (requires { server->start(runtime.context(), runtime.lanes()); }) {
      return server->start(runtime.context(), runtime.lanes());
    } else {
      return server->start(runtime.context());
    }
  }();
  if (!started) {
    log->error("Unable to launch kiv-server {}", started.error());
    return kStartFailedStatus;
  }

  if (signals.wait(waiting) == entry_detail::WaitEnd::Error) {
    log->error("There was an error during the execution");
  }
  const auto stopping = std::chrono::steady_clock::now();
  log->info("Shutting down kiv-server...");
  auto finish_stop = entry_detail::stop_server(std::move(*server));
  log->info("Shutting down router...");
  RouterT::stop(std::move(*router));
  // Work already queued (the departed peers' records among it) runs while the stop's time allows.
  blocking.drain_until(stopping + kStopDrainLimit);
  router_cache.shutdown();
  router_codec.shutdown();
  finish_stop();
  return 0;
}

}  // namespace kiv_server
