// The built program in its running state, with the stand-ins of its outside
// services: it starts in on-premises mode (registering the web client at the
// identity service), answers its health and metrics routes and an
// administrator route with the API key, and stops in order on SIGTERM with
// status 0.
//
// The REST port is fixed (10255), so this test runs in a network namespace of
// its own (ctest entry kiv_server_program); it fails at once when the port is
// taken.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/jwt.hpp"
#include "running_program.hpp"
#include "support/async_harness.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/mongo_standin.hpp"
#include "support/nats_server.hpp"
#include "support/peer_echo.hpp"
#include "support/redis_server.hpp"
#include "support/rest_client.hpp"
#include "support/service_stubs.hpp"
#include "support/slapd_directory.hpp"
#include "support/test_jwk.hpp"
#include "support/test_keys.hpp"
#include "support/test_runtime.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/msgpack_codec.hpp"
#include "tevrpc/peer.hpp"

namespace kiv_server {
namespace {

using namespace program_test;

// Signals the program to stop and waits for its end (30 s), adding what it
// logged meanwhile; its exit status, or nothing if it did not end.
std::optional<int> stop_program(support::ChildProcess& server, std::string& log, int signal = SIGTERM) {
  ::kill(server.pid(), signal);
  auto status = server.wait(30s);
  log += server.read_all(5s);
  return status;
}

// The program's log holds the steps of an orderly stop, in their order.
void expect_orderly_stop(const std::string& log) {
  const std::string kStops[] = {"Shutting down kiv-server...", "Terminating http server ...",
                                "Terminating tev server ...", "Shutting down router..."};
  std::size_t at = 0;
  for (const auto& text : kStops) {
    auto found = log.find(text, at);
    EXPECT_NE(found, std::string::npos) << text << " missing or out of order in:\n" << log;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(RunningProgram, ServesItsRoutesAndStopsInOrderOnSigterm) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  auto& morsk = *morsk_;
  auto& server = *program_;
  auto& log = log_;
  EXPECT_THAT(log, HasSubstr("Starting tev server ..."));
  // One record says what runs and where, without the database's credentials.
  ASSERT_TRUE(read_until(server, "running in mode", log, 10s)) << log;
  EXPECT_THAT(log,
              HasSubstr("kiv-server 1.8.0 running in mode onprem: RPC listener " + kRouter + " (peers reach it at " +
                        kRouter + "), REST listener 0.0.0.0:10255, database " + database_->url()));
  // A peer that closes while the program writes to it gives the write an
  // error instead of ending the program (on premises nothing else ignores it).
  EXPECT_TRUE(ignores_signal(server.pid(), SIGPIPE));
  EXPECT_EQ(morsk.count("GET", "/client"), 1);
  EXPECT_EQ(morsk.count("POST", "/client"), 1);

  auto health = rest_get(kRestPort, "/health");
  EXPECT_THAT(health, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(rest_body(health), "I'm here and I'm alive, that's enough");

  // The metrics text passes Prometheus' own check.
  auto metrics = rest_get(kRestPort, "/metrics");
  EXPECT_THAT(metrics, HasSubstr("HTTP/1.1 200 OK"));
  std::ofstream(dir_ / "metrics.txt") << rest_body(metrics);
  support::ChildProcess promtool({"/bin/sh", "-c", "promtool check metrics < \"$0\"", (dir_ / "metrics.txt").string()},
                                 support::ChildProcess::Options{.merge_stderr = true});
  auto promtool_said = promtool.read_all(30s);
  auto checked = promtool.wait(30s);
  // 0: clean; 3: only style advice. The metric names are the fixed names
  // scrapers know ("KivRouter_CurrentConnections"), which the style check
  // would have in snake case: that advice, and only that, is accepted.
  ASSERT_TRUE(checked == 0 || checked == 3) << promtool_said;
  std::istringstream advice(promtool_said);
  for (std::string line; std::getline(advice, line);) {
    if (!line.empty()) {
      EXPECT_THAT(line, HasSubstr("metric names should be written in 'snake_case' not 'camelCase'"));
    }
  }

  // An administrator list with the API key; refused without it.
  auto listed = rest_get(kRestPort, "/user/", "Authorization: Bearer " + kApiKey + "\r\n");
  EXPECT_THAT(listed, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(rest_body(listed), "[]");
  auto refused = rest_get(kRestPort, "/user/");
  EXPECT_THAT(refused, HasSubstr("HTTP/1.1 401 Unauthorized"));

  auto status = stop_program(server, log);
  ASSERT_TRUE(status) << log;
  EXPECT_EQ(*status, 0) << log;
  expect_orderly_stop(log);
  EXPECT_EQ(log.find(kApiKey), std::string::npos) << "the API key was logged";
  EXPECT_TRUE(rest_get(kRestPort, "/health").empty()) << "still listening after the stop";
}


// Starts `each` GetId calls from every caller; `answered` counts the answers.
// Each call keeps its own copy of the caller's handle and binding, so the
// callers may go while calls are still pending.
void spawn_get_ids(boost::asio::io_context& ioc, const std::vector<KivPeer>& callers, int each,
                   std::atomic<int>& answered) {
  const std::string args = tev::msgpack::Writer().array(2).str("").bin("").bytes();
  for (const auto& c : callers) {
    for (int i = 0; i < each; ++i) {
      auto call = [](KivPeer p, std::string a, std::atomic<int>& done) -> boost::asio::awaitable<void> {
        (void)co_await p.handle->call_async(p.bind, tev::kiv_server_iface::kGetId, std::move(a), 15s);
        ++done;
      };
      boost::asio::co_spawn(ioc, call(c, args, answered), boost::asio::detached);
    }
  }
}

// An orderly stop with the database down, stopped or hung, ends within 10 s:
// the router's records in Redis are given back, and the database work the
// stop cuts short is logged in one line.
TEST_F(RunningProgram, StopsWithinTenSecondsWhateverTheDatabaseDoes) {
  const std::string_view kCases[] = {"stopped", "hung"};
  for (auto how : kCases) {
    SCOPED_TRACE(how);
    support::MongoStandin database;
    support::HttpStub morsk(std::nullopt, {"morsk_stub"});
    support::RedisServer redis;
    support::NatsServer nats({"--user", "kiv", "--pass", "nats-pw"});
    auto& server = start_program(database, morsk, {}, "cloud",
                                 {"--use-redis", redis.host(), "", "--use-nats",
                                  "127.0.0.1:" + std::to_string(nats.port()), "kiv", "nats-pw"});
    std::string log;
    ASSERT_TRUE(read_until(server, "Http server succesfully started", log, 60s)) << log;
    EXPECT_EQ(redis.command({"SCARD", "tevrpc_router_id"}), ":1");

    std::atomic<int> answered{0};
    // The peers made on it go before it: a timer or socket of a peer that
    // outlived its io_context would write to freed memory.
    support::TestRuntime peers({.threads = 2});
    constexpr int kCallers = 4;
    constexpr int kCallsEach = 4;
    std::vector<KivPeer> callers(kCallers);
    for (auto& c : callers) ASSERT_TRUE(peers.run(join_and_bind(peers.executor(), kRouter, c)));
    if (how == "stopped") {
      database.stop();
    } else {
      database.pause();
    }
    spawn_get_ids(peers.context(), callers, kCallsEach, answered);  // in flight when the stop comes
    // The calls reach the server and wait on the database (the outage is
    // logged when the database is stopped; nothing tells when it hangs).
    (void)read_until(server, "Database connection failed", log, 1s);

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    auto status = server.wait(20s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    log += server.read_all(5s);
    ASSERT_TRUE(status) << log;
    EXPECT_EQ(*status, 0) << log;
    EXPECT_LT(took, 10s) << log;
    // No call waits on a server that is gone: each has its answer or has
    // failed with the connection.
    EXPECT_TRUE(peers.run(support::wait_until([&] { return answered.load() == kCallers * kCallsEach; })))
        << answered.load() << " of " << kCallers * kCallsEach << " calls ended";
    EXPECT_EQ(redis.command({"SCARD", "tevrpc_router_id"}), ":0") << log;
    std::size_t dropped = 0;
    for (auto at = log.find("could not finish before the stop"); at != std::string::npos;
         at = log.find("could not finish before the stop", at + 1)) {
      ++dropped;
    }
    EXPECT_LE(dropped, 1u) << log;
    EXPECT_EQ(log.find("Connection state can't be updated"), std::string::npos) << log;
    program_.reset();
    if (how == "hung") database.resume();
  }
}

// A peer with the echo interface (procedure 0 answers its arguments).
struct EchoPeer {
  std::optional<tevrpc::TevRpcPeerHandle> handle;
};
boost::asio::awaitable<bool> join_echo(boost::asio::any_io_executor ex, std::string url, EchoPeer& out) {
  auto [peer, handle] = tevrpc::TevRpcPeer::create(url, 5s, false);
  peer.register_iface(tevrpc::TevRpcIfaceDesc("Echo", {{"echo", 0}}), std::make_shared<support::EchoDispatch>());
  out.handle.emplace(handle);
  co_return bool(co_await std::move(peer).run(ex));
}

// The database stops for a while (KIV_DB_OUTAGE_SECONDS; by default 16 s,
// just past the 15 s a request may wait for a database connection) under
// REST and RPC load and comes back with its data: the server keeps running;
// meanwhile /health answers 503, routes without the database answer 200,
// GetId answers "no identity" (code 1) when the database's failure came back
// within its time, else Unavailable (never an identity), and two connected
// peers keep calling
// each other; afterwards everything answers again and nothing stored before
// is lost. The figures go to the test's output.
TEST_F(RunningProgram, OutlivesADatabaseOutageUnderRestAndRpcLoad) {
  using Clock = std::chrono::steady_clock;
  const char* configured = std::getenv("KIV_DB_OUTAGE_SECONDS");
  const auto outage = std::chrono::seconds(configured ? std::atoi(configured) : 16);
  support::MongoStandin database(std::nullopt, /*keep_data=*/true);
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  auto& server = start_program(database, morsk);
  std::string log;
  ASSERT_TRUE(read_until(server, "Http server succesfully started", log, 60s)) << log;

  support::TestRuntime peers({.threads = 2});
  KivPeer asker;
  EchoPeer a, b;
  ASSERT_TRUE(peers.run(join_and_bind(peers.executor(), kRouter, asker)));
  ASSERT_TRUE(peers.run(join_echo(peers.executor(), kRouter, a)));
  ASSERT_TRUE(peers.run(join_echo(peers.executor(), kRouter, b)));
  auto bound = peers.run([](EchoPeer& from, EchoPeer& to) -> boost::asio::awaitable<tevrpc::TevRpcBindContextPtr> {
    auto r = co_await from.handle->bind_async(to.handle->get_ctx()->tev_id(), 0, 5s);
    co_return r ? *r : nullptr;
  }(a, b));
  ASSERT_TRUE(bound);

  // Written before the outage.
  auto before = peers.run(get_id(asker, "", ""));
  ASSERT_EQ(before.code, 0) << before.error;

  // The program's output is read all along: a full pipe would stop it.
  std::atomic<bool> stop_load{false};
  std::mutex output_mutex;
  std::string output;  // guarded by output_mutex
  std::thread reader([&] {
    while (!stop_load) {
      auto line = server.read_line(200ms);
      std::lock_guard lock(output_mutex);
      if (!line.empty()) output += line + "\n";
    }
  });

  // The load: three clients asking /health and one asking a route without
  // the database, each one request after the other; echo calls from a to b
  // one after the other.
  std::mutex m;
  std::map<std::string, int> rest_answers;  // "<route> <status>", guarded by m
  Clock::duration slowest_health{}, slowest_config{};  // guarded by m
  std::vector<std::thread> rest;
  for (std::string route : {"/health", "/health", "/health", "/.well-known/configuration"}) {
    rest.emplace_back([&, route] {
      while (!stop_load) {
        const auto t0 = Clock::now();
        auto answer = rest_get(kRestPort, route);
        const auto took = Clock::now() - t0;
        const auto status = answer.substr(0, answer.find("\r\n"));
        std::lock_guard lock(m);
        ++rest_answers[route + " " + status];
        auto& slowest = route == "/health" ? slowest_health : slowest_config;
        slowest = std::max(slowest, took);
      }
    });
  }
  std::atomic<int> echoes{0}, echo_failures{0};
  std::atomic<std::int64_t> slowest_echo_us{0};
  auto echo_loop = [&](EchoPeer& from, tevrpc::TevRpcBindContextPtr bind) -> boost::asio::awaitable<void> {
    while (!stop_load) {
      const auto t0 = Clock::now();
      auto r = co_await from.handle->call_async(bind, 0, std::string("\x91\x01"), 5s);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      if (r && *r == std::string("\x91\x01")) {
        ++echoes;
      } else {
        ++echo_failures;
      }
      if (us > slowest_echo_us) slowest_echo_us = us;
    }
  };
  auto echo_done = boost::asio::co_spawn(peers.context(), echo_loop(a, bound), boost::asio::use_future);

  database.stop();
  const auto down = Clock::now();
  auto during = peers.run(get_id(asker, "", ""));
  const auto get_id_took = Clock::now() - down;
  std::this_thread::sleep_until(down + outage);  // the outage lasts its time
  std::map<std::string, int> answers_down;
  int echoes_down = 0;
  {
    std::lock_guard lock(m);
    answers_down = rest_answers;
    echoes_down = echoes;
  }
  database.restart();
  const auto up = Clock::now();

  // Back: /health answers 200 again.
  std::optional<Clock::duration> recovered;
  while (!recovered && Clock::now() - up < 30s) {
    if (rest_get(kRestPort, "/health").find("HTTP/1.1 200") == 0) recovered = Clock::now() - up;
  }
  auto after = peers.run(get_id(asker, before.identity, before.token));
  stop_load = true;
  for (auto& t : rest) t.join();
  echo_done.get();
  reader.join();
  log += output + server.read_all(500ms);

  EXPECT_TRUE(server.running()) << log;
  ASSERT_TRUE(recovered) << log;
  EXPECT_TRUE(during.code == 1 || during.error.find("Unavailable") != std::string::npos)
      << during.code << " " << during.error;
  EXPECT_LT(get_id_took, 6s);
  EXPECT_EQ(echo_failures.load(), 0);
  EXPECT_GT(echoes_down, 0);
  // Never behind the database, whose requests wait up to 15 s.
  EXPECT_LT(slowest_echo_us.load(), 5'000'000);
  EXPECT_GT(answers_down["/health HTTP/1.1 503 Service Unavailable"], 0) << log;
  for (const auto& [what, n] : answers_down) {
    EXPECT_TRUE(what == "/health HTTP/1.1 200 OK" || what == "/health HTTP/1.1 503 Service Unavailable" ||
                what == "/.well-known/configuration HTTP/1.1 200 OK")
        << what << " x" << n;
  }
  // Never behind the database, whose requests wait up to 15 s (how fast it
  // answers on a busy machine is in the figures).
  EXPECT_LT(slowest_config, 5s);
  // Nothing stored before is lost: the identity is confirmed with its token.
  EXPECT_EQ(after.code, 0) << after.error;
  EXPECT_EQ(after.identity, before.identity);
  EXPECT_EQ(after.token, before.token);
  // The outage in a few lines.
  std::size_t failed = 0, restored = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    failed += line.find("Database connection failed") != std::string::npos;
    restored += line.find("Database connection restored") != std::string::npos;
  }
  EXPECT_EQ(failed, 1u) << log;
  EXPECT_EQ(restored, 1u) << log;

  std::ostringstream figures;
  figures << "outage " << outage.count() << " s; GetId during it answered code " << during.code << " after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(get_id_took).count() << " ms; /health back "
          << std::chrono::duration_cast<std::chrono::milliseconds>(*recovered).count()
          << " ms after the restart; echo calls " << echoes.load() << " (" << echoes_down << " during the outage), "
          << echo_failures.load() << " failed, slowest " << slowest_echo_us.load() / 1000 << " ms; slowest /health "
          << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_health).count()
          << " ms, slowest /.well-known/configuration "
          << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_config).count() << " ms; answers:";
  for (const auto& [what, n] : rest_answers) figures << " [" << what << "] x" << n;
  RecordProperty("figures", figures.str());
  std::cout << figures.str() << "\n";

  EXPECT_EQ(stop_program(server, log), std::optional<int>(0)) << log;
}

// SIGHUP (a closing terminal) stops the program in order, as SIGTERM does; a
// second signal that comes during the stop (Ctrl-C pressed twice, a
// supervisor's SIGTERM after the hang-up) does not cut it short.
TEST_F(RunningProgram, StopsInOrderOnSighupAndASecondSignalDoesNotCutTheStopShort) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  auto& server = *program_;
  ::kill(server.pid(), SIGHUP);
  auto status = stop_program(server, log_);  // the second signal comes during the stop
  ASSERT_TRUE(status) << log_;
  EXPECT_EQ(*status, 0) << log_;
  expect_orderly_stop(log_);
}

// The development setup's way to a user's token: a user made with the API key
// is provisioned at the identity service's stand-in, whose password grant
// gives a token signed with its key; the server finds that key through the
// key set's absolute address, and the token opens the API.
TEST_F(RunningProgram, AUserTokenFromTheIdentityStandInOpensTheApi) {
  const auto key_file = dir_ / "morsk_signing.pem";
  std::ofstream(key_file) << support::rsa_key(2).pkcs8_pem;
  ::setenv("MORSK_STANDIN_KEY", key_file.c_str(), 1);  // read by the stand-in as it starts
  database_.emplace();
  morsk_.emplace(std::nullopt, std::vector<std::string>{"morsk_stub"});
  ::unsetenv("MORSK_STANDIN_KEY");
  ASSERT_TRUE(read_until(start_program(*database_, *morsk_), "Http server succesfully started", log_, 60s)) << log_;

  const std::string kJson = "Content-Type: application/json\r\n";
  auto created = rest_send("POST", "/user/", "Authorization: Bearer " + kApiKey + "\r\n" + kJson,
                           R"({"username":"dev","password":"dev-password-1"})");
  ASSERT_EQ(status_of(created), 200) << created;
  const std::string user_id = rest_body(created);

  const auto grant = [&](const std::string& password) {
    const std::string form = "grant_type=password&username=dev&password=" + password;
    return support::rest_exchange(morsk_->port(),
                                  "POST /openid/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                  "application/x-www-form-urlencoded\r\nContent-Length: " +
                                      std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
  };
  EXPECT_EQ(status_of(grant("wrong")), 400);
  auto granted = grant("dev-password-1");
  ASSERT_EQ(status_of(granted), 200) << granted;
  const auto token = nlohmann::json::parse(rest_body(granted)).at("access_token").get<std::string>();

  auto listed = rest_get(kRestPort, "/machine/", "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(status_of(listed), 200) << listed << log_;
  EXPECT_EQ(rest_body(listed), "[]");
  auto refused = rest_get(kRestPort, "/machine/", "Authorization: Bearer " + token + "x\r\n");
  EXPECT_EQ(status_of(refused), 401) << refused;
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("Bad scheme")));
}

// With the database hung (it accepts and never answers), 64 GetId calls wait
// on it; the router's own work does not: a new peer joins and its Resolve is
// answered at once.
TEST_F(RunningProgram, ANewPeerJoinsAndResolvesWhileGetIdCallsWaitOnAHungDatabase) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  auto& database = *database_;
  auto& server = *program_;
  auto& log = log_;
  // Every message is logged: the log is read all along, so that the server
  // never waits on a full pipe, and its last MiB is kept for the report.
  server.collect_output(1 << 20);

