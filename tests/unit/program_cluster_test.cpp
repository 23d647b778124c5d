// The program as a router of a cluster (cloud mode, over Redis and NATS)
// while NATS is frozen or its path to NATS cut off, calls crossing to
// another router all along: its REST listener and its local calls, served
// on the same runtime threads as its peers, answer throughout, and calls
// cross again soon after NATS is back (the attack of
// router/cluster_attacks.hpp, with the program as router A); and stopped
// while Redis is cut away from it.

#include "running_program.hpp"

#include "router/cluster_attacks.hpp"
#include "router/cluster_lease_attacks.hpp"
#include "router/interceptor.hpp"
#include "support/process_stats.hpp"

namespace kiv_server::program_test {
namespace {

namespace ct = router::cluster_test;

// One GET /health on a connection of its own: how long it took to be
// answered 200, none when it was not within 5 s.
std::optional<ct::Clock::duration> health_answer() {
  const auto t0 = ct::Clock::now();
  support::RawClient client(kRestPort);
  if (!client.connected() || !client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  if (client.read("\r\n\r\n", 5000ms).rfind("HTTP/1.1 200 ", 0) != 0) return std::nullopt;
  return ct::Clock::now() - t0;
}

TEST_F(RunningProgram, AnswersRestAndLocalCallsWhileNatsIsFrozenOrCutOff) {
  for (const auto fault : {ct::NatsFault::Freeze, ct::NatsFault::Drop}) {
    SCOPED_TRACE(fault == ct::NatsFault::Freeze ? "frozen" : "cut off");
    support::MongoStandin database;
    support::HttpStub morsk(std::nullopt, {"morsk_stub"});
    auto start = [&](const std::string& redis_host, const std::string& nats_host) -> std::optional<ct::StalledRouter> {
      auto& program = start_program(database, morsk, support::measured_memory_env(), "cloud",
                                    {"--use-redis", redis_host, "", "--use-nats", nats_host, ct::kUser, ct::kPassword});
      if (!read_until(program, "Http server succesfully started", log_, 60s)) return std::nullopt;
      // Its log lines under the attack are many: they must never fill the pipe.
      program.collect_output(64 * 1024);
      const pid_t pid = program.pid();
      // The program stops when the attack is over, before Redis and NATS do.
      std::shared_ptr<void> stop(nullptr, [this](void*) { program_.reset(); });
      return ct::StalledRouter{kRouterPort,
                               support::Wire::Ws,
                               [pid] { return support::process_resident_bytes(pid); },
                               [this] { return program_ && program_->running(); },
                               health_answer,
                               std::move(stop)};
    };
    ct::StallOptions o;
    o.fault = fault;
    o.outage = 7000ms;
    o.cross_pairs = 2;
    const auto seen = ct::nats_stall(o, start);
    std::cout << seen.summary(o) << "\n";
    ASSERT_GT(seen.health_tries, 0) << log_;
    // Each answered within 5 s, while the outage lasts 7 s: none waited for
    // NATS. How fast is the summary's figure, which the machine's load moves.
    EXPECT_EQ(static_cast<int>(seen.health.size()), seen.health_tries) << "a /health request waited on NATS";
    ASSERT_GT(seen.local_calls, 0);
    EXPECT_EQ(static_cast<int>(seen.local.size()), seen.local_calls) << "a local call waited on NATS";
    EXPECT_GT(seen.cross_failed, 0) << "no call that could not cross was answered failed";
    ASSERT_TRUE(seen.cross_again) << "no call crosses 30 s after the outage";
    // How soon is the full-size run's figure; a link that waited for a
    // restart never crosses within the outage's length (cluster_attack_test.cpp).
    EXPECT_LT(*seen.cross_again, o.outage);
    EXPECT_LT(seen.rss_peak, seen.rss_before + 3 * router::RouterInterceptor::kOutgoingBytes);
    EXPECT_TRUE(seen.a_running);
    EXPECT_TRUE(seen.b_running);
  }
}

// The program as a router of a cluster is stopped in order (SIGTERM) while
// Redis is cut away from it, its peers connected: it closes every peer and
// ends within its bound (it aims at 10 s; 15 s here), whatever Redis does.
TEST_F(RunningProgram, StopsInOrderWithinItsBoundWhileRedisIsAway) {
  support::MongoStandin database;
  support::HttpStub morsk(std::nullopt, {"morsk_stub"});
  support::RedisServer redis;
  support::NatsServer nats({"--user", ct::kUser, "--pass", ct::kPassword});
  support::DelayingProxy redis_path(redis.port());
  auto& program = start_program(database, morsk, {}, "cloud",
                                {"--use-redis", redis_path.host(), "", "--use-nats",
                                 "127.0.0.1:" + std::to_string(nats.port()), ct::kUser, ct::kPassword});
  ASSERT_TRUE(read_until(program, "Http server succesfully started", log_, 60s)) << log_;
  program.collect_output(64 * 1024);
  constexpr int kPeers = 20;
  std::vector<std::unique_ptr<support::BlockingRawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<support::BlockingRawPeer>(kRouterPort, std::nullopt, support::Wire::Ws));
    ASSERT_NE(peers.back()->join(), 0u);
    ASSERT_TRUE(ct::identify(*peers.back(), "stopping-" + std::to_string(i)));
  }
  redis_path.cut();
  std::this_thread::sleep_for(500ms);  // a call under way meets the cut
  const auto t0 = ct::Clock::now();
  ::kill(program.pid(), SIGTERM);
  std::vector<std::thread> watching;
  std::atomic<int> closed{0};
  for (auto& p : peers) watching.emplace_back([&closed, peer = p.get()] { closed += peer->closed_within(60s) ? 1 : 0; });
  const auto status = program.wait(60s);
  const auto took = ct::Clock::now() - t0;
  for (auto& t : watching) t.join();
  std::cout << "stopped with Redis cut away: " << closed.load() << " of " << kPeers << " peers closed, the program ended "
            << ct::ms(took) << " ms after SIGTERM\n";
  ASSERT_TRUE(status) << "the program did not end within 60 s of its stop";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(closed.load(), kPeers);
}

// The program as a router of a cluster is stopped (SIGTERM) while its Redis
// refuses every connection: the router's lease is being renewed all along
// (each renewal tries a new connection until its time-out, and logs each
// refusal). The stop waits for the renewal under way and ends its thread,
// and the program ends cleanly: nothing of the router still runs, or logs,
// once the program has let go of its logging at exit.
TEST_F(RunningProgram, EndsCleanlyWhenStoppedWhileRedisRefusesConnections) {
  support::RedisServer redis;
  support::NatsServer nats({"--user", ct::kUser, "--pass", ct::kPassword});
  ASSERT_TRUE(start_clustered(redis.host(), nats.port(), ct::kUser, ct::kPassword)) << log_;
  redis.stop();
  // Once the lease has lapsed the stop asks Redis nothing and is over in a
  // moment, while the renewals go on: one every renewal period (5 s), each
  // trying a connection every 50 ms until its time-out (3 s, a fifth of the
  // lease), then logging its failure. The stop comes in the middle of one.
  ASSERT_TRUE(read_until(*program_, "holds no lease on its id now", log_, 60s)) << log_;
  ASSERT_TRUE(read_until(*program_, "Unable to mark the router alive in the cache", log_, 60s)) << log_;
  std::this_thread::sleep_for(3s);
  ::kill(program_->pid(), SIGTERM);
  const std::string rest = program_->read_all(60s);
  const auto status = program_->wait(60s);
  ASSERT_TRUE(status) << "the program did not end within 60 s of its stop";
  EXPECT_EQ(*status, 0) << rest;
  EXPECT_EQ(rest.find("AddressSanitizer"), std::string::npos) << rest;
}

}  // namespace
}  // namespace kiv_server::program_test
