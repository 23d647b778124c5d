// The server's own peer ("kiv") in the running program, under what one
// client can send it: a Bind that lists every interface id there is, a flood
// of Binds, and floods of cheap calls from one or many connections. Another
// peer's calls to "kiv" are answered all along, and the server's memory stays
// near its start. The figures (the other peer's latencies, the server's
// processor time and memory) go to the test's output; KIV_FLOOD_SECONDS sets
// how long a flood lasts (3 s by default).
//
// The ports are fixed: these tests run in a network namespace of their own
// (ctest entry kiv_server_program).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "running_program.hpp"
#include "support/test_runtime.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/msgpack_codec.hpp"
#include "tevrpc/message.hpp"

namespace kiv_server {
namespace {

using namespace program_test;
using Clock = std::chrono::steady_clock;
using tevrpc::TevRpcMessage;

// Sends `batch` (whole messages) to "kiv" as fast as the connection takes it
// until `until`; counts the batches written.
boost::asio::awaitable<void> flood_with(std::shared_ptr<RawPeer> flooder, std::string batch, Clock::time_point until,
                                        std::atomic<long>& batches) {
  while (Clock::now() < until) {
    auto write = flooder->write_encoded(batch);
    if (!co_await std::move(write)) co_return;
    ++batches;
  }
}

// Reads what comes and drops it, until the connection ends.
boost::asio::awaitable<void> drop_answers(std::shared_ptr<RawPeer> flooder, std::atomic<long>& answers) {
  for (;;) {
    auto next = flooder->next();
    auto m = co_await std::move(next);
    if (!m) co_return;
    ++answers;
  }
}

// The floods' fixture: the program on services of its own (its output
// kept), and another peer bound to "kiv" whose calls are timed while a flood
// runs. The server stops in order on SIGTERM at the end of each test.
class RunningProgramKiv : public RunningProgram {
 protected:
  void SetUp() override {
    RunningProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(start_on_own_services(support::measured_memory_env())) << log_;
    program_->collect_output(1 << 20);
    pid_ = program_->pid();
    ASSERT_TRUE(peers_.run(join_and_bind(peers_.executor(), kRouter, other_)));
  }
  void TearDown() override {
    if (program_ && pid_ != 0 && !HasFatalFailure()) {
      ::kill(pid_, SIGTERM);
      auto status = program_->wait(30s);
      log_ += program_->read_all(5s);
      EXPECT_EQ(status, std::optional<int>(0)) << log_;
    }
    RunningProgram::TearDown();
  }

