// The outgoing queue of a connection whose socket is written from any thread:
// a flush must complete on its own, whatever other threads wrote meanwhile
// and whether or not they flush afterwards. A scripted connection decides
// when and how much of a direct write the socket takes.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"

#include "transport/connection_core.hpp"
#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
using tevrpc::transport::detail::ConnectionCore;
using tevrpc::transport::detail::FrameBuffer;
using tevrpc::transport::detail::ReadOutcome;

// A connection without a socket: a direct write takes at most `take_at_once`
// bytes, and waits while the test holds it at the gate; a write on the strand
// takes each part whole, after `part_pause` when set (a peer that reads
// slowly; one that stops reading when it is longer than the test). What was
// written, in order, is in `written`. It tells nothing of bytes acknowledged
// (as a local socket).
class ScriptedConnection final : public ConnectionCore {
 public:
  explicit ScriptedConnection(const net::any_io_executor& strand,
                              tevrpc::transport::Timeouts timeouts = tevrpc::transport::Timeouts{})
      : ConnectionCore(strand, tevrpc::transport::detail::kTcpTarget, timeouts) {}

  std::optional<net::ip::tcp::endpoint> remote_addr() const override { return std::nullopt; }
  net::awaitable<ReadOutcome> read_more(FrameBuffer&) override { co_return false; }
  net::awaitable<tevrpc::TevRpcResult<void>> write_part(std::string_view data, bool) override {
    if (part_pause) {
      part_timer_.emplace(strand(), *part_pause);
      auto [ec] = co_await part_timer_->async_wait(base::use_nothrow);
      if (ec) co_return base::Unexpected(tevrpc::transport::detail::io_error(ec));
    }
    std::lock_guard lock(mutex_);
    written_.append(data);
    largest_part = std::max(largest_part, data.size());
    co_return tevrpc::TevRpcResult<void>();
  }
  void close_now() override {
    close_socket([] {});
    if (part_timer_) part_timer_->cancel();
  }

  // The next direct write stops at the gate until open_gate().
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = true;
  }
  // Waits (bounded) until a direct write stands at the gate.
  bool wait_at_gate() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return at_gate_; });
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = false;
    changed_.notify_all();
  }
  std::string written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::size_t take_at_once = 16;
  std::optional<std::chrono::steady_clock::duration> part_pause;  // strand only
  std::size_t largest_part = 0;                                   // guarded by mutex_

 protected:
  std::size_t try_write_some(std::string_view data) override {
    std::unique_lock lock(mutex_);
    at_gate_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !gate_closed_; });
    at_gate_ = false;
    const std::size_t n = std::min(data.size(), take_at_once);
    if (written_.empty()) first_written_from_ = data.data();
    written_.append(data.substr(0, n));
    return n;
  }

 public:
  // Where the first direct write took its bytes from.
  const char* first_written_from() const {
    std::lock_guard lock(mutex_);
    return first_written_from_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_closed_ = false;
  bool at_gate_ = false;
  std::string written_;
  const char* first_written_from_ = nullptr;
  std::optional<net::steady_timer> part_timer_;  // strand only
};

// Runs what is ready on `ioc` until nothing is (timers that have not expired
// are not waited for).
void run_until_idle(net::io_context& ioc) {
  while (ioc.poll() > 0) ioc.restart();
  ioc.restart();
}

// Another thread's direct write, under way when a flush starts, takes part of
// the queue and leaves the rest owed, and that thread does not flush (a
// router leaves the flush to the one already running for the connection).
// The flush waiting for it writes that rest itself and completes.
TEST(TransportSink, AFlushWritesTheRestOfAPartialDirectWriteThatItWaitedFor) {
  net::io_context ioc;
  auto conn = std::make_shared<ScriptedConnection>(net::make_strand(ioc));
  auto sink = conn->make_sink(nullptr);
  const auto message = transport_test::make_call(7, std::string(4096, 'x'));
  const std::string bytes = transport_test::encode(message);
  ASSERT_TRUE(sink->send(message));

  conn->close_gate();
  bool writer_done = false;
  std::thread writer([&] { writer_done = sink->try_flush(); });
  ASSERT_TRUE(conn->wait_at_gate());

  // The flush starts while the direct write is under way, and waits for it.
  std::optional<tevrpc::TevRpcResult<void>> flushed;
  transport_test::spawn_into(ioc, sink->flush(), flushed);
  run_until_idle(ioc);
  EXPECT_FALSE(flushed.has_value());

  // The socket takes 16 bytes; the rest is owed to the connection.
  conn->open_gate();
  writer.join();
  EXPECT_FALSE(writer_done);
  run_until_idle(ioc);

  ASSERT_TRUE(flushed.has_value()) << "the flush waits for a write that no one makes";
  EXPECT_TRUE(flushed->has_value());
  EXPECT_EQ(conn->written(), bytes);
  EXPECT_TRUE(sink->try_flush());
}

