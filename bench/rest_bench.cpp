// REST listener throughput, latency and CPU beside references measured in
// this one run, by wrk over keep-alive connections:
//  - routes that touch no database (GET /.well-known/configuration and GET
//    /publish/key) beside nginx serving a static file of the same bytes;
//  - routes that read the database (GET /health, GET /role/ with the API key)
//    beside a C client making the same two database commands with libmongoc
//    (the server's pool checks each client it hands out with buildinfo, then
//    the request runs) on as many clients as that pool holds (20), against
//    the same MongoDB stand-in. The stand-in answers on one thread, on a core
//    of its own, and bounds both sides' throughput, so these compare the CPU
//    each spends per request.
//    The server's requests also take steps the client has no part of: the
//    REST path (the HTTP exchange on the connection lanes and the hand-off to
//    a worker thread and back), then the middleware chain, the route's guard
//    and its handler's steps besides the database (the records decoded, the
//    JSON answer). Two probes measure them at each route's rate in the same
//    pass: the path alone, and the route without its database. The target
//    reads the server's CPU less the latter: its database work alone.
// Beside each run: the CPU per request of the server (on nginx's lines
// nginx's, on the C client's lines that client's), its context switches per
// request, and on the database runs the stand-in's CPU and commands per
// request.
// One pass at 1 connection, then --repeat passes at 64 connections, each with
// every reference next to what it is compared with. Each target reads the
// median over the passes of the per-pass ratio and prints the lowest and
// highest beside it, then met/MISSED.
//
//   rest_bench [--seconds N] [--repeat N] [--only REGEX] [--single no]
//     --only: just the runs whose name matches; --single no: no pass at 1 connection (both for profiling)

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mongoc/mongoc.h>

#include "base/io_lanes.hpp"
#include "db/repositories.hpp"
#include "http/app.hpp"
#include "http/controllers/admin_routes.hpp"
#include "http/http_server.hpp"
#include "http/query.hpp"
#include "http/reply.hpp"
#include "http/request_runner.hpp"
#include "http/rest_listener.hpp"
#include "model/group.hpp"
#include "model/record_codec.hpp"
#include "server_context.hpp"
#include "services/service_cell.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/mongo_standin.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using kiv_server::ServerContext;
using Clock = std::chrono::steady_clock;

constexpr const char* kApiKey = "bench-api-key";
// The server's database pool: its most connections, each checked (buildinfo)
// when it is handed out.
constexpr int kPoolSize = 20;

struct Figures {
  double requests_per_second = 0;
  double p99_ms = 0;
  double requests = 0;
  double cpu_us_per_request = 0;      // the server's, nginx's or the C client's
  double standin_us_per_request = 0;  // the database stand-in's CPU (database runs only)
  double commands_per_request = 0;    // the commands it answered
};

struct ProcessUse {
  double cpu_us = 0;    // user and system
  double switches = 0;  // context switches, voluntary or not
};

// What this process used so far.
ProcessUse process_use() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {us(use.ru_utime) + us(use.ru_stime), static_cast<double>(use.ru_nvcsw + use.ru_nivcsw)};
}

