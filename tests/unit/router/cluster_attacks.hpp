#pragma once
// Attacks on the links of a cluster's routers, driven from outside against
// router hosts in processes of their own (cluster_peers.hpp): NATS stalled or
// cut off while calls cross, slow readers on one router, a stop cut short by
// a kill. Each returns what it saw; the tests check it on short runs, and the
// cluster-attack program prints it for runs of the full size.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster_peers.hpp"
#include "support/delaying_proxy.hpp"

namespace kiv_server::router::cluster_test {

// A Call from `src` to `dst` of `size` bytes of `fill`, encoded whole.
inline std::string encoded_call(tevrpc::TevId src, tevrpc::TevId dst, std::size_t size, char fill) {
  M::Call call;
  call.hdr.src_id = src;
  call.hdr.dst_id = dst;
  call.msg = {1, 8, 1};
  call.raw.assign(size, fill);
  M m(std::move(call));
  m.set_header_lengths();
  std::string bytes;
  (void)m.write_to(bytes);
  return bytes;
}

// The p-th percentile (0..100) of `v`; zero when empty.
inline Clock::duration percentile(std::vector<Clock::duration> v, double p) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// A Call of `payload` bytes from `from` to `to`, answered by `to`; the time
// it took, or nothing when it was not answered (or answered failed) within
// `limit` a step. `failed` is set when the answer came back failed.
inline std::optional<Clock::duration> sized_round_trip(support::BlockingRawPeer& from, support::BlockingRawPeer& to,
                                                       std::uint32_t call_id, std::size_t payload,
                                                       std::chrono::milliseconds limit, bool* failed = nullptr) {
  const auto t0 = Clock::now();
  M::Call call;
  call.hdr.src_id = from.id;
  call.hdr.dst_id = to.id;
  call.msg = {call_id, 8, 1};
  call.raw.assign(payload, 'c');
  from.send(std::move(call));
  // The failure answer of the router comes to `from` without `to` seeing the call.
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (auto got = next_call<M::Call>(to, call_id, std::chrono::milliseconds(50))) break;
    if (auto early = next_call<M::Result>(from, call_id, std::chrono::milliseconds(1))) {
      if (failed != nullptr) *failed = early->hdr().flags != tevrpc::kFlagResponse;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
  M::Result result;
  result.hdr.flags = tevrpc::kFlagResponse;
  result.hdr.src_id = to.id;
  result.hdr.dst_id = from.id;
  result.msg = {call_id, 8, 1};
  result.raw = "\xa2ok";
  to.send(result);
  auto answer = next_call<M::Result>(from, call_id, limit);
  if (!answer) return std::nullopt;
  if (answer->hdr().flags != tevrpc::kFlagResponse) {
    if (failed != nullptr) *failed = true;
    return std::nullopt;
  }
  return Clock::now() - t0;
}

// ---- NATS stalled or cut off ----

enum class NatsFault { Freeze, Drop };

struct StallOptions {
  NatsFault fault = NatsFault::Freeze;
  std::chrono::milliseconds outage{3000};
  int cross_pairs = 4;                     // pairs that call from router A to router B all along
  std::size_t cross_payload = 256 * 1024;  // bytes of each of their calls (also once NATS is back)
};

struct StallOutcome {
  // Router A's local calls (both peers on A) and new peers' admissions, during the outage.
  std::vector<Clock::duration> local;
  int local_calls = 0;
  std::vector<Clock::duration> admissions;
  int admission_tries = 0;
  // A's REST /health during the outage (when A serves REST): those answered 200.
  std::vector<Clock::duration> health;
  int health_tries = 0;
  // Cross calls sent from A all along, answered, and answered failed (by a router).
  int cross_calls = 0, cross_answered = 0, cross_failed = 0;
  // From the end of the outage until a call crosses again (none: not within 30 s).
  std::optional<Clock::duration> cross_again;
  std::size_t rss_before = 0, rss_peak = 0;
  bool a_running = false, b_running = false;

  std::string summary(const StallOptions& o) const {
    const std::size_t kMiB = 1024 * 1024;
    const auto unanswered = local_calls - static_cast<int>(local.size());
    const std::string rest =
        health_tries == 0 ? std::string()
                          : fmt::format("; /health {} of {} answered 200 within 5 s, p50 {} ms, p99 {} ms, max {} ms",
                                        health.size(), health_tries, ms(percentile(health, 50)),
                                        ms(percentile(health, 99)), ms(percentile(health, 100)));
    return fmt::format(
        "NATS {} {} ms: A's local calls {} of {} answered within 2 s, p50 {} ms, p99 {} ms, max {} ms; admissions {} "
        "of {}, p99 {} ms, max {} ms{}; {} cross calls of {} KiB sent: {} answered, {} answered failed; a call "
        "crosses again {} after the outage; A resident {} MiB before, {} MiB at the peak",
        o.fault == NatsFault::Freeze ? "frozen" : "cut off", o.outage.count(), local_calls - unanswered, local_calls,
        ms(percentile(local, 50)), ms(percentile(local, 99)), ms(percentile(local, 100)), admissions.size(),
        admission_tries, ms(percentile(admissions, 99)), ms(percentile(admissions, 100)), rest, cross_calls,
        o.cross_payload / 1024, cross_answered, cross_failed,
        cross_again ? fmt::format("{} ms", ms(*cross_again)) : std::string("never (30 s)"), rss_before / kMiB,
        rss_peak / kMiB);
  }
};

// Router A of the attack, as the attack sees it: where its peers join, and
// its process.
struct StalledRouter {
  std::uint16_t port = 0;
  support::Wire wire = support::Wire::Tcp;
  std::function<std::size_t()> resident;
  std::function<bool()> running;
  // One REST /health request: how long it took to be answered 200, none
  // when it was not within 5 s; empty when A serves no REST.
  std::function<std::optional<Clock::duration>()> health;
  std::shared_ptr<void> keep;  // what A's process lives in
};
// Starts router A over Redis at `redis_host` and NATS at `nats_host`; none
// when it does not start.
using StartRouter =
    std::function<std::optional<StalledRouter>(const std::string& redis_host, const std::string& nats_host)>;

// Router A as a router host of its own (the cluster-router program).
inline std::optional<StalledRouter> router_host(const std::string& redis_host, const std::string& nats_host) {
  // KIV_ATTACK_LOGS=DIR keeps the router's log there.
  const char* logs = std::getenv("KIV_ATTACK_LOGS");
  auto a = std::make_shared<RouterProcess>(
      redis_host, nats_host, RouterProcess::Options{.log_file = logs != nullptr ? std::string(logs) + "/a.log" : ""});
  if (!a->ready()) return std::nullopt;
  return StalledRouter{
      a->port(), support::Wire::Tcp, [a] { return a->resident(); }, [a] { return a->running(); }, nullptr, a};
}

// Routers A and B over one Redis and one NATS; A (router_host, or what
// `start_a` starts) reaches NATS through a proxy. Pairs of peers call from A
// to B with large calls all along; NATS is frozen (SIGSTOP) or A's path to
// it cut (the proxy drops everything) for the outage, while two peers of A
// call each other, new peers join A and, when A serves REST, /health is asked
// of it.
inline StallOutcome nats_stall(const StallOptions& o, const StartRouter& start_a = router_host) {
  StallOutcome out;
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword}, 10s, 2 * 1024 * 1024);
  support::DelayingProxy path(nats.port());
  const char* logs = std::getenv("KIV_ATTACK_LOGS");
  const auto a = start_a(redis.host(), "127.0.0.1:" + std::to_string(path.port()));
  RouterProcess b(redis.host(), nats, {.log_file = logs != nullptr ? std::string(logs) + "/b.log" : std::string()});
  if (!a || !b.ready()) return out;
  const auto on_a = [&a] { return std::make_unique<support::BlockingRawPeer>(a->port, std::nullopt, a->wire); };
  auto l1 = on_a(), l2 = on_a(), x = on_a();
  support::BlockingRawPeer y(b.port());
  for (auto* p : {l1.get(), l2.get(), x.get(), &y}) p->join();
  std::vector<std::unique_ptr<support::BlockingRawPeer>> senders, answerers;
  for (int i = 0; i < o.cross_pairs; ++i) {
    senders.push_back(on_a());
    answerers.push_back(std::make_unique<support::BlockingRawPeer>(b.port()));
    senders.back()->join();
    answerers.back()->join();
  }
  out.rss_before = a->resident();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::thread> threads;
  // Each sender calls its answerer back to back, without waiting for the
  // answers (it takes them as they come); each answerer answers every call.
  for (int i = 0; i < o.cross_pairs; ++i) {
    threads.emplace_back([&, i] {
      const std::string bytes = encoded_call(senders[i]->id, answerers[i]->id, o.cross_payload, 'c');
      try {
        while (!stop.load()) {
          senders[i]->send_bytes(bytes);
          std::lock_guard lock(mutex);
          ++out.cross_calls;
          while (auto got = senders[i]->recv(1ms)) {
            if (got->get_if<M::Result>() == nullptr) continue;
            ++(got->hdr().flags == tevrpc::kFlagResponse ? out.cross_answered : out.cross_failed);
          }
        }
      } catch (const std::exception&) {
        // A send that could not be written within its limit ends this sender.
      }
    });
    threads.emplace_back([&, i] {
      M::Result result;
      result.hdr.flags = tevrpc::kFlagResponse;
      result.hdr.src_id = answerers[i]->id;
      result.hdr.dst_id = senders[i]->id;
      result.msg = {1, 8, 1};
      result.raw = "\xa2ok";
      try {
        while (!stop.load()) {
          if (auto got = answerers[i]->recv_encoded(100ms)) answerers[i]->send(result);
        }
      } catch (const std::exception&) {
      }
    });
  }
  std::this_thread::sleep_for(500ms);  // the flood is under way
  if (o.fault == NatsFault::Freeze) {
    ::kill(nats.pid(), SIGSTOP);
  } else {
    path.cut();
  }
  const auto down = Clock::now();
  std::thread admitting([&] {
    while (Clock::now() - down < o.outage) {
      const auto t0 = Clock::now();
      try {
        support::BlockingRawPeer newcomer(a->port, std::nullopt, a->wire);
        const bool joined = newcomer.join() != 0;
        std::lock_guard lock(mutex);
        ++out.admission_tries;
        if (joined) out.admissions.push_back(Clock::now() - t0);
      } catch (const std::exception&) {
        std::lock_guard lock(mutex);
        ++out.admission_tries;
      }
      std::this_thread::sleep_until(t0 + 200ms);
    }
  });
  std::thread checking_health([&] {
    while (a->health && Clock::now() - down < o.outage) {
      const auto t0 = Clock::now();
      auto took = a->health();
      std::lock_guard lock(mutex);
      ++out.health_tries;
      if (took) out.health.push_back(*took);
      std::this_thread::sleep_until(t0 + 100ms);
    }
  });
  std::uint32_t local_id = 1;
  while (Clock::now() - down < o.outage) {
    const auto t0 = Clock::now();
    ++out.local_calls;
    if (auto took = sized_round_trip(*l1, *l2, ++local_id, 16, 2000ms)) out.local.push_back(*took);
    out.rss_peak = std::max(out.rss_peak, a->resident());
    std::this_thread::sleep_until(t0 + 50ms);
  }
  admitting.join();
  checking_health.join();
  if (o.fault == NatsFault::Freeze) {
    ::kill(nats.pid(), SIGCONT);
  } else {
    path.restore();
  }
  const auto up = Clock::now();
  // A call from x to y leaves every 100 ms, none waiting for another's
  // answer, and y answers each that comes: a call that NATS dropped while
  // B's reader was not yet subscribed again (NATS keeps nothing for a
  // subject without a subscriber) holds up no later call. The first answer
  // tells when calls cross again.
  std::uint32_t probe = 500000000u;
  auto next_probe = up;
  while (!out.cross_again && Clock::now() - up < 30s) {
    if (Clock::now() >= next_probe) {
      M::Call call;
      call.hdr.src_id = x->id;
      call.hdr.dst_id = y.id;
      call.msg = {++probe, 8, 1};
      call.raw.assign(16, 'c');
      x->send(std::move(call));
      next_probe += 100ms;
      out.rss_peak = std::max(out.rss_peak, a->resident());
    }
    while (auto got = y.recv(1ms)) {
      const auto* call = got->get_if<M::Call>();
      if (call == nullptr) continue;
      M::Result result;
      result.hdr.flags = tevrpc::kFlagResponse;
      result.hdr.src_id = y.id;
      result.hdr.dst_id = x->id;
      result.msg = {call->msg.call_id, 8, 1};
      result.raw = "\xa2ok";
      y.send(std::move(result));
    }
    while (auto got = x->recv(1ms)) {
      if (got->get_if<M::Result>() != nullptr && got->hdr().flags == tevrpc::kFlagResponse) {
        out.cross_again = Clock::now() - up;
        break;
      }
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  out.rss_peak = std::max(out.rss_peak, a->resident());
  out.a_running = a->running();
  out.b_running = b.running();
  return out;
}

// ---- Slow readers on one router ----

struct SlowReaderOptions {
  int readers = 8;  // peers of B that never read, each sent to by its own peer of A
  std::size_t payload = 64 * 1024;
  std::chrono::milliseconds flood{3000};
  int busy_threads = 0;  // busy loops on the machine meanwhile
  // How long one call of the other pair may take before it counts as lost.
  std::chrono::milliseconds pair_limit{2000};
};

struct SlowReaderOutcome {
  // The other pair's calls from A to B during the flood.
  std::vector<Clock::duration> pair;
  int pair_calls = 0;
  std::uint64_t sent_bytes = 0;
  int readers_closed = 0;
  // Messages B's log says its NATS client dropped (a lower bound: the lines
  // share a budget).
  std::uint64_t nats_dropped = 0;
  std::size_t rss_before = 0, rss_peak = 0, rss_after = 0;
  bool a_running = false, b_running = false;

  std::string summary(const SlowReaderOptions& o) const {
    const std::size_t kMiB = 1024 * 1024;
    return fmt::format(
        "{} readers of B never read while peers of A send them {} KiB calls for {} ms ({} MB){}: B closed {} of "
        "them; the other pair's calls {} of {} answered within {} ms, p50 {} ms, p99 {} ms, max {} ms; B's NATS "
        "client dropped at least {} messages; B resident {}/{}/{} MiB before/peak/after",
        o.readers, o.payload / 1024, o.flood.count(), sent_bytes / 1000000,
        o.busy_threads > 0 ? fmt::format(" with {} busy loops", o.busy_threads) : std::string(), readers_closed,
        pair.size(), pair_calls, o.pair_limit.count(), ms(percentile(pair, 50)), ms(percentile(pair, 99)),
        ms(percentile(pair, 100)), nats_dropped, rss_before / kMiB, rss_peak / kMiB, rss_after / kMiB);
  }
};

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sum of the counts of the log's lines "<N> messages from other routers dropped".
inline std::uint64_t nats_drops_logged(const std::string& log) {
  std::uint64_t sum = 0;
  const std::string marker = " messages from other routers dropped";
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    auto start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(log[start - 1]))) --start;
    if (start < at) sum += std::stoull(log.substr(start, at - start));
  }
  return sum;
}

