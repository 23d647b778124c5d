#pragma once
// A slow link between a router and NATS, driven from outside against router
// hosts in processes of their own (cluster_peers.hpp): router A reaches NATS
// through a proxy that carries so many bytes a second each way, while pairs
// of peers call from A to B with small calls and others send more than the
// link carries. Every small call must be answered (with its result, or
// failed), and each pair's calls must reach B in the order they were sent.
// The tests check it on short runs; the cluster-attack program prints it for
// runs of the full size.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster_attacks.hpp"
#include "cluster_peers.hpp"
#include "support/delaying_proxy.hpp"

namespace kiv_server::router::cluster_test {

struct SlowLinkOptions {
  std::uint64_t rate = 256 * 1024;  // bytes a second each way on A's path to NATS
  std::chrono::milliseconds run{8000};
  int small_pairs = 4;               // pairs that send a small call every `small_every`
  std::chrono::milliseconds small_every{20};
  int bulk_pairs = 2;                // pairs that send `bulk_size` calls, one every `bulk_every` (0: back to back)
  std::size_t bulk_size = 64 * 1024;
  std::chrono::milliseconds bulk_every{0};
  std::chrono::milliseconds answer_limit{20000};  // how long an answer is waited for once the run ends
};

struct SlowLinkOutcome {
  int sent = 0, answered = 0, failed = 0, unanswered = 0;  // the small pairs' calls
  int out_of_order = 0;           // small calls that reached B after a later one of the same pair
  std::uint64_t bulk_sent = 0;    // the bulk pairs' bytes
  int bulk_answered = 0, bulk_failed = 0;
  bool a_running = false, b_running = false;