  std::atomic<int> answered{0};
  support::TestRuntime peers({.threads = 2});
  constexpr int kCallers = 16;
  constexpr int kCallsEach = 4;  // 64 calls in flight, each within its caller's share of new identities
  std::vector<KivPeer> callers(kCallers);
  for (auto& c : callers) ASSERT_TRUE(peers.run(join_and_bind(peers.executor(), kRouter, c)));

  database.pause();
  spawn_get_ids(peers.context(), callers, kCallsEach, answered);
  // The calls reach the server and wait on the database: each has left its
  // caller, and a Handshake that each caller sends after them is answered
  // (the server reads a connection's calls in order and answers a Handshake
  // without the database).
  ASSERT_TRUE(support::eventually([&] {
    std::size_t pending = 0;
    for (const auto& c : callers) pending += c.handle->get_ctx()->pending_requests();
    return pending == kCallers * kCallsEach;
  }));
  for (auto& c : callers) ASSERT_TRUE(peers.run(handshake(c), 10s));
  EXPECT_EQ(answered.load(), 0);

  using Clock = std::chrono::steady_clock;
  auto newcomer = [](boost::asio::any_io_executor ex, std::string url)
      -> boost::asio::awaitable<std::pair<Clock::duration, std::optional<Clock::duration>>> {
    const auto t0 = Clock::now();
    auto [peer, handle] = tevrpc::TevRpcPeer::create(url, 15s, false);
    auto ran = co_await std::move(peer).run(ex);
    const auto joined = Clock::now() - t0;
    if (!ran) co_return std::make_pair(joined, std::optional<Clock::duration>());
    const auto t1 = Clock::now();
    auto kiv = co_await handle.resolve_async("kiv", 5s);
    const auto resolved = Clock::now() - t1;
    (void)co_await handle.exit();
    co_return std::make_pair(joined, kiv ? std::optional<Clock::duration>(resolved) : std::nullopt);
  };
  auto [joined, resolved] = peers.run(newcomer(peers.executor(), kRouter));
  // Neither waits for the calls held by the database (15 s).
  EXPECT_LT(joined, 5s);
  ASSERT_TRUE(resolved) << "the new peer could not join or resolve \"kiv\"";
  EXPECT_LT(*resolved, 5s);