inline SlowReaderOutcome slow_readers(const SlowReaderOptions& o) {
  SlowReaderOutcome out;
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword}, 10s, 2 * 1024 * 1024);
  const char* logs = std::getenv("KIV_ATTACK_LOGS");
  const std::string b_log = (logs != nullptr ? std::string(logs) + "/" : ::testing::TempDir()) + "slow-readers-b-" +
                            std::to_string(::getpid()) + ".log";
  RouterProcess a(redis.host(), nats, {.log_file = logs != nullptr ? std::string(logs) + "/a.log" : std::string()});
  RouterProcess b(redis.host(), nats, {.log_file = b_log});
  if (!a.ready() || !b.ready()) return out;
  support::BlockingRawPeer p(a.port()), q(b.port());
  p.join();
  q.join();
  std::vector<std::unique_ptr<support::BlockingRawPeer>> senders, readers;
  for (int i = 0; i < o.readers; ++i) {
    senders.push_back(std::make_unique<support::BlockingRawPeer>(a.port()));
    readers.push_back(std::make_unique<support::BlockingRawPeer>(b.port()));
    senders.back()->join();
    readers.back()->join();
  }
  out.rss_before = b.resident();
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < o.busy_threads; ++i) {
    busy.emplace_back([&stop] {
      volatile std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) n = n + 1;
    });
  }
  std::atomic<std::uint64_t> sent{0};
  std::vector<std::thread> flood;
  const auto start = Clock::now();
  for (int i = 0; i < o.readers; ++i) {
    flood.emplace_back([&, i] {
      const std::string bytes = encoded_call(senders[i]->id, readers[i]->id, o.payload, 'f');
      try {
        for (std::uint32_t n = 0; !stop.load() && Clock::now() - start < o.flood; ++n) {
          senders[i]->send_bytes(bytes);
          sent += bytes.size();
          // What comes back (failure answers) is taken, so that only B's readers are slow.
          while (senders[i]->recv_encoded(1ms)) {
          }
        }
      } catch (const std::exception&) {
      }
    });
  }
  std::uint32_t id = 1;
  while (Clock::now() - start < o.flood) {
    const auto t0 = Clock::now();
    ++out.pair_calls;
    if (auto took = sized_round_trip(p, q, ++id, 16, o.pair_limit)) out.pair.push_back(*took);
    out.rss_peak = std::max(out.rss_peak, b.resident());
    std::this_thread::sleep_until(t0 + 100ms);
  }
  stop = true;
  for (auto& t : flood) t.join();
  for (auto& t : busy) t.join();
  out.sent_bytes = sent.load();
  for (auto& r : readers) out.readers_closed += r->closed_within(200ms) ? 1 : 0;
  // B settles: its queues for the readers are gone.
  for (int i = 0; i < 20; ++i) {
    out.rss_peak = std::max(out.rss_peak, b.resident());
    std::this_thread::sleep_for(100ms);
  }
  out.rss_after = b.resident();
  out.nats_dropped = nats_drops_logged(read_whole(b_log));
  if (logs == nullptr) std::remove(b_log.c_str());
  out.a_running = a.running();
  out.b_running = b.running();
  return out;
}