  int pid_ = 0;
  support::TestRuntime peers_{support::TestRuntime::Options{.threads = 2}};
  KivPeer other_;
};

// A client that did only its Handshake sends "kiv" ten Binds of 65,535
// interface definitions (262 KB each), and leaves once the first answer
// comes: the rest of the answers find it gone. Meanwhile and afterwards
// another peer's Handshake and GetId to "kiv" are answered, and the server's
// memory stays near its start.
TEST_F(RunningProgramKiv, ABindOfEveryInterfaceLeavesKivServingOthers) {
  const int pid = pid_;
  auto& peers = peers_;
  auto& other = other_;
  support::TestRuntime attackers({.threads = 1});
  const auto identity = peers.run(get_id(other, "", ""));
  ASSERT_EQ(identity.code, 0) << identity.error;

  Watch w;
  Watch after;
  w.rss_peak = resident_mib(pid).first;
  const long rss_before = w.rss_peak;
  const ServerUse use(pid);
  auto attack = [](std::uint32_t kiv) -> boost::asio::awaitable<bool> {
    RawPeer attacker;
    auto join = attacker.join(kRouter);
    if (!co_await std::move(join)) co_return false;
    std::vector<std::uint16_t> every(tevrpc::kMaxListLen);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint16_t>(i);
    std::string bytes;
    if (!bind_of(attacker.tev_id(), kiv, every).write_to(bytes)) co_return false;
    for (int i = 0; i < 10; ++i) {
      auto write = attacker.write_encoded(bytes);
      if (!co_await std::move(write)) co_return false;
    }
    auto next = attacker.next();
    auto first = co_await std::move(next);
    attacker.close();
    co_return first && first->get_if<TevRpcMessage::Bind>();
  };
  auto attacked = boost::asio::co_spawn(attackers.executor(), attack(other.bind->remote_id), boost::asio::use_future);
  // The other peer's calls, 20 a second, add little to the server's processor time.
  call_until(peers, other, &identity, Clock::now() + flood_seconds(), pid, w, 50ms);
  ASSERT_EQ(attacked.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(attacked.get()) << "the attacker's Binds were not answered";
  const auto used = use.text();
  after.rss_peak = w.rss_peak;
  call_until(peers, other, &identity, Clock::now() + 2s, pid, after, 50ms);
  std::printf(
      "ten Binds of 65,535 interfaces: other peer's Handshake %s, GetId %s; after it: Handshake %s, GetId %s; %d "
      "failed; server %s; RSS before %ld MiB, peak %ld MiB, after %ld MiB\n",
      w.handshake.summary().c_str(), w.get_id.summary().c_str(), after.handshake.summary().c_str(),
      after.get_id.summary().c_str(), w.failed + after.failed, used.c_str(), rss_before, after.rss_peak,
      resident_mib(pid).first);
  EXPECT_EQ(w.failed + after.failed, 0);
  EXPECT_LT(after.rss_peak - rss_before, 50) << "MiB";
}

// A client floods "kiv" with Binds of 16 interfaces (as many as one may
// list), of which "kiv" serves the first, and drops the answers: another
// peer's Handshake is answered all along, and the server's memory stays near
// its start.
TEST_F(RunningProgramKiv, ABindFloodLeavesKivServingOthers) {
  const int pid = pid_;
  auto& peers = peers_;
  auto& other = other_;
  support::TestRuntime flooding({.threads = 2});
  auto flooder = std::make_shared<RawPeer>();
  ASSERT_TRUE(flooding.run(flooder->join(kRouter)));
  std::vector<std::uint16_t> ids{other.bind->iface->wire_id};
  for (std::uint16_t id = 901; ids.size() < 16; ++id) ids.push_back(id);
  std::string batch;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(bind_of(flooder->tev_id(), other.bind->remote_id, ids).write_to(batch));

  Watch w;
  w.rss_peak = resident_mib(pid).first;
  const long rss_before = w.rss_peak;
  std::atomic<long> batches{0};
  std::atomic<long> answers{0};
  const ServerUse use(pid);
  const auto until = Clock::now() + flood_seconds();
  auto writer =
      boost::asio::co_spawn(flooding.executor(), flood_with(flooder, batch, until, batches), boost::asio::use_future);
  auto reader = boost::asio::co_spawn(flooding.executor(), drop_answers(flooder, answers), boost::asio::use_future);
  call_until(peers, other, nullptr, until, pid, w);
  const auto used = use.text();
  // (A write the connection has not taken yet ends with it.)
  flooder->close();
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  std::printf(
      "Bind flood: %ld Binds of 16 interfaces sent, %ld answers; other peer's Handshake %s; %d failed; server %s; RSS "
      "before %ld MiB, peak %ld MiB\n",
      batches.load() * 16, answers.load(), w.handshake.summary().c_str(), w.failed, used.c_str(), rss_before,
      w.rss_peak);
  EXPECT_EQ(w.failed, 0);
  EXPECT_LT(w.rss_peak - rss_before, 50) << "MiB";
}

// One or 32 clients, each after its Handshake alone, send "kiv" Handshake
// calls (36 bytes each) in batches of 16 as fast as they can and drop the
// answers: another peer's Handshake is answered all along the flood and once
// it stops, and the server's memory comes back near its start (within 10 s).
TEST_F(RunningProgramKiv, AHandshakeFloodLeavesKivServingOthers) {
  const int pid = pid_;
  auto& peers = peers_;
  auto& other = other_;
  tevrpc::TevRpcCallMsg fields{0, other.bind->iface->wire_id, 0};
  for (const auto& p : other.bind->iface->procs) {
    if (p.local_id == tev::kiv_server_iface::kHandshake) fields.proc_id = p.wire_id;
  }
  const std::string hello = tev::msgpack::Writer().array(2).u32(1).u32(0).bytes();

  for (int flooders : {1, 32}) {
    SCOPED_TRACE(flooders);
    support::TestRuntime flooding({.threads = 2});
    std::vector<std::shared_ptr<RawPeer>> raw;
    for (int i = 0; i < flooders; ++i) {
      raw.push_back(std::make_shared<RawPeer>());
      ASSERT_TRUE(flooding.run(raw.back()->join(kRouter)));
    }
    Watch during;
    Watch after;
    const long rss_before = resident_mib(pid).first;
    during.rss_peak = rss_before;
    std::atomic<long> batches{0};
    std::atomic<long> answers{0};
    const ServerUse use(pid);
    const auto until = Clock::now() + flood_seconds();
    std::vector<std::future<void>> writers;
    std::vector<std::future<void>> readers;
    for (auto& f : raw) {
      std::string batch;
      for (std::uint32_t i = 0; i < 16; ++i) {
        fields.call_id = i;
        tevrpc::write_call_head(batch, tevrpc::TevRpcMsgType::Call, 0, f->tev_id(), other.bind->remote_id, fields,
                                hello.size());
        batch += hello;
      }
      writers.push_back(boost::asio::co_spawn(flooding.executor(), flood_with(f, std::move(batch), until, batches),
                                              boost::asio::use_future));
      readers.push_back(boost::asio::co_spawn(flooding.executor(), drop_answers(f, answers), boost::asio::use_future));
    }
    call_until(peers, other, nullptr, until, pid, during);
    const auto used = use.text();
    const long sent = batches.load() * 16;
    // Once the flood stops (the flooders still read what comes; a write the
    // connection has not taken yet ends when it closes).
    call_until(peers, other, nullptr, Clock::now() + 2s, pid, after);
    for (auto& f : raw) f->close();
    for (auto& w : writers) ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    for (auto& r : readers) ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    const long rss_later = resident_once_settled(pid, rss_before);
    std::printf(
        "%d flooders: %ld calls sent, %ld answered; other peer's Handshake during the flood: %s; after it: %s; %d "
        "failed; server during the flood: %s; RSS before %ld MiB, peak %ld MiB, after %ld MiB\n",
        flooders, sent, answers.load(), during.handshake.summary().c_str(), after.handshake.summary().c_str(),
        during.failed + after.failed, used.c_str(), rss_before, std::max(during.rss_peak, after.rss_peak), rss_later);
    EXPECT_EQ(during.failed + after.failed, 0);
    EXPECT_FALSE(during.handshake.all.empty());
    EXPECT_LT(rss_later - rss_before, 50) << "MiB";
  }
}

}  // namespace
}  // namespace kiv_server