  database.resume();
  const auto deadline = Clock::now() + 30s;
  while (answered.load() < kCallers * kCallsEach && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answered.load(), kCallers * kCallsEach);

  // The callers stay connected through the stop.
  auto status = stop_program(server, log);
  EXPECT_EQ(status, std::optional<int>(0)) << log;
}


// How one flood went: calls sent and answered, and whether the router closed
// the flooder's connection.
struct FloodCount {
  std::atomic<int> sent{0};
  std::atomic<int> answered{0};
  std::atomic<bool> cut{false};
};

// Calls GetId on `p` with `args` from `window` calls at a time, each started
// as soon as one ends, until `until` or `max_calls` were sent or the
// connection ends.
boost::asio::awaitable<void> flood_get_id(KivPeer p, std::shared_ptr<const std::string> args,
                                          std::chrono::steady_clock::time_point until, int max_calls,
                                          FloodCount& count) {
  while (std::chrono::steady_clock::now() < until && count.sent.fetch_add(1) < max_calls && !count.cut.load()) {
    auto r = co_await p.handle->call_async(p.bind, tev::kiv_server_iface::kGetId, *args, 5s);
    if (r) {
      ++count.answered;
    } else if (r.error().kind() == tevrpc::TevRpcError::Kind::Transport) {
      count.cut = true;
    } else if (r.error().kind() == tevrpc::TevRpcError::Kind::TevRpcFailure) {
      ++count.answered;  // refused (Unavailable), answered all the same
    }
  }
}

// With the database hung, one client floods "kiv" with GetId calls whose
// presented identity is 256 KiB (64 in flight, for KIV_FLOOD_SECONDS, 5 by
// default, at most 40,000 calls): the server's memory stays bounded and
// mostly goes back afterwards, another peer's Handshake is answered within
// 1 s throughout, "kiv" stays with the server's peer, and once the database
// answers again GetId is served within seconds.
TEST_F(RunningProgram, AGetIdFloodOnAHungDatabaseLeavesKivServingOthers) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(start_on_own_services()) << log_;
  auto& database = *database_;
  auto& server = *program_;
  auto& log = log_;
  // Every message is logged: the log is read all along, so that the server
  // never waits on a full pipe, and its last MiB is kept for the report.
  server.collect_output(1 << 20);

