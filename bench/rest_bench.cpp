// REST listener throughput and latency beside a reference: requests per second
// and p99 latency of GET /health and of an authenticated administrator list
// (API key, database stand-in) at 1 and 64 keep-alive connections, measured by
// wrk; the reference is nginx serving a static file of the health answer's size
// on the same machine, measured the same way. Prints one line per run and the
// target: /health at least 70% of nginx's requests per second at 64
// connections.
//
//   rest_bench [--seconds N]

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/repositories.hpp"
#include "http/http_server.hpp"
#include "server_context.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/mongo_standin.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using kiv_server::ServerContext;

constexpr const char* kApiKey = "bench-api-key";
constexpr const char* kHealthText = "I'm here and I'm alive, that's enough";

struct Figures {
  double requests_per_second = 0;
  double p99_ms = 0;
};

// Runs wrk and reads its "Requests/sec" and the 99% latency line.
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
  static const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)");
  static const std::regex errors(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  if (!std::regex_search(out, m, rps)) {
    std::cerr << "wrk said:\n" << out;
    return std::nullopt;
  }
  f.requests_per_second = std::stod(m[1]);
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }

  // The REST server over the database stand-in, on the runtime of the program
  // (4 threads), its blocking pool apart.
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
  if (auto started = server->start(runtime.get_executor()); !started) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  const auto port = server->port();

  // The reference: the same bytes as a static file.
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-rest-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "tmp");
  std::ofstream(dir / "www" / "health") << kHealthText;
  std::filesystem::permissions(dir, std::filesystem::perms::all, std::filesystem::perm_options::add);
  std::filesystem::permissions(dir / "www", std::filesystem::perms::all, std::filesystem::perm_options::add);
  std::filesystem::permissions(dir / "www" / "health", std::filesystem::perms::all, std::filesystem::perm_options::add);
  const auto nginx_port = support::free_loopback_port();
  auto nginx = start_nginx(dir, nginx_port);
  if (!answers(nginx_port)) {
    std::cerr << "nginx did not start (see " << (dir / "error.log") << ")\n";
    return 1;
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string auth = std::string("Authorization: Bearer ") + kApiKey;
  struct Run {
    const char* name;
    std::string url;
    std::string header;
  };
  const Run runs[] = {
      {"nginx static", "http://127.0.0.1:" + std::to_string(nginx_port) + "/health", ""},
      {"GET /health", base + "/health", ""},
      {"GET /.well-known/config.", base + "/.well-known/configuration", ""},  // no database
      {"GET /session/ (API key)", base + "/session/", auth},
  };
  std::printf("%-26s %12s %14s %10s\n", "route", "connections", "requests/s", "p99 ms");
  double nginx64 = 0, health64 = 0;
  int status = 0;
  for (int connections : {1, 64}) {
    for (const auto& r : runs) {
      auto f = run_wrk(r.url, connections, seconds, r.header);
      if (!f) {
        std::printf("%-26s %12d %14s\n", r.name, connections, "failed");
        status = 1;
        continue;
      }
      std::printf("%-26s %12d %14.0f %10.2f\n", r.name, connections, f->requests_per_second, f->p99_ms);
      if (connections == 64 && std::string(r.name) == "nginx static") nginx64 = f->requests_per_second;
      if (connections == 64 && std::string(r.name) == "GET /health") health64 = f->requests_per_second;
    }
  }
  const double ratio = nginx64 > 0 ? health64 / nginx64 : 0;
  std::printf("target  REST /health vs nginx static at 64 connections: %.0f%% (goal >= 70%%) %s\n", ratio * 100,
              ratio >= 0.7 ? "met" : "MISSED");

  nginx.reset();
  server->stop();
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  blocking->join();
  std::filesystem::remove_all(dir);
  return status;
}
