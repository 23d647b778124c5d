/*
 * Assembles the HTTP application from its middlewares and controllers and runs it for two kinds of
 * callers: connections taken by a RestListener and requests bridged from peers. HttpServer::create
 * builds the application, and the constructor puts one RequestRunner in front of it that both ways
 * share, so its limits cover them together. start adds a listener that feeds the runner;
 * peer_dispatch returns a function that reaches the runner without one. stop closes the listener
 * first and the runner last, and the mutex in running_ guards the listener pointer that start,
 * stop, running and port use.
 */
#include "http/http_server.hpp"

#include <algorithm>
#include <exception>

#include "auth/key_source.hpp"
#include "auth/machine_lookup.hpp"
#include "auth/user_lookup.hpp"
#include "base/async.hpp"
#include "base/open_files.hpp"
#include "db/repository.hpp"
#include "http/admin_guard.hpp"
#include "http/health_check.hpp"
#include "http/log.hpp"
#include "http/middlewares/auth.hpp"
#include "http/middlewares/cors.hpp"
#include "http/middlewares/file_middleware.hpp"
#include "http/rest_listener.hpp"
#include "metrics/server_metrics.hpp"
#include "services/service_cell.hpp"

// The controllers, one include each (see load_controllers).
#include "http/controllers/account.hpp"
#include "http/controllers/connection.hpp"
#include "http/controllers/machine.hpp"
#include "http/controllers/pki.hpp"
#include "http/controllers/publish.hpp"
#include "http/controllers/session.hpp"
#include "http/controllers/user.hpp"
#include "http/controllers/orvo.hpp"
#include "http/controllers/well_known.hpp"
#include "http/controllers/group.hpp"
#include "http/controllers/role.hpp"
#include "http/controllers/web.hpp"

namespace kiv_server::http {
namespace net = boost::asio;

namespace {

// The identity service's token key, for access tokens: its cache, and its
// discoveries run apart from the requests' threads.
class MorskKeySource final : public auth::AccessTokenKeySource {
 public:
  explicit MorskKeySource(morsk::MorskClient client) : client_(std::move(client)) {}
  std::optional<std::string> public_key(std::optional<std::string_view> kid) const override {
    return client_.cached_public_key(kid);
  }
  Readiness readiness(std::optional<std::string_view> kid) const override {
    // Translates the client's states into those of the authentication layer. Unknown leaves the
    // switch and shares the final return, so a state without a case of its own would also count as
    // unknown.
    switch (client_.key_readiness(kid)) {
      case morsk::KeyDiscovery::Readiness::Known: return Readiness::Known;
      case morsk::KeyDiscovery::Readiness::Discovering: return Readiness::Discovering;
      case morsk::KeyDiscovery::Readiness::Unknown: break;
    }
    return Readiness::Unknown;
  }
  void when_ready(std::optional<std::string_view> kid, std::function<void()> ready) const override {
    client_.when_key_ready(kid, std::move(ready));
  }
  std::optional<std::string> key_after_failure(std::optional<std::string_view> kid,
                                               std::string_view failed_pem) const override {
    return client_.public_key_after_failure(kid, failed_pem);
  }

 private:
  morsk::MorskClient client_;
};

// The machines of the machine collection, for HTTP signatures, and the users
// of the user collection, for the deletion mark of the user credentials act for.
class RepositoryRecords final : public auth::MachineLookup, public auth::UserLookup {
 public:
  explicit RepositoryRecords(db::Repositories repositories) : repositories_(std::move(repositories)) {}
  base::Result<std::optional<model::Machine>, db::RepositoryError> find_machine(
      std::string_view machine_id) const override {
    // A missing collection is reported as an error, not as an empty answer, so the caller can tell
    // "cannot look" from "no such machine".
    if (!repositories_.machine) return base::Unexpected(db::RepositoryError::uninitialized());
    return repositories_.machine->find_one(db::filter_eq("machine_id", std::string(machine_id)));
  }
  // Answers true only for a stored user that carries a deletion time. A malformed id or an id
  // without a record gives false, while a failed lookup or a missing collection gives an error and
  // not false.
  base::Result<bool, db::RepositoryError> is_deleted(std::string_view user_id) const override {
    auto id = model::ObjectId::from_hex(user_id);
    if (!id) return false;
    if (!repositories_.user) return base::Unexpected(db::RepositoryError::uninitialized());
    auto found = repositories_.user->find_by_id(*id);
    if (!found) return base::Unexpected(std::move(found).error());
    return *found && (*found)->deleted_at.has_value();
  }