  // The flooder and the other peer are clients of their own, with threads of their own.
  support::TestRuntime flooding({.threads = 2});
  support::TestRuntime peers({.threads = 2});
  KivPeer flooder;
  KivPeer other;
  ASSERT_TRUE(flooding.run(join_and_bind(flooding.executor(), kRouter, flooder)));
  ASSERT_TRUE(peers.run(join_and_bind(peers.executor(), kRouter, other)));
  const auto kiv_before = peers.run(other.handle->resolve_async("kiv", 5s));
  ASSERT_TRUE(kiv_before);
  const long rss_before = resident_mib(server.pid()).first;

  database.pause();
  const char* seconds_env = std::getenv("KIV_FLOOD_SECONDS");
  const auto flood_for = std::chrono::seconds(seconds_env != nullptr ? std::atoi(seconds_env) : 5);
  auto args = std::make_shared<const std::string>(
      tev::msgpack::Writer().array(2).str(std::string(256 * 1024, '7')).bin(std::string(16, '\x01')).bytes());
  FloodCount count;
  const auto started = Clock::now();
  std::vector<std::future<void>> flood;
  for (int i = 0; i < 64; ++i) {
    flood.push_back(boost::asio::co_spawn(
        flooding.executor(), flood_get_id(flooder, args, started + flood_for, 40'000, count), boost::asio::use_future));
  }
  // Another peer's Handshake, one after the other while the flood goes on.
  Clock::duration slowest{};
  int handshakes = 0;
  int failed = 0;
  while (Clock::now() < started + flood_for) {
    const auto t0 = Clock::now();
    auto r = peers.run(handshake(other), 10s);
    slowest = std::max(slowest, Clock::now() - t0);
    ++handshakes;
    if (!r) ++failed;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& f : flood) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  const long peak_flood = resident_mib(server.pid()).second;

  // "kiv" is still the server's peer and answers.
  const auto kiv_after = peers.run(other.handle->resolve_async("kiv", 5s));
  ASSERT_TRUE(kiv_after);
  EXPECT_EQ(*kiv_after, *kiv_before);

  database.resume();
  const auto thawed = Clock::now();
  GetIdAnswer after;
  do {
    after = peers.run(get_id(other, "", ""), 20s);
  } while (after.code != 0 && Clock::now() - thawed < 20s);
  const auto get_id_took = Clock::now() - thawed;
  // The memory of the flood goes back to the system.
  const long rss_after = resident_once_settled(server.pid(), rss_before);
  std::printf(
      "flood: %d calls sent, %d answered, flooder cut: %s; server RSS before %ld MiB, peak %ld MiB, after %ld MiB; "
      "other peer's Handshake: %d, %d failed, slowest %lld ms; GetId after the thaw: code %d after %lld ms\n",
      std::min(count.sent.load(), 40'000), count.answered.load(), count.cut ? "yes" : "no", rss_before, peak_flood,
      rss_after, handshakes, failed,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()), after.code,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(get_id_took).count()));
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest, 5s);  // not behind the flood (its calls wait on the database up to 15 s)
  EXPECT_EQ(after.code, 0) << after.error;
  EXPECT_LT(get_id_took, 10s);
  // Bounded: what the server's peer and the router may hold for a flooder
  // (64 MiB of served calls, the router's 128 MiB queue bound) and the
  // sanitizers' keep of freed memory, well under a flood's gigabytes.
  EXPECT_LT(peak_flood - rss_before, 768) << "MiB";

  auto status = stop_program(server, log);
  EXPECT_EQ(status, std::optional<int>(0)) << log;
}

// HTTP requests that peers send over the RPC network have the REST listener's
// limits: a body past 1 MiB is answered 413 before anything reads it, and one
// peer's requests waiting on the database are bounded, also once they passed
// their 5 s limit, until their jobs end.
TEST_F(RunningProgram, PeersBridgedRequestsHaveTheListenersLimits) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  auto& database = *database_;
  auto& server = *program_;
  auto& log = log_;