  std::string summary(const SlowLinkOptions& o) const {
    return fmt::format(
        "A's path to NATS at {} KiB/s, {} ms: {} small pairs sent {} calls: {} answered, {} answered failed, {} "
        "unanswered, {} reached B after a later one of their pair; {} bulk pairs sent {} MB in calls of {} KiB{}: "
        "{} answered, {} answered failed",
        o.rate / 1024, o.run.count(), o.small_pairs, sent, answered, failed, unanswered, out_of_order, o.bulk_pairs,
        bulk_sent / 1000000, o.bulk_size / 1024,
        o.bulk_every.count() > 0 ? fmt::format(" every {} ms", o.bulk_every.count()) : std::string(" back to back"),
        bulk_answered, bulk_failed);
  }
};

inline SlowLinkOutcome slow_link(const SlowLinkOptions& o) {
  SlowLinkOutcome out;
  support::RedisServer redis;
  support::NatsServer nats({"--user", kUser, "--pass", kPassword}, 10s, 20 * 1024 * 1024);
  support::DelayingProxy a_path(nats.port());
  const char* logs = std::getenv("KIV_ATTACK_LOGS");
  RouterProcess a(redis.host(), "127.0.0.1:" + std::to_string(a_path.port()),
                  {.log_file = logs != nullptr ? std::string(logs) + "/a.log" : std::string()});
  RouterProcess b(redis.host(), nats, {.log_file = logs != nullptr ? std::string(logs) + "/b.log" : std::string()});
  if (!a.ready() || !b.ready()) return out;
  struct Pair {
    std::unique_ptr<support::BlockingRawPeer> from, to;
  };
  auto pair_up = [&] {
    Pair p{std::make_unique<support::BlockingRawPeer>(a.port()), std::make_unique<support::BlockingRawPeer>(b.port())};
    p.from->join();
    p.to->join();
    return p;
  };
  std::vector<Pair> small, bulk;
  for (int i = 0; i < o.small_pairs; ++i) small.push_back(pair_up());
  for (int i = 0; i < o.bulk_pairs; ++i) bulk.push_back(pair_up());
  a_path.set_rate(o.rate);

  std::atomic<bool> sending{true}, answering{true};
  std::mutex mutex;
  std::vector<std::thread> threads;
  auto answer = [](support::BlockingRawPeer& to, const M::Call& c, tevrpc::TevId dst) {
    M::Result r;
    r.hdr.flags = tevrpc::kFlagResponse;
    r.hdr.src_id = to.id;
    r.hdr.dst_id = dst;
    r.msg = {c.msg.call_id, 8, 1};
    r.raw = "\xa2ok";
    to.send(std::move(r));
  };
  // Each small pair: the sender sends and takes its answers on one thread
  // (call ids 1, 2, ...); the receiver answers each call and notes those
  // that come after a later one.
  std::vector<std::map<std::uint32_t, bool>> results(small.size());  // call id -> succeeded
  for (std::size_t i = 0; i < small.size(); ++i) {
    threads.emplace_back([&, i] {
      auto& from = *small[i].from;
      std::uint32_t id = 0;
      auto take = [&](std::chrono::milliseconds limit) {
        while (auto m = from.recv(limit)) {
          if (const auto* r = m->get_if<M::Result>()) {
            std::lock_guard lock(mutex);
            results[i].emplace(r->msg.call_id, r->hdr.flags == tevrpc::kFlagResponse);
          }
          limit = 1ms;
        }
      };
      try {
        while (sending.load()) {
          const auto t0 = Clock::now();
          M::Call call;
          call.hdr.src_id = from.id;
          call.hdr.dst_id = small[i].to->id;
          call.msg = {++id, 8, 1};
          call.raw = "\x91\x01";
          from.send(std::move(call));
          take(1ms);
          std::this_thread::sleep_until(t0 + o.small_every);
        }
        {
          std::lock_guard lock(mutex);
          out.sent += static_cast<int>(id);
        }
        const auto until = Clock::now() + o.answer_limit;
        while (Clock::now() < until && answering.load()) take(100ms);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a small pair's sender failed: " << e.what();
      }
    });
    threads.emplace_back([&, i] {
      auto& to = *small[i].to;
      std::uint32_t highest = 0;
      try {
        while (answering.load()) {
          auto m = to.recv(100ms);
          if (!m || m->get_if<M::Call>() == nullptr) continue;
          const auto& c = *m->get_if<M::Call>();
          if (c.msg.call_id < highest) {
            std::lock_guard lock(mutex);
            ++out.out_of_order;
          }
          highest = std::max(highest, c.msg.call_id);
          answer(to, c, small[i].from->id);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a small pair's receiver failed: " << e.what();
      }
    });
  }
  // The bulk pairs: calls of bulk_size, answered as they come.
  for (std::size_t i = 0; i < bulk.size(); ++i) {
    threads.emplace_back([&, i] {
      auto& from = *bulk[i].from;
      const std::string bytes = encoded_call(from.id, bulk[i].to->id, o.bulk_size, 'b');
      try {
        while (sending.load()) {
          const auto t0 = Clock::now();
          from.send_bytes(bytes);
          {
            std::lock_guard lock(mutex);
            out.bulk_sent += bytes.size();
          }
          while (auto m = from.recv(1ms)) {
            if (m->get_if<M::Result>() == nullptr) continue;
            std::lock_guard lock(mutex);
            ++(m->hdr().flags == tevrpc::kFlagResponse ? out.bulk_answered : out.bulk_failed);
          }
          if (o.bulk_every.count() > 0) std::this_thread::sleep_until(t0 + o.bulk_every);
        }
      } catch (const std::exception&) {
        // A write that could not be made within its limit ends this sender.
      }
    });
    threads.emplace_back([&, i] {
      auto& to = *bulk[i].to;
      M::Result r;
      r.hdr.flags = tevrpc::kFlagResponse;
      r.hdr.src_id = to.id;
      r.hdr.dst_id = bulk[i].from->id;
      r.msg = {1, 8, 1};
      r.raw = "\xa2ok";
      try {
        while (answering.load()) {
          if (to.recv_encoded(100ms)) to.send(r);
        }
      } catch (const std::exception&) {
      }
    });
  }
  std::this_thread::sleep_for(o.run);
  sending = false;
  // The small pairs' senders wait for their answers (answer_limit), then end.
  for (std::size_t i = 0; i < small.size(); ++i) threads[2 * i].join();
  answering = false;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (i >= 2 * small.size() || i % 2 == 1) threads[i].join();
  }
  for (std::size_t i = 0; i < small.size(); ++i) {
    for (const auto& [id, ok] : results[i]) ++(ok ? out.answered : out.failed);
  }
  out.unanswered = out.sent - out.answered - out.failed;
  out.a_running = a.running();
  out.b_running = b.running();
  return out;
}

}  // namespace kiv_server::router::cluster_test
