// cluster-attack freeze|drop [--seconds S] [--pairs N] [--payload BYTES]
// cluster-attack slow-readers [--readers N] [--seconds S] [--payload BYTES] [--busy N]
// cluster-attack cut-stop [--peers N] [--servers N] [--redis-delay MS] [--kill-after MS] [--watch S]
// cluster-attack redis-cut|redis-refused [--seconds S] [--pairs N] [--lease-ms TTL]
// cluster-attack stop-without-redis [--peers N] [--away-ms MS] [--refused 1] [--lease-ms TTL]
// cluster-attack stall-return [--pairs N] [--back-ms MS] [--redis-delay MS] [--lease-ms TTL]
// cluster-attack id-clash [--seconds S] [--lease-ms TTL]
// cluster-attack slow-link [--rate-kib K] [--seconds S] [--small N] [--bulk N] [--bulk-size B] [--bulk-every MS]
//
// --lease-ms sets the routers' lease (TTL, refreshed every third of it); the
// program's own (15 s, refreshed every 5 s) when not given.
// Runs one attack of tests/unit/router/cluster_attacks.hpp against router
// hosts of a cluster (the cluster-router program beside this one, a
// redis-server and a nats-server of its own) at the size given, and prints
// what it saw in one line. The cluster tests run the same attacks briefly;
// this program gives the figures of full-size runs (on the Release build).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "support/process_stats.hpp"
#include "unit/router/cluster_attacks.hpp"
#include "unit/router/cluster_lease_attacks.hpp"
#include "unit/router/cluster_link_attacks.hpp"

namespace ct = kiv_server::router::cluster_test;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: cluster-attack freeze|drop|slow-readers|cut-stop|redis-cut|redis-refused|stop-without-redis|"
                 "stall-return|id-clash|slow-link [--NAME VALUE]...\n");
    return 2;
  }
  const std::string attack = argv[1];
  std::map<std::string, long long> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = std::atoll(argv[i + 1]);
  auto arg = [&](const std::string& name, long long fallback) {
    auto it = args.find(name);
    return it == args.end() ? fallback : it->second;
  };
  support::raise_descriptor_limit();
  if (attack == "freeze" || attack == "drop") {
    ct::StallOptions o;
    o.fault = attack == "freeze" ? ct::NatsFault::Freeze : ct::NatsFault::Drop;
    o.outage = std::chrono::seconds(arg("--seconds", attack == "freeze" ? 15 : 30));
    o.cross_pairs = static_cast<int>(arg("--pairs", 4));
    o.cross_payload = static_cast<std::size_t>(arg("--payload", 256 * 1024));
    std::cout << ct::nats_stall(o).summary(o) << std::endl;
    return 0;
  }
  if (attack == "slow-readers") {
    ct::SlowReaderOptions o;
    o.readers = static_cast<int>(arg("--readers", 40));
    o.flood = std::chrono::seconds(arg("--seconds", 30));
    o.payload = static_cast<std::size_t>(arg("--payload", 64 * 1024));
    o.busy_threads = static_cast<int>(arg("--busy", 0));
    std::cout << ct::slow_readers(o).summary(o) << std::endl;
    return 0;
  }
  if (attack == "cut-stop") {
    ct::CutStopOptions o;
    o.peers = static_cast<int>(arg("--peers", 1000));
    o.servers = static_cast<int>(arg("--servers", 10));
    o.redis_delay = std::chrono::milliseconds(arg("--redis-delay", 5));
    o.kill_after = std::chrono::milliseconds(arg("--kill-after", 3400));
    o.watch = std::chrono::seconds(arg("--watch", 90));
    std::cout << ct::cut_stop(o).summary(o) << std::endl;
    return 0;
  }
  if (attack == "slow-link") {
    ct::SlowLinkOptions o;
    o.rate = static_cast<std::uint64_t>(arg("--rate-kib", 256)) * 1024;
    o.run = std::chrono::seconds(arg("--seconds", 20));
    o.small_pairs = static_cast<int>(arg("--small", 4));
    o.bulk_pairs = static_cast<int>(arg("--bulk", 2));
    o.bulk_size = static_cast<std::size_t>(arg("--bulk-size", 64 * 1024));
    o.bulk_every = std::chrono::milliseconds(arg("--bulk-every", 0));
    std::cout << ct::slow_link(o).summary(o) << std::endl;
    return 0;
  }
  const auto ttl = arg("--lease-ms", 15000);
  const std::string lease = std::to_string(ttl) + "/" + std::to_string(ttl / 3);
  if (attack == "redis-cut" || attack == "redis-refused") {
    ct::RedisCutOptions o;
    o.fault = attack == "redis-cut" ? ct::RedisFault::Cut : ct::RedisFault::Refuse;
    o.outage = std::chrono::seconds(arg("--seconds", 40));
    o.pairs = static_cast<int>(arg("--pairs", 24));
    o.lease = lease;
    std::cout << ct::redis_cut(o).summary(o) << std::endl;
    return 0;
  }
  if (attack == "stop-without-redis") {
    ct::StopOptions o;
    o.fault = arg("--refused", 0) != 0 ? ct::RedisFault::Refuse : ct::RedisFault::Cut;
    o.peers = static_cast<int>(arg("--peers", 100));
    o.away_before = std::chrono::milliseconds(arg("--away-ms", 1000));
    o.lease = lease;
    std::cout << ct::stop_without_redis(o).summary(o) << std::endl;
    return 0;
  }
  if (attack == "stall-return") {
    ct::StallOptionsA o;
    o.pairs = static_cast<int>(arg("--pairs", 300));
    o.back_after_gone = std::chrono::milliseconds(arg("--back-ms", 300));
    o.b_redis_delay = std::chrono::milliseconds(arg("--redis-delay", 20));
    o.lease = lease;
    std::cout << ct::stall_and_return(o).summary(o) << std::endl;
    return 0;
  }
  if (attack == "id-clash") {
    ct::ClashOptions o;
    o.calls_for = std::chrono::seconds(arg("--seconds", 16));
    o.lease = lease;
    std::cout << ct::id_clash(o).summary(o) << std::endl;
    return 0;
  }
  std::fprintf(stderr, "cluster-attack: unknown attack %s\n", attack.c_str());
  return 2;
}