  support::TestRuntime peers({.threads = 2});
  auto& ioc = peers.context();
  auto on_runtime = [&](auto op) { return peers.run(std::move(op), 60s); };
  using Clock = std::chrono::steady_clock;
  // The status of a bridged request's answer (0 when the call itself failed)
  // and how long it took.
  auto bridged = [](KivPeer& p, std::string request) -> boost::asio::awaitable<std::pair<int, Clock::duration>> {
    const auto kiv = co_await p.handle->resolve_async("kiv", 5s);
    const auto sent = Clock::now();
    if (!kiv) co_return std::make_pair(0, Clock::duration{});
    auto answer = co_await p.handle->call_http_async(*kiv, std::move(request), 15s);
    const auto took = Clock::now() - sent;
    if (!answer || answer->payload.rfind("HTTP/1.1 ", 0) != 0) co_return std::make_pair(0, took);
    co_return std::make_pair(std::atoi(answer->payload.c_str() + 9), took);
  };

  // An unauthenticated peer posts 15 MiB of "[" to a public route.
  KivPeer attacker;
  ASSERT_TRUE(on_runtime(join_and_bind(ioc.get_executor(), kRouter, attacker)));
  const auto [rss_before, peak_before] = resident_mib(server.pid());
  const std::string flood = "POST /orvo/capabilities HTTP/1.1\r\n\r\n" + std::string(15 * 1024 * 1024, '[');
  auto [flooded, flood_took] = on_runtime(bridged(attacker, flood));
  EXPECT_EQ(flooded, 413) << "after " << std::chrono::duration<double>(flood_took).count() << " s";
  const auto [rss_after, peak_after] = resident_mib(server.pid());
  std::printf("server RSS before %ld MiB, peak %ld MiB; after a 15 MiB body: RSS %ld MiB, peak %ld MiB\n", rss_before,
              peak_before, rss_after, peak_after);

