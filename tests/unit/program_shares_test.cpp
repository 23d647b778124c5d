// What callers share at the running program's router and at its own peer
// ("kiv") is shared out by source: what a caller holds is charged to its
// source by what it really used, and when a resource is full the source over
// its share gives way, never an honest caller beside it. Each test is an
// attack that an attacker who knows every published bound would try, with
// an honest caller beside it.
//
// The ports are fixed: these tests run in a network namespace of their own
// (ctest entry kiv_server_program_shares), where every address of
// 127.0.0.0/8 is a source of its own. KIV_FULL_SIZES=1 runs the attacks at
// the sizes the figures come from where CI runs smaller ones.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "running_program.hpp"
#include "support/test_runtime.hpp"
#include "ws_wire.hpp"

namespace kiv_server {
namespace {

using namespace program_test;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;

[[maybe_unused]] bool full_sizes() {
  const char* text = std::getenv("KIV_FULL_SIZES");
  return text != nullptr && std::string(text) == "1";
}

// The `i`th address of a block of loopback addresses apart from 127.0.0.1
// (the honest callers' own): 127.<block>.<i / 250>.<i % 250 + 1>.
std::string loopback(int block, int i) { return fmt::format("127.{}.{}.{}", block, i / 250, i % 250 + 1); }

// Joins `n` WebSocket peers from the addresses of `block`, `at_once` at a
// time (one address's handshakes under way stay few); null for each that
// failed to join.
std::vector<std::shared_ptr<WsWire>> join_many(support::TestRuntime& rt, int n, int block, int at_once = 32) {
  std::vector<std::shared_ptr<WsWire>> out;
  for (int first = 0; first < n; first += at_once) {
    std::vector<std::future<bool>> joins;
    for (int i = first; i < std::min(n, first + at_once); ++i) {
      out.push_back(std::make_shared<WsWire>(rt.executor()));
      joins.push_back(net::co_spawn(rt.executor(), out.back()->join(loopback(block, i), "127.0.0.1", kRouterPort),
                                    net::use_future));
    }
    for (std::size_t k = 0; k < joins.size(); ++k) {
      if (joins[k].wait_for(30s) != std::future_status::ready || !joins[k].get()) {
        out[static_cast<std::size_t>(first) + k] = nullptr;
      }
    }
  }
  return out;
}

// Squatters: admitted WebSocket peers that each send the 16-byte header of a
// message declaring `declared` bytes and nothing after it, ever. Then an
// honest peer from another address sends itself a message of `honest` bytes
// at full speed, three times, each time from a fresh connection. Declared,
// the squatters' messages leave the inbound budget (256 MiB) less room than
// the honest message takes, and each is smaller than it.
struct Squat {
  const char* name;
  int squatters;
  std::uint32_t declared;
  std::uint32_t honest;
};
const Squat kSquats[] = {
    {"16 squatters of 16 MiB less 64 KiB, a 16 MiB message", 16, (16u << 20) - (64u << 10), 16u << 20},
    {"256 squatters of 1 MiB, a 2 MiB message", 256, 1u << 20, 2u << 20},
    {"4,090 squatters of 65,600 bytes, a 256 KiB message", 4090, 65600, 256u << 10},
};

// The honest message arrives whole each time: bytes that a squatter's
// header only announces hold nothing of the budget.
TEST_F(RunningProgram, SharesHeadersThatOnlyAnnounceAMessageHoldNothing) {
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  support::TestRuntime rt({.threads = 2});
  int block = 1;
  for (const auto& c : kSquats) {
    SCOPED_TRACE(c.name);
    auto squatters = join_many(rt, c.squatters, block++);
    int joined = 0;
    for (const auto& s : squatters) {
      if (!s) continue;
      ++joined;
      const std::string header = call_of_size(s->tev_id(), s->tev_id(), c.declared).substr(0, tevrpc::TevRpcHdr::kLen);
      ASSERT_TRUE(rt.run(s->send(header)));
    }
    ASSERT_EQ(joined, c.squatters);
    int whole = 0;
    Latencies took;
    for (int round = 0; round < 3; ++round) {
      auto honest = std::make_shared<WsWire>(rt.executor());
      ASSERT_TRUE(rt.run(honest->join("127.0.0.1", "127.0.0.1", kRouterPort)));
      const std::string message =
          call_of_size(honest->tev_id(), honest->tev_id(), c.honest, static_cast<char>('a' + round));
      const auto t0 = Clock::now();
      auto echo = [](std::shared_ptr<WsWire> w, const std::string& m) -> net::awaitable<bool> {
        auto sending = w->send(m);
        const bool sent = co_await std::move(sending);
        if (!sent) co_return false;
        auto reading = w->next_message();
        auto back = co_await std::move(reading);
        co_return back.has_value() && *back == m;
      };
      // (A fault closes the honest connection at once; the bound only keeps a hang from stalling the run.)
      if (rt.run(echo(honest, message), 120s)) ++whole;
      took.add(Clock::now() - t0);
      honest->close();
    }
    std::printf("%s: the honest message arrived whole %d of 3 times (%s)\n", c.name, whole, took.summary().c_str());
    EXPECT_EQ(whole, 3);
    for (auto& s : squatters) s->close();
  }
}


}  // namespace
}  // namespace kiv_server
