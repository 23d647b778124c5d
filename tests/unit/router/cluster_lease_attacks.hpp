#pragma once
// Attacks on a router's hold of its id in a cluster, driven from outside
// against router hosts in processes of their own (cluster_peers.hpp), each
// router A with a path of its own to Redis (a fault proxy) so that A alone can
// be cut from Redis: Redis cut away from A or refusing it while its NATS link
// is fine, A stopped in order while Redis is away, A stalled (SIGSTOP) while
// the other router cleans it up and let go on, and a router that draws A's id
// while A is away. Each returns what it saw: the tests check it on short
// runs (a short lease), the cluster-attack program prints it for runs of the
// full size.
//
// A's peers a_i each hold a name and serve a peer b_i of router B, which is
// bound to them. Events are checked by their order, not by time: a notice of
// a context gone, a name not found or a name taken by another must come only
// after A closed the peer it was about.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster_attacks.hpp"
#include "cluster_peers.hpp"
#include "support/delaying_proxy.hpp"

namespace kiv_server::router::cluster_test {

// The lease of the routers: "TTL/REFRESH" in milliseconds (the program's own is 15000/5000).
inline constexpr const char* kBriefLease = "4000/1000";

enum class RedisFault { Cut, Refuse };
inline const char* fault_name(RedisFault f) { return f == RedisFault::Cut ? "cut" : "refusing"; }

// A's peers as the attacks watch them: a_i on A, holding "lease-<i>", bound
// by b_i on B (b_i the client, interface 8). Threads record when A closed
// each a_i and when each b_i was told its context is gone.
class WatchedPairs {
 public:
  using Time = Clock::time_point;

  WatchedPairs(std::uint16_t a_port, std::uint16_t b_port, int n) {
    for (int i = 0; i < n; ++i) {
      a_.push_back(std::make_unique<support::BlockingRawPeer>(a_port));
      b_.push_back(std::make_unique<support::BlockingRawPeer>(b_port));
      auto& a = *a_.back();
      auto& b = *b_.back();
      if (a.join() == 0 || b.join() == 0 || !identify(a, name(i))) continue;
      b.send(iface_msg<M::Bind>(b.id, a.id, 0, 8));
      if (!next_of<M::Bind>(a)) continue;
      a.send(iface_msg<M::Bind>(a.id, b.id, 0x4000, 8));
      auto bound = next_of<M::Bind>(b);
      if (bound && bound->hdr().flags == 0x4000) ++bound_;
    }
    closed_.assign(static_cast<std::size_t>(n), std::nullopt);
    unbinds_.assign(static_cast<std::size_t>(n), {});
  }
  ~WatchedPairs() { stop(); }

  static std::string name(int i) { return "lease-" + std::to_string(i); }
  int size() const { return static_cast<int>(a_.size()); }
  int bound() const { return bound_; }
  tevrpc::TevId a_id(int i) const { return a_[static_cast<std::size_t>(i)]->id; }

  void watch() {
    for (std::size_t i = 0; i < a_.size(); ++i) {
      threads_.emplace_back([this, i] {
        while (!stopping_.load()) {
          if (a_[i]->closed_within(100ms)) {
            note(closed_[i], Clock::now());
            return;
          }
        }
      });
      threads_.emplace_back([this, i] {
        while (!stopping_.load()) {
          if (auto m = b_[i]->recv(100ms); m && m->get_if<M::Unbind>() != nullptr) {
            std::lock_guard lock(mutex_);
            unbinds_[i].push_back(Clock::now());
          }
        }
      });
    }
  }
  void stop() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // When A closed a_i (none: it did not).
  std::optional<Time> closed(int i) const {
    std::lock_guard lock(mutex_);
    return closed_[static_cast<std::size_t>(i)];
  }
  std::vector<Time> unbinds(int i) const {
    std::lock_guard lock(mutex_);
    return unbinds_[static_cast<std::size_t>(i)];
  }
  int closed_count() const {
    int n = 0;
    for (int i = 0; i < size(); ++i) n += closed(i) ? 1 : 0;
    return n;
  }
  // True when A had closed a_i before `t`.
  bool closed_before(int i, Time t) const {
    auto c = closed(i);
    return c && *c < t;
  }
  // Notices b_i got, and those that came while a_i was still served.
  std::pair<int, int> notices() const {
    int all = 0, wrong = 0;
    for (int i = 0; i < size(); ++i) {
      for (auto t : unbinds(i)) {
        ++all;
        wrong += closed_before(i, t) ? 0 : 1;
      }
    }
    return {all, wrong};
  }