// The middle of `sorted` (the mean of the two middle values of an even count).
double median(const std::vector<double>& sorted) {
  if (sorted.empty()) return 0;
  const auto n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// The CPU time in microseconds used so far by process `root` and its
// children (nginx and its workers), from /proc.
double tree_cpu_us(pid_t root) {
  const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos) continue;
    // After the name: state, ppid, then 9 fields up to utime and stime.
    std::istringstream fields(line.substr(end_of_name + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    if (std::stol(name) == root || ppid == root) total += (utime + stime) * tick_us;
  }
  return total;
}

// The commands the database stand-in has answered so far, from its statistics
// (each reading adds its own few).
double standin_commands(const support::MongoStandin& database) {
  const std::string reply = database.command("admin", R"({"standinStats": 1})");
  static const std::regex counted(R"re("[A-Za-z]+"\s*:\s*\{\s*"\$number(Int|Long)"\s*:\s*"([0-9]+)")re");
  double total = 0;
  for (std::sregex_iterator it(reply.begin(), reply.end(), counted), end; it != end; ++it) total += std::stod((*it)[2]);
  return total;
}

// Runs wrk and reads its request count, "Requests/sec" and the 99% latency line.
std::optional<Figures> run_wrk(const std::string& url, int connections, int seconds, const std::string& header = "") {
  std::vector<std::string> argv{"wrk",
                                "-t",
                                connections == 1 ? "1" : "4",
                                "-c",
                                std::to_string(connections),
                                "-d",
                                std::to_string(seconds) + "s",
                                "--latency"};
  if (!header.empty()) argv.insert(argv.end(), {"-H", header});
  argv.push_back(url);
  support::ChildProcess wrk(argv, support::ChildProcess::Options{.merge_stderr = true});
  const std::string out = wrk.read_all(std::chrono::seconds(seconds + 30));
  wrk.wait(5s);
  Figures f;
  std::smatch m;
  static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex count(R"(([0-9]+) requests in)");
  static const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)");
  static const std::regex errors(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  if (!std::regex_search(out, m, rps)) {
    std::cerr << "wrk said:\n" << out;
    return std::nullopt;
  }
  f.requests_per_second = std::stod(m[1]);
  if (std::regex_search(out, m, count)) f.requests = std::stod(m[1]);
  if (std::regex_search(out, m, p99)) {
    const double v = std::stod(m[1]);
    f.p99_ms = m[2] == "us" ? v / 1000 : m[2] == "s" ? v * 1000 : v;
  }
  if (std::regex_search(out, m, errors)) {
    std::cerr << "wrk counted " << m[1] << " answers that are not 2xx for " << url << "\n";
    return std::nullopt;
  }
  return f;
}

// Runs `pid` (each of its threads) on the last core this process may run on
// and this process, with the threads and children it starts from now on, on
// the others it may run on (all of the machine's, unless it was started on
// some: taskset). Nothing with one core.
void give_last_core_to(pid_t pid) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  int last_core = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) last_core = i;
  }
  cpu_set_t last;
  CPU_ZERO(&last);
  CPU_SET(last_core, &last);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof last, &last);
  }
  cpu_set_t others = allowed;
  CPU_CLR(last_core, &others);
  ::sched_setaffinity(0, sizeof others, &others);
}

// The floor of a database route: `op` made directly with libmongoc by
// `concurrency` threads, each with a client of one pool, for `seconds`.
std::optional<Figures> run_floor(const std::string& db_url, int concurrency, int seconds,
                                 const std::function<bool(mongoc_client_t*)>& op) {
  mongoc_uri_t* uri = mongoc_uri_new(db_url.c_str());
  if (uri == nullptr) return std::nullopt;
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_client_pool_max_size(pool, static_cast<std::uint32_t>(concurrency));
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::vector<double>> latencies(concurrency);
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&, i] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool);
      if (!op(client)) failed = true;  // connects before the clock starts
      ++ready;
      while (!go) std::this_thread::yield();
      auto& mine = latencies[i];
      for (auto t0 = Clock::now(); t0 < end; t0 = Clock::now()) {
        if (!op(client)) {
          failed = true;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      mongoc_client_pool_push(pool, client);
    });
  }
  while (ready < concurrency) std::this_thread::yield();
  const auto start = Clock::now();
  end = start + std::chrono::seconds(seconds);
  go = true;
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  if (failed) return std::nullopt;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) return std::nullopt;
  std::sort(all.begin(), all.end());
  Figures f;
  f.requests = static_cast<double>(all.size());
  f.requests_per_second = f.requests / took;
  f.p99_ms = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  return f;
}