// Direct writes that each leave a rest, from several threads, interleaved
// with flushes: every flush completes, and the bytes leave whole and in
// order.
TEST(TransportSink, PartialDirectWritesFromSeveralThreadsLeaveInOrder) {
  net::io_context ioc;
  auto conn = std::make_shared<ScriptedConnection>(net::make_strand(ioc));
  conn->take_at_once = 100;
  auto sink = conn->make_sink(nullptr);
  std::string expected;
  std::mutex send_mutex;  // the order of sends is the expected order
  constexpr int kThreads = 3;
  constexpr int kEach = 50;
  std::atomic<int> flushes_done{0};
  std::vector<std::thread> threads;
  std::thread runner([&] {
    auto guard = net::make_work_guard(ioc);
    ioc.run_for(std::chrono::seconds(20));
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto m = transport_test::make_call(static_cast<std::uint32_t>(t * kEach + i), std::string(1000 + i, 'a' + t));
        {
          std::lock_guard lock(send_mutex);
          ASSERT_TRUE(sink->send(m));
          expected += transport_test::encode(m);
        }
        if (sink->try_flush()) continue;
        // Every other time the thread leaves the flush to the others.
        if (i % 2 == 0) continue;
        auto done = net::co_spawn(ioc, sink->flush(), net::use_future);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(done.get().has_value());
        ++flushes_done;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto last = net::co_spawn(ioc, sink->flush(), net::use_future);
  ASSERT_EQ(last.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(last.get().has_value());
  ioc.stop();
  runner.join();
  EXPECT_EQ(conn->written(), expected);
  EXPECT_GT(flushes_done.load(), 0);
}

// A message handed over encoded, with its storage, is written from that
// storage when nothing else is queued (copying a large answer into a new
// queue would take the connection's thread for long), and after what is
// queued otherwise.
TEST(TransportSink, AnEncodedMessageHandedOverIsWrittenFromItsStorageInItsOrder) {
  struct Case {
    const char* name;
    bool queued_before;
  };
  for (const auto& c : {Case{"empty queue", false}, Case{"behind a queued message", true}}) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    auto conn = std::make_shared<ScriptedConnection>(net::make_strand(ioc));
    conn->take_at_once = std::string::npos;
    auto sink = conn->make_sink(nullptr);
    std::string expected;
    if (c.queued_before) {
      const auto small = transport_test::make_call(1, "a");
      ASSERT_TRUE(sink->send(small));
      expected = transport_test::encode(small);
    }
    std::string large = transport_test::encode(transport_test::make_call(2, std::string(1 << 20, 'x')));
    expected += large;
    const char* storage = large.data();
    ASSERT_TRUE(sink->send_encoded(std::move(large), "Call"));
    EXPECT_TRUE(sink->try_flush());
    EXPECT_TRUE(conn->written() == expected);
    if (!c.queued_before) {
      EXPECT_EQ(static_cast<const void*>(conn->first_written_from()), storage);
    }
  }
}

// Without word of the bytes a peer acknowledged (a local socket), each part
// of a write on the strand that the peer took is its progress: a peer that
// takes a part within each time-out gets a backlog of many time-outs (the rest
// of a direct write, then what was queued behind it), in parts that never
// exceed kWritePart; a peer that takes nothing is closed by the time-out.
TEST(TransportSink, AWriteOnTheStrandGoesInPartsEachOfThemProgress) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration part_pause;
    bool passes;
  };
  for (const auto& c : {Case{"a part each 100 ms", 100ms, true}, Case{"no part", 1h, false}}) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    tevrpc::transport::Timeouts timeouts;
    // Large beside the pause between parts: a loaded machine may fire a
    // 100 ms timer hundreds of milliseconds late.
    timeouts.write = 2s;
    auto conn = std::make_shared<ScriptedConnection>(net::make_strand(ioc), timeouts);
    conn->part_pause = c.part_pause;
    auto sink = conn->make_sink(nullptr);
    std::string expected;
    for (std::uint32_t id = 1; expected.size() < 10 * ConnectionCore::kWritePart; ++id) {
      const auto m = transport_test::make_call(id, std::string(100'000, 'x'));
      if (id == 2) {
        EXPECT_FALSE(sink->try_flush());  // the first: 16 bytes written, the rest owed
      }
      ASSERT_TRUE(sink->send(m));
      expected += transport_test::encode(m);
    }
    auto flushed = transport_test::run(ioc, sink->flush());
    ASSERT_TRUE(flushed.has_value());
    EXPECT_EQ(flushed->has_value(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(flushed->error().display(), "write timed out after 2s");
      continue;
    }
    EXPECT_TRUE(conn->written() == expected);
    EXPECT_EQ(conn->largest_part, ConnectionCore::kWritePart);
  }
}

}  // namespace