 private:
  void note(std::optional<Time>& slot, Time t) {
    std::lock_guard lock(mutex_);
    if (!slot) slot = t;
  }

  std::vector<std::unique_ptr<support::BlockingRawPeer>> a_, b_;
  int bound_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::optional<Time>> closed_;  // guarded by mutex_
  std::vector<std::vector<Time>> unbinds_;   // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// Peers of B that ask for A's peers' names all along: a Resolve of each in
// turn, and a newcomer that tries to take each in turn (Identify). Records
// when each name was not found, and when one was taken.
class NameProbes {
 public:
  NameProbes(std::uint16_t b_port, int names) : names_(names), port_of_b_(b_port) {
    resolver_ = std::make_unique<support::BlockingRawPeer>(b_port);
    taker_ = std::make_unique<support::BlockingRawPeer>(b_port);
    resolver_->join();
    taker_->join();
    not_found_.assign(static_cast<std::size_t>(names), {});
    taken_.assign(static_cast<std::size_t>(names), std::nullopt);
  }
  ~NameProbes() { stop(); }

  void run(std::chrono::milliseconds every) {
    thread_ = std::thread([this, every] {
      try {
        probe(every);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a probe of names failed: " << e.what();
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int resolves() const { return resolves_.load(); }
  std::vector<Clock::time_point> not_found(int i) const {
    std::lock_guard lock(mutex_);
    return not_found_[static_cast<std::size_t>(i)];
  }
  std::optional<Clock::time_point> taken(int i) const {
    std::lock_guard lock(mutex_);
    return taken_[static_cast<std::size_t>(i)];
  }

 private:
  void probe(std::chrono::milliseconds every) {
      for (int i = 0; !stopping_.load(); i = (i + 1) % names_) {
        const auto t0 = Clock::now();
        ++resolves_;
        if (auto found = resolve_by_name(*resolver_, WatchedPairs::name(i), 5000ms);
            found && found->hdr().flags != tevrpc::kFlagResponse) {
          std::lock_guard lock(mutex_);
          not_found_[static_cast<std::size_t>(i)].push_back(Clock::now());
        }
        bool taken = false;
        {
          std::lock_guard lock(mutex_);
          taken = taken_[static_cast<std::size_t>(i)].has_value();
        }
        if (!taken && identify(*taker_, WatchedPairs::name(i))) {
          std::lock_guard lock(mutex_);
          taken_[static_cast<std::size_t>(i)] = Clock::now();
          // A fresh newcomer for the next name (one peer holds one name).
          taker_ = std::make_unique<support::BlockingRawPeer>(port_of_b_);
          taker_->join();
        }
        std::this_thread::sleep_until(t0 + every);
      }
  }

  const int names_;
  const std::uint16_t port_of_b_;
  std::unique_ptr<support::BlockingRawPeer> resolver_, taker_;
  std::atomic<int> resolves_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<Clock::time_point>> not_found_;  // guarded by mutex_
  std::vector<std::optional<Clock::time_point>> taken_;    // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The name checks of an attack: names not found and taken, and of those,
// the ones that came while their holder was still served.
struct NameChecks {
  int not_found = 0, not_found_while_served = 0;
  int taken = 0, taken_while_served = 0;
  void count(const WatchedPairs& pairs, const NameProbes& probes) {
    for (int i = 0; i < pairs.size(); ++i) {
      for (auto t : probes.not_found(i)) {
        ++not_found;
        not_found_while_served += pairs.closed_before(i, t) ? 0 : 1;
      }
      if (auto t = probes.taken(i)) {
        ++taken;
        taken_while_served += pairs.closed_before(i, *t) ? 0 : 1;
      }
    }
  }
};

// Whether a newcomer is admitted by the router on `port` within `limit`.
inline bool admits_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    try {
      support::BlockingRawPeer p(port);
      if (p.join() != 0) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// ---- Redis cut away from A, or refusing it ----

struct RedisCutOptions {
  RedisFault fault = RedisFault::Cut;
  std::chrono::milliseconds outage{12000};
  int pairs = 10;
  std::string lease = kBriefLease;
};

struct RedisCutOutcome {
  int bound = 0;                       // pairs bound before the fault
  int notices = 0, wrong_notices = 0;  // Unbinds b_i got; wrong: while a_i was served
  int resolves = 0;
  NameChecks names;
  int a_closed = 0;  // a_i that A closed
  bool a_admits_again = false;
  bool a_running = false, b_running = false;

  std::string summary(const RedisCutOptions& o) const {
    return fmt::format(
        "Redis {} from A for {} ms, its NATS link fine, lease {}: of {} bound named peers of A, A closed {}; B's "
        "peers got {} Unbind notices, {} while the peer was served; {} Resolves: {} Not found, {} for a peer still "
        "served; {} names taken by newcomers, {} while their holder was served; A admits again afterwards: {}",
        fault_name(o.fault), o.outage.count(), o.lease, bound, a_closed, notices, wrong_notices, resolves,
        names.not_found, names.not_found_while_served, names.taken, names.taken_while_served,
        a_admits_again ? "yes" : "no");
  }
};

inline RedisCutOutcome redis_cut(const RedisCutOptions& o) {
  RedisCutOutcome out;
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  support::DelayingProxy a_path(redis.port());
  const char* logs = std::getenv("KIV_ATTACK_LOGS");
  auto log_of = [logs](const char* n) { return logs != nullptr ? std::string(logs) + "/" + n : std::string(); };
  RouterProcess a(a_path.host(), nats, {.log_file = log_of("a.log"), .liveness = o.lease});
  RouterProcess b(redis.host(), nats, {.log_file = log_of("b.log"), .liveness = o.lease});
  if (!a.ready() || !b.ready()) return out;
  WatchedPairs pairs(a.port(), b.port(), o.pairs);
  out.bound = pairs.bound();
  NameProbes probes(b.port(), o.pairs);
  pairs.watch();
  probes.run(50ms);
  if (o.fault == RedisFault::Cut) {
    a_path.cut();
  } else {
    a_path.refuse();
  }
  std::this_thread::sleep_for(o.outage);
  a_path.restore();
  out.a_admits_again = admits_within(a.port(), 30s);
  probes.stop();
  pairs.stop();
  std::tie(out.notices, out.wrong_notices) = pairs.notices();
  out.resolves = probes.resolves();
  out.names.count(pairs, probes);
  out.a_closed = pairs.closed_count();
  out.a_running = a.running();
  out.b_running = b.running();
  return out;
}

// ---- An orderly stop while Redis is away ----

struct StopOptions {
  RedisFault fault = RedisFault::Cut;
  int peers = 20;
  // How long Redis has been away when SIGTERM comes: within the lease (the
  // router still holds it) or past it.
  std::chrono::milliseconds away_before{1000};
  std::string lease = kBriefLease;
};

struct StopOutcome {
  int peers = 0, closed = 0;  // A's peers, and those it closed
  std::optional<Clock::duration> ended_after;  // from SIGTERM to the process's end (none: not within 60 s)
  std::optional<int> status;

  std::string summary(const StopOptions& o) const {
    return fmt::format("A stopped (SIGTERM) {} ms into Redis {} from it, lease {}: {} of its {} peers closed; the "
                       "process ended {} (status {})",
                       o.away_before.count(), fault_name(o.fault), o.lease, closed, peers,
                       ended_after ? fmt::format("{} ms after the signal", ms(*ended_after)) : "not within 60 s",
                       status ? std::to_string(*status) : "-");
  }
};

inline StopOutcome stop_without_redis(const StopOptions& o) {
  StopOutcome out;
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  support::DelayingProxy a_path(redis.port());
  RouterProcess a(a_path.host(), nats, {.liveness = o.lease});
  if (!a.ready()) return out;
  std::vector<std::unique_ptr<support::BlockingRawPeer>> peers;
  for (int i = 0; i < o.peers; ++i) {
    peers.push_back(std::make_unique<support::BlockingRawPeer>(a.port()));
    if (peers.back()->join() != 0 && identify(*peers.back(), "stop-" + std::to_string(i))) ++out.peers;
  }
  if (o.fault == RedisFault::Cut) {
    a_path.cut();
  } else {
    a_path.refuse();
  }
  std::this_thread::sleep_for(o.away_before);
  const auto t0 = Clock::now();
  ::kill(a.pid(), SIGTERM);
  // Each peer sees its connection end; the process ends.
  std::vector<std::thread> watching;
  std::atomic<int> closed{0};
  for (auto& p : peers) {
    watching.emplace_back([&closed, peer = p.get()] { closed += peer->closed_within(60s) ? 1 : 0; });
  }
  out.status = a.process().wait(60s);
  if (out.status) out.ended_after = Clock::now() - t0;
  for (auto& t : watching) t.join();
  out.closed = closed.load();
  a_path.restore();
  return out;
}

// ---- A stalled while B cleans it up, then let go on ----

// Waits until the log file `path` has a line with `text`, at most `limit`.
inline bool logged_within(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (read_whole(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline std::string temp_log(const char* name) {
  const char* logs = std::getenv("KIV_ATTACK_LOGS");
  return (logs != nullptr ? std::string(logs) + "/" : ::testing::TempDir()) + name + "-" + std::to_string(::getpid()) +
         ".log";
}

struct StallOptionsA {
  int pairs = 20;
  std::chrono::milliseconds back_after_gone{300};  // SIGCONT this long after B logs A gone
  std::chrono::milliseconds b_redis_delay{20};     // B's path to Redis, so that its clean-up takes a while
  std::string lease = kBriefLease;
};

struct StallOutcomeA {
  int bound = 0;
  bool gone_logged = false;
  int a_closed = 0;        // a_i closed by A
  int a_served = 0;        // a_i A still serves at the end
  int served_broken = 0;   // of those, ones whose id, name or context is not whole in Redis
  int notices = 0, wrong_notices = 0;  // Unbinds b_i got; wrong: a_i still served at the end
  int names_taken = 0, taken_untold = 0;  // names B's newcomers took, and holders not closed within 5 s of A's return
  std::size_t ids_left = 1;               // A's peers' ids still in Redis 60 s after its return
  bool claim_released = false;            // B's claim on A's id gone within 10 s of A's return
  bool a_admits_again = false;

  std::string summary(const StallOptionsA& o) const {
    return fmt::format(
        "A stalled (SIGSTOP) and let go on {} ms after B logged it gone, B's Redis {} ms away, lease {}: {} bound "
        "named peers of A; A closed {}, serves {} ({} of them not whole in Redis); B's peers got {} Unbind notices, {} "
        "for a context still served; {} names taken by B's newcomers, {} holders not told within 5 s; B's claim on "
        "A's id let go within 10 s: {}; A admits again: {}; ids of A's closed peers left in Redis: {}",
        o.back_after_gone.count(), o.b_redis_delay.count(), o.lease, bound, a_closed, a_served, served_broken,
        notices, wrong_notices, names_taken, taken_untold, claim_released ? "yes" : "no",
        a_admits_again ? "yes" : "no", ids_left);
  }
};

inline StallOutcomeA stall_and_return(const StallOptionsA& o) {
  StallOutcomeA out;
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  support::DelayingProxy b_path(redis.port(), o.b_redis_delay);
  const std::string b_log = temp_log("stall-b");
  RouterProcess a(redis.host(), nats, {.liveness = o.lease});
  RouterProcess b(b_path.host(), nats, {.log_file = b_log, .liveness = o.lease});
  if (!a.ready() || !b.ready()) return out;
  WatchedPairs pairs(a.port(), b.port(), o.pairs);
  out.bound = pairs.bound();
  NameProbes probes(b.port(), o.pairs);
  pairs.watch();
  a.process().pause();
  probes.run(50ms);
  out.gone_logged = logged_within(b_log, "Router " + std::to_string(a.router_id()) + " is gone", 60s);
  std::this_thread::sleep_for(o.back_after_gone);
  a.process().resume();
  const auto back = Clock::now();
  const std::string claim = "tevrpc_router_cleanup:" + std::to_string(a.router_id());
  while (Clock::now() - back < 10s && !out.claim_released) {
    out.claim_released = redis.command({"EXISTS", claim}) == ":0";
    if (!out.claim_released) std::this_thread::sleep_for(100ms);
  }
  out.a_admits_again = admits_within(a.port(), 30s);
  // What A does on its return has settled: what its closed peers held is
  // given back (by A, or by B's clean-up), their partners told.
  const auto settle_by = Clock::now() + 60s;
  while (Clock::now() < settle_by && out.ids_left != 0) {
    out.ids_left = records_of(redis, a.router_id()).ids;
    if (out.ids_left != 0) std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);  // the last notices on their way
  probes.stop();
  pairs.stop();
  for (int i = 0; i < pairs.size(); ++i) {
    const auto closed = pairs.closed(i);
    out.a_closed += closed ? 1 : 0;
    const auto id = std::to_string(pairs.a_id(i));
    if (!closed) {
      ++out.a_served;
      const bool whole = redis.command({"SISMEMBER", "allocated_tev_id", id}) == ":1" &&
                         redis.command({"HGET", "identities_records", WatchedPairs::name(i)}) == id &&
                         redis.command({"SCARD", "rpc_bind_context" + id}) == ":1";
      out.served_broken += whole ? 0 : 1;
    }
    for (auto t : pairs.unbinds(i)) {
      (void)t;
      ++out.notices;
      out.wrong_notices += closed ? 0 : 1;
    }
    if (probes.taken(i)) {
      ++out.names_taken;
      out.taken_untold += closed && *closed < back + 5s ? 0 : 1;
    }
  }
  if (std::getenv("KIV_ATTACK_LOGS") == nullptr) std::remove(b_log.c_str());
  return out;
}

// ---- A router draws A's id while A is away ----

struct ClashOptions {
  std::chrono::milliseconds calls_for{5000};  // calls from B's peer to C's after A is back
  std::string lease = kBriefLease;
};

struct ClashOutcome {
  bool a_given_back = false;  // B gave A's id back while A was stalled
  bool c_took_it = false;     // C started with A's id
  int calls = 0, answered = 0, twice = 0, failed_first = 0;
  int a_peers = 0, a_closed = 0;

  std::string summary(const ClashOptions& o) const {
    return fmt::format(
        "A stalled until B gave its id back, C started with that id, A let go on, lease {}: {} calls from a peer of "
        "B to a peer of C in {} ms, {} answered, {} answered twice, {} with a failure first; A closed {} of its {} "
        "peers",
        o.lease, calls, o.calls_for.count(), answered, twice, failed_first, a_closed, a_peers);
  }
};

inline ClashOutcome id_clash(const ClashOptions& o) {
  ClashOutcome out;
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword});
  RouterProcess a(redis.host(), nats, {.liveness = o.lease});
  RouterProcess b(redis.host(), nats, {.liveness = o.lease});
  if (!a.ready() || !b.ready()) return out;
  std::vector<std::unique_ptr<support::BlockingRawPeer>> on_a;
  for (int i = 0; i < 4; ++i) {
    on_a.push_back(std::make_unique<support::BlockingRawPeer>(a.port()));
    out.a_peers += on_a.back()->join() != 0 ? 1 : 0;
  }
  support::BlockingRawPeer y(b.port());
  y.join();
  a.process().pause();
  const auto a_id = std::to_string(a.router_id());
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && !out.a_given_back) {
    out.a_given_back = redis.command({"SISMEMBER", "tevrpc_router_id", a_id}) == ":0";
    if (!out.a_given_back) std::this_thread::sleep_for(100ms);
  }
  if (!out.a_given_back) return out;
  RouterProcess c(redis.host(), nats, {.liveness = o.lease, .router_id = a.router_id()});
  out.c_took_it = c.ready() && c.router_id() == a.router_id();
  if (!out.c_took_it) return out;
  support::BlockingRawPeer z(c.port());
  z.join();
  a.process().resume();
  std::atomic<bool> stop{false};
  std::atomic<int> a_closed{0};
  std::vector<std::thread> watching;
  for (auto& p : on_a) {
    watching.emplace_back([&, peer = p.get()] {
      while (!stop.load()) {
        if (peer->closed_within(100ms)) {
          ++a_closed;
          return;
        }
      }
    });
  }
  // y calls z back to back; z answers each; every answer y gets is counted.
  std::map<std::uint32_t, std::vector<bool>> answers;  // call id -> answers (true: success)
  std::thread answering([&] {
    while (!stop.load()) {
      auto m = z.recv(50ms);
      if (!m || m->get_if<M::Call>() == nullptr) continue;
      M::Result r;
      r.hdr.flags = tevrpc::kFlagResponse;
      r.hdr.src_id = z.id;
      r.hdr.dst_id = y.id;
      r.msg = {m->get_if<M::Call>()->msg.call_id, 8, 1};
      r.raw = "\xa2ok";
      z.send(std::move(r));
    }
  });
  const auto t0 = Clock::now();
  std::uint32_t call_id = 0;
  while (Clock::now() - t0 < o.calls_for) {
    M::Call call;
    call.hdr.src_id = y.id;
    call.hdr.dst_id = z.id;
    call.msg = {++call_id, 8, 1};
    call.raw = "\x91\x01";
    y.send(std::move(call));
    const auto sent = Clock::now();
    while (Clock::now() - sent < 20ms) {
      if (auto m = y.recv(5ms); m && m->get_if<M::Result>() != nullptr) {
        answers[m->get_if<M::Result>()->msg.call_id].push_back(m->hdr().flags == tevrpc::kFlagResponse);
      }
    }
  }
  // Late answers.
  while (auto m = y.recv(1000ms)) {
    if (m->get_if<M::Result>() != nullptr) {
      answers[m->get_if<M::Result>()->msg.call_id].push_back(m->hdr().flags == tevrpc::kFlagResponse);
    }
  }
  stop = true;
  answering.join();
  for (auto& t : watching) t.join();
  out.calls = static_cast<int>(call_id);
  for (const auto& [id, got] : answers) {
    ++out.answered;
    out.twice += got.size() > 1 ? 1 : 0;
    out.failed_first += !got.empty() && !got.front() ? 1 : 0;
  }
  out.a_closed = a_closed.load();
  return out;
}

}  // namespace kiv_server::router::cluster_test