// Runs the database command {`name`: 1}.
// The CPU this process spends per sleep of `hold` when `threads` threads
// sleep in turn for `seconds`: what a thread of the path probe (below) spends
// on its sleep alone, not on the path.
std::optional<double> sleep_cpu_us(int threads, std::chrono::microseconds hold, int seconds) {
  std::atomic<long> sleeps{0};
  const auto before = process_use();
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> sleepers;
  for (int i = 0; i < threads; ++i) {
    sleepers.emplace_back([&] {
      long mine = 0;
      while (Clock::now() < end) {
        std::this_thread::sleep_for(hold);
        ++mine;
      }
      sleeps += mine;
    });
  }
  for (auto& t : sleepers) t.join();
  const auto after = process_use();
  if (sleeps == 0) return std::nullopt;
  return (after.cpu_us - before.cpu_us) / static_cast<double>(sleeps.load());
}

bool command(mongoc_client_t* client, const char* name) {
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_INT32(&command, name, 1);
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(client, "rudurar", &command, nullptr, nullptr, &error);
  bson_destroy(&command);
  return ok;
}

bool ping(mongoc_client_t* client) { return command(client, "ping"); }
// The check the server's pool runs on each connection it hands out.
bool build_info(mongoc_client_t* client) { return command(client, "buildinfo"); }

bool find_roles(mongoc_client_t* client) {
  mongoc_collection_t* roles = mongoc_client_get_collection(client, "rudurar", "role");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(roles, &filter, nullptr, nullptr);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
  }
  bson_error_t error;
  const bool ok = !mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(&filter);
  mongoc_collection_destroy(roles);
  return ok;
}