  // With the database hung, one peer's twelve requests: eight are admitted
  // and wait, four are refused at once.
  KivPeer peer;
  ASSERT_TRUE(on_runtime(join_and_bind(ioc.get_executor(), kRouter, peer))) << log + server.read_all(1s);
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  database.pause();
  std::vector<std::future<std::pair<int, Clock::duration>>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(boost::asio::co_spawn(ioc, bridged(peer, health), boost::asio::use_future));
  }
  int refused = 0;
  for (auto& f : waiting) {
    auto [status, took] = f.get();
    if (status == 503 && took < 2500ms) ++refused;  // at once, not at the 5 s limit
  }
  EXPECT_EQ(refused, 4);
  // The eight passed their limit, but their jobs still wait on the database:
  // they still count, so the peer is refused at once.
  auto [still_refused, took] = on_runtime(bridged(peer, health));
  EXPECT_EQ(still_refused, 503);
  EXPECT_LT(took, 2500ms);

  database.resume();
  const auto deadline = Clock::now() + 30s;
  int status = 0;
  while (status != 200 && Clock::now() < deadline) {
    status = on_runtime(bridged(peer, health)).first;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200) << "the peer's places were not given back once the database answered";

  EXPECT_EQ(stop_program(server, log), std::optional<int>(0)) << log;
}

