// REST listener throughput and latency beside its reference and floor, all
// measured in this one run at 1 and 64 keep-alive connections by wrk:
//  - routes that touch no database (GET /.well-known/configuration and GET
//    /publish/key) beside nginx serving a static file of the same bytes;
//  - routes that read the database (GET /health, GET /role/ with the API key)
//    beside a floor: the same database request made directly with libmongoc,
//    at the same concurrency, against the same MongoDB stand-in (the stand-in
//    is slow; the floor makes its cost visible, so the ratio shows the
//    server's own overhead). Beside each run: the CPU per request of the
//    server (on nginx's lines nginx's, on a floor's the libmongoc client's),
//    and on the database runs the stand-in's CPU and commands per request
//    (what the database does for each answer).
// Prints one line per run, then one "target" line per goal with met/MISSED.
//
//   rest_bench [--seconds N] [--only TEXT]    --only: just the runs whose name holds TEXT (for profiling)

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "http/http_server.hpp"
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
  double standin_us_per_request = 0;  // the database stand-in's CPU (database runs only)
  double commands_per_request = 0;    // the commands it answered
};

// The CPU time this process used so far, in microseconds.
double process_cpu_us() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(use.ru_utime) + us(use.ru_stime);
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
  std::vector<std::string> argv{"wrk", "-t", connections == 1 ? "1" : "4", "-c", std::to_string(connections), "-d",
                                std::to_string(seconds) + "s", "--latency"};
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
  int seconds = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }

  // The REST server over the database stand-in, on the runtime of the program
  // (4 threads, and the connection lanes that serve the REST connections), its
  // blocking pool apart; the token key published as the program does.
  support::MongoStandin database;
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
  auto morsk = kiv_server::morsk::MorskClient::create("http://127.0.0.1:1", "http://127.0.0.1:1", std::nullopt,
                                                      std::nullopt);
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
    int max_clients = 64;                       // Floor: at most this many clients
  };
  const Run runs[] = {
      {"nginx configuration file", Kind::Reference, nginx_base + "/configuration", "", {}},
      {"GET /.well-known/config.", Kind::Server, base + "/.well-known/configuration", "", {}},
      {"nginx key file", Kind::Reference, nginx_base + "/key", "", {}},
      {"GET /publish/key", Kind::Server, base + "/publish/key", "", {}},
      {"libmongoc ping (floor)", Kind::Floor, "", "", ping},
      {"libmongoc check+ping (20)", Kind::Floor, "", "", [](mongoc_client_t* c) { return build_info(c) && ping(c); },
       kPoolSize},
      {"GET /health", Kind::Server, base + "/health", "", {}},
      {"libmongoc find (floor)", Kind::Floor, "", "", find_roles},
      {"libmongoc check+find (20)", Kind::Floor, "", "",
       [](mongoc_client_t* c) { return build_info(c) && find_roles(c); }, kPoolSize},
      {"GET /role/ (API key)", Kind::Server, base + "/role/", auth, {}},
  };
  std::printf("%-26s %12s %14s %10s %12s %14s %12s\n", "route", "connections", "requests/s", "p99 ms", "CPU us/req",
              "db CPU us/req", "db cmds/req");
  std::map<std::pair<std::string, int>, Figures> measured;
  int status = 0;
  for (int connections : {1, 64}) {
    for (const auto& r : runs) {
      if (std::string(r.name).find(only) == std::string::npos) continue;
      const bool shows_database = r.kind != Kind::Reference;  // the server's and the floors' runs
      const double cpu_before = process_cpu_us();
      const double nginx_before = r.kind == Kind::Reference ? tree_cpu_us(nginx->pid()) : 0;
      const double standin_before = shows_database ? tree_cpu_us(database.pid()) : 0;
      const double commands_before = shows_database ? standin_commands(database) : 0;
      auto f = r.kind == Kind::Floor ? run_floor(db_url, std::min(connections, r.max_clients), seconds, r.op)
                                     : run_wrk(r.url, connections, seconds, r.header);
      const double cpu_us =
          r.kind == Kind::Reference ? tree_cpu_us(nginx->pid()) - nginx_before : process_cpu_us() - cpu_before;
      const double standin_us = shows_database ? tree_cpu_us(database.pid()) - standin_before : 0;
      const double commands = shows_database ? standin_commands(database) - commands_before : 0;
      if (!f || f->requests <= 0) {
        std::printf("%-26s %12d %14s\n", r.name, connections, "failed");
        status = 1;
        continue;
      }
      if (shows_database) {
        f->standin_us_per_request = standin_us / f->requests;
        f->commands_per_request = commands / f->requests;
      }
      measured[{r.name, connections}] = *f;
      std::printf("%-26s %12d %14.0f %10.2f %12.1f", r.name, connections, f->requests_per_second, f->p99_ms,
                  cpu_us / f->requests);
      if (shows_database) std::printf(" %14.1f %12.2f", f->standin_us_per_request, f->commands_per_request);
      std::printf("\n");
    }
  }

  auto at64 = [&](const char* name) -> const Figures* {
    auto it = measured.find({name, 64});
    return it == measured.end() ? nullptr : &it->second;
  };
  // target lines: "<what>: <ratio>x (goal >= or <= <goal>) met|MISSED"
  auto target = [&](const std::string& what, double ratio, const char* relation, double goal) {
    const bool met = std::string(relation) == ">=" ? ratio >= goal : ratio <= goal;
    std::printf("target  %s: %.2fx (goal %s %.1fx) %s\n", what.c_str(), ratio, relation, goal, met ? "met" : "MISSED");
  };
  const std::tuple<const char*, const char*, const char*> kVsNginx[] = {
      {"GET /.well-known/config.", "nginx configuration file", "REST /.well-known/configuration"},
      {"GET /publish/key", "nginx key file", "REST /publish/key"}};
  for (const auto& [route, reference, label] : kVsNginx) {
    const auto* r = at64(route);
    const auto* n = at64(reference);
    if (r == nullptr || n == nullptr || n->requests_per_second <= 0 || n->p99_ms <= 0) {
      std::printf("target  %s vs nginx static file at 64 connections: not measured MISSED\n", label);
      continue;
    }
    target(std::string(label) + " vs nginx static file, requests/s at 64 connections",
           r->requests_per_second / n->requests_per_second, ">=", 0.7);
    target(std::string(label) + " vs nginx static file, p99 at 64 connections", r->p99_ms / n->p99_ms, "<=", 2.0);
  }
  const std::tuple<const char*, const char*, const char*> kVsFloor[] = {
      {"GET /health", "libmongoc ping (floor)", "REST /health"},
      {"GET /role/ (API key)", "libmongoc find (floor)", "REST /role/ (API key)"}};
  for (const auto& [route, floor, label] : kVsFloor) {
    const auto* r = at64(route);
    const auto* f = at64(floor);
    if (r == nullptr || f == nullptr || f->requests_per_second <= 0) {
      std::printf("target  %s vs libmongoc floor at 64: not measured MISSED\n", label);
      continue;
    }
    target(std::string(label) + " vs libmongoc floor, requests/s at 64 connections",
           r->requests_per_second / f->requests_per_second, ">=", 0.8);
  }
  // Not a target: the stand-in runs on one thread, so where it is the
  // bottleneck a route reaches at most the floor's stand-in CPU per request
  // over its own (the database work each answer costs).
  for (const auto& [route, floor, label] : kVsFloor) {
    const auto* r = at64(route);
    const auto* f = at64(floor);
    if (r != nullptr && f != nullptr && r->standin_us_per_request > 0) {
      std::printf("%s at 64: the stand-in's work per request %.1f us in %.2f commands, the floor's %.1f us in %.2f: "
                  "at most %.2fx of the floor where the stand-in is the bottleneck\n",
                  label, r->standin_us_per_request, r->commands_per_request, f->standin_us_per_request,
                  f->commands_per_request, f->standin_us_per_request / r->standin_us_per_request);
    }
  }
  // Not a target: beside the database work the server's pool makes of each
  // request (the check on check-out, then the request, on at most 20
  // connections), the ratio is the server's own cost.
  const std::tuple<const char*, const char*, const char*> kVsChecked[] = {
      {"GET /health", "libmongoc check+ping (20)", "REST /health"},
      {"GET /role/ (API key)", "libmongoc check+find (20)", "REST /role/ (API key)"}};
  for (const auto& [route, floor, label] : kVsChecked) {
    const auto* r = at64(route);
    const auto* f = at64(floor);
    if (r != nullptr && f != nullptr && f->requests_per_second > 0) {
      std::printf("%s at 64 vs libmongoc check + request on 20 clients (the pool's work): %.2fx\n", label,
                  r->requests_per_second / f->requests_per_second);
    }
  }

  nginx.reset();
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