 private:
  db::Repositories repositories_;
};

// A controller of one GET route "/" (the direct routes).
Controller get_root(std::string_view base, Handler handler, Work work) {
  std::vector<Route> routes;
  routes.push_back(Route{"GET", fixed_pattern("/"), {}, std::move(handler), work});
  return Controller(base, std::move(routes));
}

// The handler owns its copy of the context. It is marked as database work because the check waits
// for a ping, which must not happen on the thread that answers inline routes.
Controller health_controller(ServerContext context) {
  return get_root(
      "/health",
      [context = std::move(context)](Request&, const PathParams&) -> Reply { return health_check(context); },
      Work::Database);
}

Controller metrics_controller() {
  return get_root(
      "/metrics",
      [](Request& req, const PathParams&) -> Reply {
        Response res;
        metrics::metrics_response(req, res);
        return res;
      },
      Work::Inline);
}

Controller publish_controller() {
  controllers::PublishController publish(services::service_cell());
  std::vector<Route> routes;
  routes.push_back(Route{"GET",
                         fixed_pattern("/key"),
                         {},
                         [publish](Request& req, const PathParams&) { return publish.key(req); },
                         Work::Inline});
  return Controller("/publish", std::move(routes));
}

Controller well_known_controller(const ServerContext& context) {
  // The settings are read from the context here, once. The handler captures a copy of the
  // controller, so it needs no context and can answer inline.
  auto well_known = controllers::WellKnownController::from_context(context);
  std::vector<Route> routes;
  routes.push_back(
      Route{"GET",
            fixed_pattern("/configuration"),
            {},
            [well_known](Request& req, const PathParams&) -> Reply { return well_known.configuration(req); },
            Work::Inline});
  return Controller("/.well-known", std::move(routes));
}

// The page routes of the web application: they get the index page, not a file.
constexpr std::string_view kPageRoutes[] = {"/web/login", "/web/dashboard", "/web/user", "/web/connection",
                                            "/web/session"};

}  // namespace

// One records object is passed twice, as the machine lookup and as the user lookup, since it
// implements both interfaces. Each call builds a new authenticator: load_middlewares makes one for
// the chain and load_controllers another for the OrvoController.
std::shared_ptr<const middlewares::AuthMiddleware> make_authenticator(const ServerContext& context) {
  auto records = std::make_shared<const RepositoryRecords>(context.repositories);
  return std::make_shared<const middlewares::AuthMiddleware>(
      context.config.api_key, std::make_shared<const MorskKeySource>(context.morsk_client), records, records,
      services::service_cell());
}

Guard admin_guard(const ServerContext& context) { return AdminGuard(context).as_guard(); }
// The extra argument makes the guard admit requests bridged from peers as well, which the peer
// routes of the session controller need.
Guard peer_admin_guard(const ServerContext& context) { return AdminGuard(context, true).as_guard(); }

// Builds the chain in the order files, CORS, authentication, which is the order HttpApp receives;
// a new entry has to be placed with that in mind.
std::vector<MiddlewareEntry> load_middlewares(const ServerContext& context, const HttpServerOptions& options) {
  http_log()->info("Loading http middlewares");
  std::vector<MiddlewareEntry> chain;

  // The middleware object is shared because the entry's function is copyable and captures it by
  // pointer, so copies of the function use the same object.
  auto files = std::make_shared<const middlewares::FileMiddleware>(options.web_root, "web");
  MiddlewareEntry file_entry;
  file_entry.middleware = [files](Request& req, Response& res) { return files->resolve(req, res); };
  file_entry.stage = [](const Request&) { return Stage{Work::Files, true}; };
  file_entry.include.push_back(fixed_pattern("/web/"));
  // The page routes have no file of their own under the web root. Leaving them out lets a request
  // such as "/web/dashboard" pass on to the web controller, which answers with the index page,
  // while other paths under "/web/" are looked up as files first.
  for (auto page : kPageRoutes) file_entry.exclude.push_back(fixed_pattern(page));
  chain.push_back(std::move(file_entry));

  chain.push_back(MiddlewareEntry{middlewares::cors_middleware, {fixed_pattern("/")}, {}, middlewares::cors_stage});

  chain.push_back(middlewares::AuthMiddleware::mount(make_authenticator(context)));
  return chain;
}

// The controllers in mount order, each with its own context copy. To mount a
// controller, replace its slot's comment with its line (and its include's
// slot at the top of this file).
std::vector<Controller> load_controllers(const ServerContext& context, const HttpServerOptions& options) {
  http_log()->info("Loading http controllers");
  std::vector<Controller> c;
  c.push_back(controllers::AccountController::register_routes(context, admin_guard(context)));

  c.push_back(controllers::ConnectionController::register_routes(context, admin_guard(context)));

  c.push_back(health_controller(context));

  c.push_back(controllers::MachineController::register_routes(context));

  c.push_back(metrics_controller());

  c.push_back(controllers::PkiController::register_routes(context));

  c.push_back(publish_controller());

  // This controller gets the guard that admits peers; the account, connection, user, group and
  // role controllers get the one that refuses them.
  c.push_back(controllers::SessionController::register_routes(context, peer_admin_guard(context)));

  c.push_back(controllers::UserController::register_routes(context, admin_guard(context)));

  c.push_back(controllers::OrvoController::register_routes(context, make_authenticator(context)));

  c.push_back(well_known_controller(context));

  c.push_back(controllers::GroupController::register_routes(context, admin_guard(context)));

  c.push_back(controllers::RoleController::register_routes(context, admin_guard(context)));

  http_log()->info("Configuring http router");
  // The index page is read here, while the controllers are loaded, and held in memory from then
  // on, so a changed file is not seen until they are loaded again. A page that cannot be opened
  // becomes an empty text and does not keep the server from being built.
  c.push_back(controllers::web_controller(controllers::load_index_page(options.web_root)));
  return c;
}

// Turns a request that came over the RPC network into the form the application handles, so that
// peers and direct clients go through the same middlewares and controllers.
Request request_from_peer(tev::HttpRequest incoming, base::Source source) {
  Request request;
  request.source = source;
  request.method = std::move(incoming.method);
  request.target = std::move(incoming.target);
  for (auto& [name, value] : incoming.headers) request.headers.add(std::move(name), std::move(value));
  // Written after the peer's own headers have been added, and with set instead of add, so that the
  // value comes from the source id of the message. A message from id 42 carries "42" here.
  request.headers.set("Tev-Src-Id", std::to_string(incoming.source_tev_id));
  request.body = std::move(incoming.body);
  // The mark holds the id as a number outside the headers. Handlers that must know which peer is
  // calling use it, because no header text can produce it.
  request.peer = PeerMark{incoming.source_tev_id};
  return request;
}

tev::HttpResponse response_to_peer(Response response) {
  tev::HttpResponse out;
  out.status = response.status;
  out.headers = response.headers.fields();
  // A shared body may be in use by other answers, as the index page is, so its bytes are copied; a
  // body that belongs to this response alone is moved.
  out.body = response.shared_body ? std::string(response.shared_body->view()) : std::move(response.body);
  return out;
}

namespace {

// The listener's limits. Its connections take their places from `places`,
// the pool the program shares between its listeners, or else hold at most
// the places the process's open files leave the listeners
// (base::OpenFileShares): past them a connection could not even be
// accepted, and what the database, Redis and NATS need would be taken.
RestLimits listener_limits(std::optional<base::ListenerPlaces> places) {
  RestLimits limits;
  if (places) {
    // The capacity has to be read before the next line moves the pool away. With a shared pool the
    // listener's own limit equals the whole capacity, and the pool decides how the places are
    // divided.
    limits.max_connections = static_cast<std::size_t>(places->pool.capacity());
    limits.places = std::move(places);
  } else if (const auto files = base::OpenFileShares::current(); files.places < limits.max_connections) {
    limits.max_connections = static_cast<std::size_t>(files.places);
    http_log()->info("The http listener holds at most {} connections: what the open-file limit of {} leaves it",
                     limits.max_connections, files.limit);
  }
  // One source can never be allowed more than the listener holds in all: with 100 connections in
  // total, a limit of 200 per source becomes 100. This comes last so that it sees the total that
  // either branch has set.
  limits.max_connections_per_source = std::min(limits.max_connections_per_source, limits.max_connections);
  return limits;
}

RunnerLimits runner_limits(const HttpServerOptions& options) {
  RunnerLimits limits;
  limits.blocking = options.max_blocking_requests;
  limits.database_threads = options.database_threads;
  limits.per_peer = options.max_requests_per_peer;
  return limits;
}

// A request bridged from a peer, answered within `limit` or not at all.
net::awaitable<std::optional<tev::HttpResponse>> handle_for_peer(std::shared_ptr<RequestRunner> runner,
                                                                 std::chrono::milliseconds limit, base::Source source,
                                                                 tev::HttpRequest incoming) {
  // The coroutine takes its arguments by value, so the runner and the request live in its frame
  // while it is suspended, even if the caller has gone.
  auto response = co_await runner->respond(request_from_peer(std::move(incoming), source), limit);
  if (!response) co_return std::nullopt;
  co_return response_to_peer(std::move(*response));
}

}  // namespace

// Members are initialised in the order of their declaration, and runner_ is built from app_ and
// options_, so those two must stay declared before it. The listener and its mutex sit behind a
// pointer because a mutex cannot be moved, while the server can.
HttpServer::HttpServer(HttpAppPtr app, HttpServerOptions options)
    : app_(std::move(app)),
      options_(std::move(options)),
      runner_(std::make_shared<RequestRunner>(app_, runner_limits(options_))),
      running_(std::make_unique<Running>()) {}

HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;

HttpServer::~HttpServer() { stop(); }

base::Result<HttpServer, std::string> HttpServer::create(const ServerContext& context, HttpServerOptions options) {
  auto middlewares = load_middlewares(context, options);
  auto controllers = load_controllers(context, options);
  auto app = std::make_shared<const HttpApp>(std::move(middlewares), std::move(controllers));
  // One database thread for each connection the pool can hold. It must be set before the server is
  // constructed, because the constructor passes the value to the runner; without a pool the
  // caller's value stands.
  if (context.repositories.pool) options.database_threads = context.repositories.pool->max_size();
  return HttpServer(std::move(app), std::move(options));
}

// The returned function captures the runner and two options, not the server itself, so it stays
// valid when the server is moved or destroyed.
tev::HttpDispatch HttpServer::peer_dispatch() const {
  return [runner = runner_, limit = options_.peer_request_limit,
          peer_source = options_.peer_source](tev::HttpRequest request) {
    // The callback that maps a peer to its source is optional; without one, every peer gets the
    // default source.
    const auto source = peer_source ? peer_source(request.source_tev_id) : base::Source();
    return handle_for_peer(runner, limit, source, std::move(request));
  };
}

base::Result<void, std::string> HttpServer::start(net::any_io_executor executor,
                                                  std::vector<net::any_io_executor> lanes,
                                                  std::optional<base::ListenerPlaces> places) {
  auto listener =
      std::make_unique<RestListener>(executor, runner_, listener_limits(std::move(places)), std::move(lanes));
  // The new listener is started before the lock is taken and before the old one is touched, so a
  // failed start returns its error and leaves a listener that was already running in place.
  if (auto started = listener->start(options_.host, options_.port); !started) return started;
  std::lock_guard lock(running_->mutex);
  // An earlier listener is stopped before the assignment below destroys it.
  if (running_->listener) running_->listener->stop();
  running_->listener = std::move(listener);
  return {};
}

void HttpServer::stop(std::optional<std::chrono::steady_clock::time_point> drain_by) {
  if (!running_) return;  // moved from
  std::unique_ptr<RestListener> listener;
  {
    // The listener is taken out under the lock and closed outside it, so running and port do not
    // wait for the drain and at once report that nothing runs. A second stop finds no listener and
    // goes straight on to the runner.
    std::lock_guard lock(running_->mutex);
    listener = std::move(running_->listener);
  }
  if (listener) {
    // With a deadline, new connections are refused first and those in progress get until then to
    // finish; without one they are cut at once.
    if (drain_by) {
      listener->stop_accepting();
      if (!listener->wait_closed(*drain_by)) {
        http_log()->warn("Http requests still in progress at the end of the stop are cut short");
      }
    }
    listener->stop();
    // The listener is destroyed before the runner is stopped, since it hands its requests to that
    // runner.
    listener.reset();
  }
  // Also when the listener never ran: the handlers of requests bridged from
  // peers run there. Requests bridged after this get no handler and end at
  // their limit.
  runner_->stop();
}

bool HttpServer::running() const {
  std::lock_guard lock(running_->mutex);
  return running_->listener != nullptr;
}

// Counts the requests of both ways in, direct and bridged, because they share the runner.
std::size_t HttpServer::blocking_requests() const { return runner_->blocking_in_progress(); }

// Gives 0 while no listener runs. The port is asked of the listener and not taken from the
// options.
unsigned short HttpServer::port() const {
  std::lock_guard lock(running_->mutex);
  return running_->listener ? running_->listener->port() : 0;
}

}  // namespace kiv_server::http