// ---- A stop cut short ----

struct CutStopOptions {
  int peers = 100;   // named peers of A, each bound to a peer of B
  int servers = 10;  // the peers of B they bind
  std::chrono::milliseconds redis_delay{5};
  std::chrono::milliseconds kill_after{300};  // from SIGTERM to SIGKILL
  std::chrono::milliseconds watch{90000};     // how long Redis is watched after the kill
};

struct CutStopOutcome {
  bool killed_before_done = false;  // the stop had not ended when the kill came
  // What Redis holds of A at the kill and at the end.
  std::size_t ids_at_kill = 0, names_at_kill = 0, contexts_at_kill = 0;
  std::size_t ids_left = 0, names_left = 0, contexts_left = 0;
  bool in_router_set = false;
  std::optional<Clock::duration> clean_after;  // from the kill until Redis holds nothing of A
  std::size_t unbinds = 0;                     // notices B's peers got
  std::string b_log;

  std::size_t gone_lines() const {
    std::size_t n = 0;
    for (auto at = b_log.find("is gone"); at != std::string::npos; at = b_log.find("is gone", at + 1)) ++n;
    return n;
  }

  std::string summary(const CutStopOptions& o) const {
    return fmt::format(
        "A with {} bound peers, Redis {} ms late, SIGTERM then SIGKILL {} ms later{}: at the kill Redis held {} ids, "
        "{} names, {} bind contexts of A; {} ms later {} ids, {} names, {} bind contexts, A's id {}; clean {}; B's "
        "peers got {} of {} Unbind notices; B logged {} \"is gone\"",
        o.peers, o.redis_delay.count(), o.kill_after.count(), killed_before_done ? "" : " (the stop had ended)",
        ids_at_kill, names_at_kill, contexts_at_kill, o.watch.count(), ids_left, names_left, contexts_left,
        in_router_set ? "still in the set" : "out of the set",
        clean_after ? fmt::format("after {} ms", ms(*clean_after)) : std::string("never"), unbinds, o.peers,
        gone_lines());
  }
};