// What an administrator meets on the running program with a directory and
// the identity service's access tokens: a token that is not valid yet is
// refused, a key that the identity service rotates in is taken up without a
// restart, a role is taken away with an empty body, and a synchronisation
// whose writes fail answers 500.
TEST_F(RunningProgram, AccessTokensRolesAndSynchronisation) {
  support::MongoStandin database;
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  support::Slapd directory(support::kZoeLdif);
  const auto first_key = support::jwk_of(support::rsa_key(1).key.get());
  const auto second_key = support::jwk_of(support::rsa_key(2).key.get());
  publish_keys(morsk, first_key.json("k1"));
  auto& server =
      start_program(database, morsk,
                    {"MORSK_KEY_REDISCOVERY_SECONDS=1", "LDAP_SERVER_TYPE=JumpCloud",
                     "LDAP_SERVER_URL=" + directory.url(), std::string("LDAP_USERNAME=") + support::Slapd::kAdmin,
                     std::string("LDAP_PASSWORD=") + support::Slapd::kAdminPassword,
                     std::string("LDAP_BASE_DN=") + support::Slapd::kSuffix});
  std::string log;
  ASSERT_TRUE(read_until(server, "Http server succesfully started", log, 60s)) << log;
  const std::string api = bearer(kApiKey);

  // An administrator: a local user given the "admin" role with the API key.
  auto created = rest_send("POST", "/user/", api, R"({"username":"root"})");
  ASSERT_EQ(status_of(created), 200) << created;
  const std::string root = rest_body(created);
  ASSERT_EQ(status_of(rest_send("PUT", "/user/" + root + "/role", api, R"({"role_name":"admin"})")), 200);

  // Access tokens: valid ones pass, one whose "not before" is ahead does not.
  EXPECT_EQ(status_of(rest_get(kRestPort, "/role/", bearer(identity_token(root, 1, "k1")))), 200);
  EXPECT_EQ(status_of(rest_get(kRestPort, "/role/", bearer(identity_token(root, 1, "")))), 200);
  EXPECT_EQ(status_of(rest_get(kRestPort, "/role/", bearer(identity_token(root, 1, "k1", 3600)))), 401);
  EXPECT_EQ(status_of(rest_get(kRestPort, "/role/", bearer(identity_token(root, 1, "k1", -60)))), 200);

  // The identity service puts a second key beside the first and signs with
  // it: its tokens pass once the rediscovery period (1 s here) has run.
  publish_keys(morsk, first_key.json("k1") + "," + second_key.json("k2"));
  const auto rotated = std::chrono::steady_clock::now();
  int status = 0;
  while (std::chrono::steady_clock::now() - rotated < 15s &&
         (status = status_of(rest_get(kRestPort, "/role/", bearer(identity_token(root, 2, "k2"))))) != 200) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200) << "a token of the rotated key never passed";
  EXPECT_EQ(morsk.count("GET", "/openid/jwks"), 2);  // the first discovery and one rediscovery
  EXPECT_EQ(status_of(rest_get(kRestPort, "/role/", bearer(identity_token(root, 1, "k1")))), 200);

  // A role is taken away with an empty body only.
  auto alice_created = rest_send("POST", "/user/", api, R"({"username":"alice"})");
  ASSERT_EQ(status_of(alice_created), 200) << alice_created;
  const std::string alice = "/user/" + rest_body(alice_created);
  const std::string admin = bearer(identity_token(root, 1, "k1"));
  ASSERT_EQ(status_of(rest_send("PUT", alice + "/role", admin, R"({"role_name":"admin"})")), 200);
  EXPECT_EQ(status_of(rest_send("PUT", alice + "/role", admin, "not json")), 400);
  EXPECT_EQ(status_of(rest_send("PUT", alice + "/role", admin, "{}")), 400);
  EXPECT_THAT(rest_body(rest_get(kRestPort, alice, admin)), HasSubstr("\"role_id\""));
  EXPECT_EQ(status_of(rest_send("PUT", alice + "/role", admin, "")), 200);
  auto alice_now = rest_get(kRestPort, alice, admin);
  EXPECT_EQ(status_of(alice_now), 200);
  EXPECT_EQ(rest_body(alice_now).find("role_id"), std::string::npos) << alice_now;

  // A synchronisation in which a write fails is a failure; the next one is not.
  database.fail_next(1, {"update"});
  EXPECT_EQ(status_of(rest_send("POST", "/user/sync", admin)), 500);
  EXPECT_TRUE(read_until(server, "Users synchronization failed: DatabaseWriteFailures(1)", log, 10s)) << log;
  EXPECT_EQ(status_of(rest_send("POST", "/user/sync", admin)), 200);

  auto stopped = stop_program(server, log);
  ASSERT_TRUE(stopped) << log;
  EXPECT_EQ(*stopped, 0) << log;
}

}  // namespace
}  // namespace kiv_server