// nginx serving `dir` on 127.0.0.1:`port`, started in the foreground.
std::unique_ptr<support::ChildProcess> start_nginx(const std::filesystem::path& dir, unsigned short port) {
  std::ofstream(dir / "nginx.conf") << "worker_processes auto;\n"
                                    << "daemon off;\n"
                                    << "pid " << (dir / "nginx.pid").string() << ";\n"
                                    << "error_log " << (dir / "error.log").string() << ";\n"
                                    << "events { worker_connections 4096; }\n"
                                    << "http {\n  access_log off;\n"
                                    << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                                    << "    location / { root " << (dir / "www").string() << "; }\n  }\n}\n";
  auto nginx = std::make_unique<support::ChildProcess>(
      std::vector<std::string>{"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
      support::ChildProcess::Options{.output = support::ChildProcess::Output::Discard});
  return nginx;
}

bool answers(unsigned short port) {
  for (int i = 0; i < 100; ++i) {
    if (int fd = support::connect_loopback(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The body of GET `target` (one request on its own connection); none unless 200.
std::optional<std::string> get_body(unsigned short port, const std::string& target) {
  const int fd = support::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  return answer.substr(head_end + 4);
}

void make_readable(const std::filesystem::path& p) {
  std::filesystem::permissions(p, std::filesystem::perms::all, std::filesystem::perm_options::add);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 2;
  int repeat = 5;
  bool single = true;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--single") single = std::string(argv[i + 1]) != "no";
  }

  // The REST server over the database stand-in, on the runtime of the program
  // (4 threads, and the connection lanes that serve the REST connections), its
  // blocking pool apart; the token key published as the program does.
  support::MongoStandin database;
  // The stand-in stands for a database server of its own: it answers on a
  // core of its own, so that its pace is the same for the server and for the
  // C client, and neither side's other threads slow it.
  give_last_core_to(database.pid());
  auto blocking = std::make_shared<net::thread_pool>(8);
  auto pool = kiv_server::db::create_pool(database.url());
  if (!pool) {
    std::cerr << "no database pool: " << pool.error() << "\n";
    return 1;
  }
  auto repositories = kiv_server::db::Repositories::create(*pool);
  if (!repositories) {
    std::cerr << "no repositories: " << repositories.error().display() << "\n";
    return 1;
  }
  auto key = kiv_server::auth::parse_public_key_pem(support::rsa_key(0).public_pem);
  if (!key) {
    std::cerr << "no token key\n";
    return 1;
  }
  kiv_server::services::service_cell().write(
      [&](kiv_server::services::Services& s) { s.token_service.public_key = std::move(*key); });
  kiv_server::config::Config config;
  config.api_key = kApiKey;
  config.ryl_relay.tcp_url = "relay.test:8080";
  auto ryl = kiv_server::webrtc::RylClient::create("https://relay.test", std::nullopt);
  auto morsk =
      kiv_server::morsk::MorskClient::create("http://127.0.0.1:1", "http://127.0.0.1:1", std::nullopt, std::nullopt);
  ServerContext context(std::move(config), std::make_shared<std::optional<kiv_server::varnu::VarnuClient>>(),
                        std::make_shared<std::optional<kiv_server::varnu::SyncVarnuClient>>(), std::move(*ryl),
                        std::move(*morsk), std::nullopt, kiv_server::webrtc::WebrtcProvider{}, "[]",
                        std::move(*repositories), blocking);
  kiv_server::http::HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  auto server = kiv_server::http::HttpServer::create(context, options);
  net::io_context runtime;
  auto work = net::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { runtime.run(); });
  base::IoLanes lanes(base::IoLanes::default_count());
  if (auto started = server->start(runtime.get_executor(), lanes.executors()); !started) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  const auto port = server->port();

  // The probes, each holding its worker thread as long as a database request
  // does at the rate a route reached (the pool's threads over that rate),
  // then answering; a probe's CPU per request less a thread's sleep of that
  // length is what its steps cost at that rate. Both run on the same lanes
  // and take the database routes' hand-off to a worker thread and back.
  //  - The path probe: a listener of its own whose one route does nothing
  //    else: the HTTP exchange on the lanes and the hand-off, the steps any
  //    request of the REST API takes, whatever its work.
  //  - The route probes: the database routes without their database. A
  //    listener with the server's own middleware chain and, at the same paths,
  //    each route with its own guard and its handler's steps other than the
  //    database's (for GET /role/: the query's paging, the records decoded
  //    from the documents the database gave and the JSON answer), answering
  //    the same bytes. Less the path probe, what a route adds to the REST
  //    path besides its database work.
  std::atomic<long> probe_hold_us{1000};
  auto hold_then = [&probe_hold_us](std::function<kiv_server::http::Reply(kiv_server::http::Request&)> answer) {
    return [&probe_hold_us, answer = std::move(answer)](kiv_server::http::Request& request,
                                                        const kiv_server::http::PathParams&) {
      std::this_thread::sleep_for(std::chrono::microseconds(probe_hold_us.load()));
      return answer(request);
    };
  };
  const kiv_server::http::RunnerLimits probe_limits{.database_threads = static_cast<std::size_t>(kPoolSize)};
  std::vector<kiv_server::http::Controller> path_routes;
  path_routes.emplace_back("/probe", hold_then([](kiv_server::http::Request&) -> kiv_server::http::Reply {
                             kiv_server::http::Response response;
                             response.body = "{}";
                             return response;
                           }),
                           kiv_server::http::Work::Database);
  auto path_runner = std::make_shared<kiv_server::http::RequestRunner>(
      std::make_shared<const kiv_server::http::HttpApp>(std::vector<kiv_server::http::MiddlewareEntry>{},
                                                        std::move(path_routes)),
      probe_limits);
  kiv_server::http::RestListener probe(runtime.get_executor(), path_runner, {}, lanes.executors());

  const auto health_body = get_body(port, "/health");
  auto stored_roles = context.repositories.role->find_all();
  if (!health_body || !stored_roles) {
    std::cerr << "the database routes did not answer\n";
    return 1;
  }
  std::vector<kiv_server::model::BsonDocument> role_documents;
  for (const auto& role : *stored_roles) role_documents.push_back(kiv_server::model::to_bson(role));
  std::vector<kiv_server::http::Controller> route_routes;
  route_routes.emplace_back("/health", hold_then([body = *health_body](kiv_server::http::Request&) {
                              return kiv_server::http::Reply(kiv_server::http::Response{200, {}, body});
                            }),
                            kiv_server::http::Work::Database);
  std::vector<kiv_server::http::Route> role_routes;
  role_routes.push_back(kiv_server::http::Route{
      "GET",
      kiv_server::http::fixed_pattern("/"),
      {kiv_server::http::admin_guard(context)},
      hold_then([&role_documents](kiv_server::http::Request& request) -> kiv_server::http::Reply {
        namespace controllers = kiv_server::http::controllers;
        if (!controllers::list_options(kiv_server::http::parse_query(request.query())))
          return kiv_server::http::refuse(400);
        std::vector<kiv_server::model::Role> roles;
        for (const auto& doc : role_documents) {
          if (auto role = kiv_server::model::from_bson<kiv_server::model::Role>(*doc.get()))
            roles.push_back(std::move(*role));
        }
        return kiv_server::http::json_response(kiv_server::model::to_json_array(roles));
      }),
      kiv_server::http::Work::Database});
  route_routes.emplace_back("/role", std::move(role_routes));
  kiv_server::http::HttpServerOptions probe_options;
  auto route_runner = std::make_shared<kiv_server::http::RequestRunner>(
      std::make_shared<const kiv_server::http::HttpApp>(kiv_server::http::load_middlewares(context, probe_options),
                                                        std::move(route_routes)),
      probe_limits);
  kiv_server::http::RestListener route_probe(runtime.get_executor(), route_runner, {}, lanes.executors());
  for (auto* listener : {&probe, &route_probe}) {
    if (auto started = listener->start("127.0.0.1", 0); !started) {
      std::cerr << "probe: " << started.error() << "\n";
      return 1;
    }
  }
  const std::string probe_url = "http://127.0.0.1:" + std::to_string(probe.port()) + "/probe";
  const std::string route_probe_base = "http://127.0.0.1:" + std::to_string(route_probe.port());

  // The references: each route's answer as a static file of nginx.
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-rest-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "tmp");
  const std::pair<const char*, const char*> kStatic[] = {{"/.well-known/configuration", "configuration"},
                                                         {"/publish/key", "key"}};
  for (const auto& [route, file] : kStatic) {
    auto body = get_body(port, route);
    if (!body) {
      std::cerr << "GET " << route << " did not answer 200\n";
      return 1;
    }
    std::ofstream(dir / "www" / file) << *body;
    make_readable(dir / "www" / file);
  }
  make_readable(dir);
  make_readable(dir / "www");
  const support::PortReservation nginx_reserved;  // held until nginx is gone
  const auto nginx_port = nginx_reserved.port();
  auto nginx = start_nginx(dir, nginx_port);
  if (!answers(nginx_port)) {
    std::cerr << "nginx did not start (see " << (dir / "error.log") << ")\n";
    return 1;
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string nginx_base = "http://127.0.0.1:" + std::to_string(nginx_port);
  const std::string auth = std::string("Authorization: Bearer ") + kApiKey;
  const std::string db_url = database.url();
  enum class Kind { Reference, Server, Floor };
  struct Run {
    const char* name;
    Kind kind;
    std::string url;  // Reference and Server
    std::string header;
    std::function<bool(mongoc_client_t*)> op;  // Floor
  };
  // Each reference next to what it is compared with.
  const Run runs[] = {
      {"nginx configuration file", Kind::Reference, nginx_base + "/configuration", "", {}},
      {"GET /.well-known/config.", Kind::Server, base + "/.well-known/configuration", "", {}},
      {"nginx key file", Kind::Reference, nginx_base + "/key", "", {}},
      {"GET /publish/key", Kind::Server, base + "/publish/key", "", {}},
      {"libmongoc check+ping", Kind::Floor, "", "", [](mongoc_client_t* c) { return build_info(c) && ping(c); }},
      {"GET /health", Kind::Server, base + "/health", "", {}},
      {"libmongoc check+find", Kind::Floor, "", "", [](mongoc_client_t* c) { return build_info(c) && find_roles(c); }},
      {"GET /role/ (API key)", Kind::Server, base + "/role/", auth, {}},
  };
  const std::regex wanted(only);
  std::printf("%-26s %12s %14s %10s %12s %14s %12s %10s\n", "route", "connections", "requests/s", "p99 ms",
              "CPU us/req", "db CPU us/req", "db cmds/req", "ctx sw/req");
  // Figures of each run, one per pass.
  std::map<std::pair<std::string, int>, std::vector<Figures>> measured;
  int status = 0;
  auto measure = [&](const Run& r, int connections) {
    const bool shows_database = r.kind != Kind::Reference;  // the server's and the floors' runs
    const auto before = process_use();
    const double nginx_before = r.kind == Kind::Reference ? tree_cpu_us(nginx->pid()) : 0;
    const double standin_before = shows_database ? tree_cpu_us(database.pid()) : 0;
    const double commands_before = shows_database ? standin_commands(database) : 0;
    auto f = r.kind == Kind::Floor ? run_floor(db_url, std::min(connections, kPoolSize), seconds, r.op)
                                   : run_wrk(r.url, connections, seconds, r.header);
    const auto after = process_use();
    const double cpu_us =
        r.kind == Kind::Reference ? tree_cpu_us(nginx->pid()) - nginx_before : after.cpu_us - before.cpu_us;
    const double switches = after.switches - before.switches;
    const double standin_us = shows_database ? tree_cpu_us(database.pid()) - standin_before : 0;
    const double commands = shows_database ? standin_commands(database) - commands_before : 0;
    if (!f || f->requests <= 0) {
      std::printf("%-26s %12d %14s\n", r.name, connections, "failed");
      status = 1;
      return;
    }
    f->cpu_us_per_request = cpu_us / f->requests;
    if (shows_database) {
      f->standin_us_per_request = standin_us / f->requests;
      f->commands_per_request = commands / f->requests;
    }
    measured[{r.name, connections}].push_back(*f);
    std::printf("%-26s %12d %14.0f %10.2f %12.1f", r.name, connections, f->requests_per_second, f->p99_ms,
                f->cpu_us_per_request);
    if (shows_database) std::printf(" %14.1f %12.2f", f->standin_us_per_request, f->commands_per_request);
    if (r.kind != Kind::Reference) {
      if (!shows_database) std::printf(" %14s %12s", "", "");
      std::printf(" %10.1f", switches / f->requests);
    }
    std::printf("\n");
    std::fflush(stdout);
  };
  // One pass at 1 connection, to see each request alone; then the passes at
  // 64 that the targets read. A pass runs each reference next to what it is
  // compared with, every other pass in the opposite order, so that a machine
  // busy for a while moves both sides of a ratio alike.
  for (const auto& r : runs) {
    if (single && std::regex_search(r.name, wanted)) measure(r, 1);
  }
  // The probes after a database route, at the rate that route reached in
  // this pass: what the REST path, and the route without its database, cost
  // per request.
  struct ProbeCost {
    double requests_per_second = 0;
    double probe_cpu_us = 0;  // per request
    double sleep_cpu_us = 0;  // per sleep of the hold
    double us() const { return probe_cpu_us - sleep_cpu_us; }
  };
  struct PathCost {
    double hold_us = 0;
    ProbeCost path;   // the REST path
    ProbeCost route;  // the route without its database
  };
  std::map<std::string, std::vector<PathCost>> path_costs;
  const int worker_threads = static_cast<int>(probe_limits.database_threads);
  auto measure_path = [&](const Run& r) {
    auto it = measured.find({r.name, 64});
    if (it == measured.end() || it->second.empty() || it->second.back().requests_per_second <= 0) return;
    PathCost c;
    c.hold_us = std::floor(1e6 * worker_threads / it->second.back().requests_per_second);
    probe_hold_us = static_cast<long>(c.hold_us);
    auto sleep = sleep_cpu_us(worker_threads, std::chrono::microseconds(static_cast<long>(c.hold_us)), seconds);
    const std::pair<const char*, ProbeCost PathCost::*> kProbes[] = {{"path probe", &PathCost::path},
                                                                     {"route probe", &PathCost::route}};
    for (const auto& [name, cost] : kProbes) {
      const bool route = cost == &PathCost::route;
      const auto before = process_use();
      auto f = route ? run_wrk(route_probe_base + r.url.substr(base.size()), 64, seconds, r.header)
                     : run_wrk(probe_url, 64, seconds);
      const auto after = process_use();
      if (!f || f->requests <= 0 || !sleep) {
        std::printf("%-26s %12d %14s\n", name, 64, "failed");
        status = 1;
        return;
      }
      auto& one = c.*cost;
      one.requests_per_second = f->requests_per_second;
      one.probe_cpu_us = (after.cpu_us - before.cpu_us) / f->requests;
      one.sleep_cpu_us = *sleep;
      std::printf("%-26s %12d %14.0f %10.2f %12.1f  (holding %.0f us; a sleep that long: %.1f us; %s: %.1f us)\n", name,
                  64, one.requests_per_second, f->p99_ms, one.probe_cpu_us, c.hold_us, one.sleep_cpu_us,
                  route ? "the route without its database" : "the path", one.us());
      std::fflush(stdout);
    }
    path_costs[r.name].push_back(c);
  };
  for (int pass = 0; pass < repeat; ++pass) {
    std::printf("-- pass %d of %d at 64 connections\n", pass + 1, repeat);
    for (std::size_t i = 0; i < std::size(runs); i += 2) {
      for (std::size_t k : {i, i + 1}) {
        const auto& r = runs[pass % 2 == 0 ? k : (k == i ? i + 1 : i)];
        if (std::regex_search(r.name, wanted)) measure(r, 64);
      }
      if (runs[i].kind == Kind::Floor && std::regex_search(runs[i + 1].name, wanted)) measure_path(runs[i + 1]);
    }
  }

  // Per pass, the system's figure over its reference's; the median of the
  // passes, with the lowest and highest beside it.
  struct Ratio {
    double median = 0, low = 0, high = 0;
  };
  auto ratio = [&](const char* system, const char* reference, double Figures::*field) -> std::optional<Ratio> {
    auto s = measured.find({system, 64});
    auto r = measured.find({reference, 64});
    if (s == measured.end() || r == measured.end()) return std::nullopt;
    std::vector<double> each;
    for (std::size_t i = 0; i < std::min(s->second.size(), r->second.size()); ++i) {
      if (r->second[i].*field > 0) each.push_back(s->second[i].*field / (r->second[i].*field));
    }
    if (each.empty()) return std::nullopt;
    std::sort(each.begin(), each.end());
    return Ratio{median(each), each.front(), each.back()};
  };
  auto median_of = [&](const char* name, double Figures::*field) {
    auto it = measured.find({name, 64});
    if (it == measured.end()) return 0.0;
    std::vector<double> v;
    for (const auto& f : it->second) v.push_back(f.*field);
    std::sort(v.begin(), v.end());
    return median(v);
  };
  // target lines: "<what>: <ratio>x (goal >= or <= <goal>; passes low to high) met|MISSED"
  auto target = [&](const std::string& what, const std::optional<Ratio>& r, const char* relation, double goal) {
    if (!r) {
      std::printf("target  %s: not measured MISSED\n", what.c_str());
      return;
    }
    const bool met = std::string(relation) == ">=" ? r->median >= goal : r->median <= goal;
    std::printf("target  %s: %.2fx (goal %s %.1fx; %d passes from %.2fx to %.2fx) %s\n", what.c_str(), r->median,
                relation, goal, repeat, r->low, r->high, met ? "met" : "MISSED");
  };
  const std::tuple<const char*, const char*, const char*> kVsNginx[] = {
      {"GET /.well-known/config.", "nginx configuration file", "REST /.well-known/configuration"},
      {"GET /publish/key", "nginx key file", "REST /publish/key"}};
  for (const auto& [route, reference, label] : kVsNginx) {
    target(std::string(label) + " vs nginx static file, requests/s at 64 connections",
           ratio(route, reference, &Figures::requests_per_second), ">=", 0.7);
    target(std::string(label) + " vs nginx static file, p99 at 64 connections",
           ratio(route, reference, &Figures::p99_ms), "<=", 2.0);
  }
  // The routes that read the database: the server's CPU per request beside a
  // C client's making the same two commands (the pool's check, then the
  // request) with libmongoc on as many clients as the server's pool holds.
  const std::tuple<const char*, const char*, const char*> kVsClient[] = {
      {"GET /health", "libmongoc check+ping", "REST /health"},
      {"GET /role/ (API key)", "libmongoc check+find", "REST /role/ (API key)"}};
  // The server's figure counts what the REST API makes every request of a
  // route take and the C client has no part of: the HTTP exchange and the
  // hand-off to a worker thread and back (the path probe), then the
  // middleware chain, the route's guard and its handler's steps besides the
  // database (the route probe, which includes the path). The target reads the
  // server's CPU less the route probe's, measured beside it in the same pass:
  // its database work alone. The whole figure, and the figure less the path
  // alone, are printed beside it.
  for (const auto& [route, client, label] : kVsClient) {
    const auto whole = ratio(route, client, &Figures::cpu_us_per_request);
    auto s = measured.find({route, 64});
    auto c = measured.find({client, 64});
    auto p = path_costs.find(route);
    // Per pass, (the server's CPU less `cost`) over the client's.
    auto net_of = [&](ProbeCost PathCost::*cost) -> std::optional<Ratio> {
      if (s == measured.end() || c == measured.end() || p == path_costs.end()) return std::nullopt;
      std::vector<double> each;
      for (std::size_t i = 0; i < std::min({s->second.size(), c->second.size(), p->second.size()}); ++i) {
        if (c->second[i].cpu_us_per_request > 0) {
          each.push_back((s->second[i].cpu_us_per_request - (p->second[i].*cost).us()) /
                         c->second[i].cpu_us_per_request);
        }
      }
      if (each.empty()) return std::nullopt;
      std::sort(each.begin(), each.end());
      return Ratio{median(each), each.front(), each.back()};
    };
    auto median_cost = [&](ProbeCost PathCost::*cost) {
      std::vector<double> v;
      if (p != path_costs.end()) {
        for (const auto& one : p->second) v.push_back((one.*cost).us());
      }
      std::sort(v.begin(), v.end());
      return median(v);
    };
    const auto less_path = net_of(&PathCost::path);
    if (whole && less_path) {
      std::printf(
          "%s server CPU per request vs libmongoc client's: whole %.2fx (%d passes from %.2fx to %.2fx); less the "
          "REST path (%.1f us) %.2fx (from %.2fx to %.2fx); the route's own steps besides its database add %.1f us\n",
          label, whole->median, repeat, whole->low, whole->high, median_cost(&PathCost::path), less_path->median,
          less_path->low, less_path->high, median_cost(&PathCost::route) - median_cost(&PathCost::path));
    }
    target(std::string(label) +
               " server CPU per request less the route's own without its database vs libmongoc client's (check + "
               "request) at 64 connections",
           net_of(&PathCost::route), "<=", 1.5);
  }
  // Not a target: the stand-in answers on one thread, so a route's throughput
  // ends where the stand-in's time per request fills its one core.
  for (const auto& [route, client, label] : kVsClient) {
    const double standin_us = median_of(route, &Figures::standin_us_per_request);
    if (standin_us <= 0) continue;
    std::printf(
        "%s at 64: %.0f requests/s (libmongoc client %.0f); the stand-in's ceiling at %.1f us of its CPU per "
        "request: %.0f requests/s\n",
        label, median_of(route, &Figures::requests_per_second), median_of(client, &Figures::requests_per_second),
        standin_us, 1e6 / standin_us);
  }

  nginx.reset();
  probe.stop();
  route_probe.stop();
  server->stop();
  lanes.stop();
  lanes.shutdown_work();
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  blocking->join();
  std::filesystem::remove_all(dir);
  return status;
}