// redis-cli's raw answer to `args`, one item a line.
inline std::vector<std::string> redis_lines(const support::RedisServer& redis, std::vector<std::string> args) {
  std::vector<std::string> argv{"redis-cli", "-p", std::to_string(redis.port()), "--raw"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = support::run_command(argv, 20s);
  std::vector<std::string> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

struct RouterRecords {
  std::size_t ids = 0, names = 0, contexts = 0;
  bool in_set = false;
  bool empty() const { return ids == 0 && names == 0 && contexts == 0 && !in_set; }
};

// What Redis holds of the router `router_id`'s peers: ids, names, bind-context sets.
inline RouterRecords records_of(const support::RedisServer& redis, std::uint16_t router_id) {
  RouterRecords out;
  auto of_router = [router_id](const std::string& text) {
    try {
      return (std::stoull(text) >> 16) == router_id;
    } catch (const std::exception&) {
      return false;
    }
  };
  for (const auto& m : redis_lines(redis, {"SMEMBERS", "allocated_tev_id"})) out.ids += of_router(m) ? 1 : 0;
  const auto names = redis_lines(redis, {"HGETALL", "identities_records"});
  for (std::size_t i = 1; i < names.size(); i += 2) out.names += of_router(names[i]) ? 1 : 0;
  for (const auto& k : redis_lines(redis, {"KEYS", "rpc_bind_context*"})) {
    out.contexts += of_router(k.substr(std::string("rpc_bind_context").size())) ? 1 : 0;
  }
  for (const auto& m : redis_lines(redis, {"SMEMBERS", "tevrpc_router_id"})) {
    out.in_set = out.in_set || m == std::to_string(router_id);
  }
  return out;
}

inline CutStopOutcome cut_stop(const CutStopOptions& o) {
  CutStopOutcome out;
  support::RedisServer redis;
  support::DelayingProxy late(redis.port(), o.redis_delay);
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  const std::string b_log = ::testing::TempDir() + "cut-stop-b-" + std::to_string(::getpid()) + ".log";
  auto a = std::make_unique<RouterProcess>(late.host(), nats, RouterProcess::Options{});
  RouterProcess b(redis.host(), nats, {.log_file = b_log});
  if (!a->ready() || !b.ready()) return out;
  const auto a_id = a->router_id();
  std::vector<std::unique_ptr<support::BlockingRawPeer>> servers, clients;
  for (int i = 0; i < o.servers; ++i) {
    servers.push_back(std::make_unique<support::BlockingRawPeer>(b.port()));
    servers.back()->join();
  }
  for (int i = 0; i < o.peers; ++i) {
    clients.push_back(std::make_unique<support::BlockingRawPeer>(a->port()));
    auto& c = *clients.back();
    c.join();
    identify(c, "cut-" + std::to_string(i));
    auto& s = *servers[static_cast<std::size_t>(i % o.servers)];
    c.send(iface_msg<M::Bind>(c.id, s.id, 0, static_cast<std::uint16_t>(10 + i / o.servers)));
    auto asked = next_of<M::Bind>(s);
    if (!asked) continue;
    s.send(iface_msg<M::Bind>(s.id, c.id, 0x4000, static_cast<std::uint16_t>(10 + i / o.servers)));
    (void)next_of<M::Bind>(c);
  }
  std::atomic<bool> watching{true};
  std::atomic<std::size_t> unbinds{0};
  std::vector<std::thread> counting;
  for (auto& s : servers) {
    counting.emplace_back([&, peer = s.get()] {
      while (watching.load()) {
        if (auto m = peer->recv(100ms); m && m->get_if<M::Unbind>() != nullptr) ++unbinds;
      }
    });
  }
  const pid_t pid = a->pid();
  ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(o.kill_after);  // a supervisor's stop time-out
  out.killed_before_done = ::kill(pid, 0) == 0;
  ::kill(pid, SIGKILL);
  const auto killed = Clock::now();
  a.reset();
  const auto at_kill = records_of(redis, a_id);
  out.ids_at_kill = at_kill.ids;
  out.names_at_kill = at_kill.names;
  out.contexts_at_kill = at_kill.contexts;
  RouterRecords now = at_kill;
  while (Clock::now() - killed < o.watch) {
    now = records_of(redis, a_id);
    if (now.empty() && !out.clean_after) out.clean_after = Clock::now() - killed;
    if (out.clean_after && unbinds.load() >= static_cast<std::size_t>(o.peers)) break;
    std::this_thread::sleep_for(500ms);
  }
  watching = false;
  for (auto& t : counting) t.join();
  out.ids_left = now.ids;
  out.names_left = now.names;
  out.contexts_left = now.contexts;
  out.in_router_set = now.in_set;
  out.unbinds = unbinds.load();
  out.b_log = read_whole(b_log);
  std::remove(b_log.c_str());
  return out;
}

}  // namespace kiv_server::router::cluster_test
