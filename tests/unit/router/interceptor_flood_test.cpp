// The bridge under a flood from a faulty member of the cluster, against a real
// nats-server that carries messages of the largest size: what the messages
// from other routers hold in this router stays within the bridge's budget.

#include "router/interceptor.hpp"

#include <malloc.h>
#include <nats/nats.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/nats_server.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator reports what it holds (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define KIV_SANITIZER_ALLOCATOR 1
#endif

namespace kiv_server::router {
namespace {
// Named apart from the other bridge tests' helpers, which share a unity file with these.
namespace flood {

using namespace std::chrono_literals;
using support::eventually;
using M = tevrpc::TevRpcMessage;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr tevrpc::TevId kBase = 2u << 16;

// Bytes the process has allocated and not freed (what the sanitizer's
// allocator holds for it in a sanitizer build, the C library's count
// otherwise): unlike the resident size, it does not count freed memory that
// an allocator keeps.
std::size_t allocated_bytes() {
#ifdef KIV_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The largest allocation seen by sampling while alive.
class PeakSampler {
 public:
  PeakSampler() : base_(allocated_bytes()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::size_t now = allocated_bytes();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(2ms);  // a sampling period, not an ordering
      }
    });
  }
  ~PeakSampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t growth() const { return peak_.load() - base_; }

 private:
  std::size_t base_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string encoded(M m) {
  m.set_header_lengths();
  std::string out;
  EXPECT_TRUE(m.write_to(out));
  return out;
}

std::string publish_flood(const support::NatsServer& nats, const std::vector<std::string>& options) {
  std::vector<std::string> argv{support::support_program("nats-flood"), nats.url(),
                                RouterInterceptor::subject_of(kBase)};
  argv.insert(argv.end(), options.begin(), options.end());
  auto done = support::run_command(argv, 120s);
  EXPECT_EQ(done.exit_code, 0) << done.output;
  return done.output;
}

// A router that never forwards what comes from the other routers (not
// spawned): its inbox keeps all it takes, the worst case for memory.
class BridgeFlood : public ::testing::Test {
 protected:
  BridgeFlood()
      : router_(tevrpc::TevRpcRouter::create(2, redis_cache::RedisCache::new_memory(), "tcp://127.0.0.1:0",
                                             std::nullopt, [] {
                                               tevrpc::RouterOptions o;
                                               o.remote_inbox_bytes = RouterInterceptor::kInboxBytes;
                                               return o;
                                             }())) {}

  NatsSettings settings() const {
    return NatsSettings{"127.0.0.1:" + std::to_string(nats_.port()), "u", "p", 50ms, 400ms};
  }

  support::NatsServer nats_{{}, 10s, 20 * kMiB};  // carries messages of the largest size
  std::pair<tevrpc::TevRpcRouter, tevrpc::RouterStopSender> router_;
};

// Rounds of heavy Unbinds (16 MiB on the wire, 165 MB decoded), small Calls
// and Calls of the largest size: the memory held stays within the budget,
// the excess is dropped and counted, and the reader stays connected.
TEST_F(BridgeFlood, MessagesFromOtherRoutersHoldNoMoreThanTheBudget) {
  support::LogCapture logs;
  auto bridge = RouterInterceptor::connect(router_.first.shared_state(), kBase, settings());
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_TRUE(eventually([&] { return !logs.lines_with("Connected to nats...").empty(); }));

  PeakSampler peak;
  publish_flood(nats_, {"--rounds", "5", "--seconds", "2", "--calls", "50"});
  // Messages are taken in order: once this one is in, the flood was read.
  M::Call marker;
  marker.hdr.src_id = 0x7FFE0002;
  marker.hdr.dst_id = kBase | 1;
  marker.msg = {77, 99, 7};
  natsConnection* conn = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&conn, nats_.url().c_str()), NATS_OK);
  const std::string bytes = encoded(marker);
  EXPECT_EQ(natsConnection_Publish(conn, RouterInterceptor::subject_of(kBase).c_str(), bytes.data(),
                                   static_cast<int>(bytes.size())),
            NATS_OK);
  EXPECT_EQ(natsConnection_Flush(conn), NATS_OK);
  natsConnection_Destroy(conn);
  EXPECT_TRUE(eventually([&] { return !logs.lines_with("Call iface 99 proc 7").empty(); }, 30s));
  peak.stop();
  std::cout << "allocated at the peak: " << peak.growth() / kMiB << " MiB over the bridge's idle state; "
            << (*bridge)->dropped() << " messages dropped over the budget\n";

  // What libnats keeps aside while it reads a message of the largest size
  // (its read buffer, then the message's copy) and the test's own threads
  // come on top of the budget.
  const std::size_t slack = 2 * tevrpc::kMaxMessageSize + 8 * kMiB;
  EXPECT_LT(peak.growth(), RouterInterceptor::kRemoteBudget + slack)
      << "peak " << peak.growth() / kMiB << " MiB, budget " << RouterInterceptor::kRemoteBudget / kMiB << " MiB";
  EXPECT_GE((*bridge)->dropped(), 5u) << "the heavy Unbinds are not decoded";
  EXPECT_EQ(logs.lines_with("Connected to nats...").size(), 1u);
}

}  // namespace flood
}  // namespace
}  // namespace kiv_server::router
