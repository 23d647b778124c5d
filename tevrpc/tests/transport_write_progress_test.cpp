// The write time-out measures a peer's progress, not the size of what it is
// sent: a peer that reads a backlog slowly but steadily gets all of it, however
// many time-outs it takes to pass; one that stops reading is closed. Over every
// listener kind, against a raw client reading in its own thread through a small
// receive buffer.

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_tls.hpp"
#include "tevrpc/transport/listener.hpp"
#include "tevrpc/transport/transport.hpp"
#include "transport_test_util.hpp"

// A namespace of its own: the unity build joins this file with the other tests.
namespace write_progress_test {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using tevrpc::TevRpcResult;
using tevrpc::transport::TevRpcListenerBuilder;
using tevrpc::transport::TevRpcListenerIncoming;
using tevrpc::transport::TevRpcTransport;
using transport_test::encode;
using transport_test::make_call;
using transport_test::run;
using transport_test::run_until;
using transport_test::spawn_into;
using namespace std::chrono_literals;

// Large beside the reader's pauses: a loaded machine may hold a reader's
// thread up for hundreds of milliseconds, which is no stop in its reading.
constexpr auto kWriteTimeout = 2s;
// The slow reader: 16 KiB every 50 ms (320 KiB/s) for three time-outs, then as
// fast as it can.
constexpr std::size_t kSlowRead = 16 * 1024;
constexpr auto kSlowPause = 50ms;
constexpr auto kSlowFor = 3 * kWriteTimeout;
constexpr int kReceiveBuffer = 16 * 1024;

const support::TestPki& pki() {
  static const auto p = support::TestPki::make();
  return p;
}

// The most the system lets a TCP socket's send buffer grow to: what a
// sender's socket takes before it waits for the reader.
std::size_t send_buffer_max() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0, max = 0;
  if (in >> low >> initial >> max) return max;
  return 4u << 20;
}

struct Kind {
  std::string_view scheme;
  bool tls;
  bool ws;
};

// A client of the listener at `server` in a thread of its own. It connects
// and shakes hands at once, then reads as told by go().
class Reader {
 public:
  enum class Pace { Wait, Slow, Never, Drain };

  Reader(tcp::endpoint server, Kind kind) {
    thread_ = std::thread([this, server, kind] { connect_and_read(server, kind); });
  }
  ~Reader() {
    go(Pace::Drain);
    if (thread_.joinable()) thread_.join();
  }

  // Reads at `pace` until it has `want` bytes (Never: reads nothing until
  // told to Drain, then all it can).
  void go(Pace pace, std::size_t want = SIZE_MAX) {
    std::lock_guard lock(mutex_);
    if (pace_ != Pace::Wait && pace_ != Pace::Never) return;
    pace_ = pace;
    want_ = want;
    changed_.notify_all();
  }
  // Waits for the reader to end: all it wanted, or an error.
  void join() { thread_.join(); }

  // After join():
  std::string got;
  boost::system::error_code ended;

 private:
  void connect_and_read(tcp::endpoint server, Kind kind) {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.open(tcp::v4(), ended);
    if (!ended) sock.set_option(net::socket_base::receive_buffer_size(kReceiveBuffer), ended);
    if (!ended) sock.connect(server, ended);
    if (ended) return;
    ssl::context ctx(ssl::context::tls_client);
    ctx.add_certificate_authority(net::buffer(pki().ca_pem));
    ctx.set_verify_mode(ssl::verify_peer);
    if (!kind.tls && !kind.ws) return read_from(sock);
    if (!kind.ws) {
      ssl::stream<tcp::socket> tls(std::move(sock), ctx);
      tls.handshake(ssl::stream_base::client, ended);
      if (!ended) read_from(tls);
      return;
    }
    if (!kind.tls) {
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.handshake("127.0.0.1", "/", ended);
      if (!ended) read_from(ws);
      return;
    }
    websocket::stream<ssl::stream<tcp::socket>> wss(std::move(sock), ctx);
    wss.next_layer().handshake(ssl::stream_base::client, ended);
    if (!ended) wss.handshake("127.0.0.1", "/", ended);
    if (!ended) read_from(wss);
  }

  template <class Stream>
  void read_from(Stream& s) {
    Pace pace;
    std::size_t want;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return pace_ != Pace::Wait && pace_ != Pace::Never; });
      pace = pace_;
      want = want_;
    }
    const auto slow_until = std::chrono::steady_clock::now() + kSlowFor;
    std::string buf(64 * 1024, '\0');
    while (got.size() < want) {
      const bool slow = pace == Pace::Slow && std::chrono::steady_clock::now() < slow_until;
      const std::size_t n = s.read_some(net::buffer(buf.data(), slow ? kSlowRead : buf.size()), ended);
      got.append(buf.data(), n);
      if (ended) return;
      if (slow) std::this_thread::sleep_for(kSlowPause);
    }
  }

  std::mutex mutex_;
  std::size_t want_ = 0;  // guarded by mutex_
  std::condition_variable changed_;
  Pace pace_ = Pace::Wait;  // guarded by mutex_
  std::thread thread_;
};

class WriteProgress : public ::testing::TestWithParam<Kind> {
 protected:
  net::io_context ioc;
  std::optional<TevRpcListenerIncoming> incoming;
  tcp::endpoint local;
  std::string backlog;  // what the server sends, encoded

  void SetUp() override {
    auto b = TevRpcListenerBuilder::from_uri(fmt::format("{}://127.0.0.1:0", GetParam().scheme));
    ASSERT_TRUE(b.has_value());
    b->executor = ioc.get_executor();
    if (GetParam().tls) {
      auto o = tevrpc::transport::TlsOptions::new_().set_identity(pki().server_p12, pki().p12_password).build();
      ASSERT_TRUE(o.has_value());
      b->tls_options = std::move(*o);
    }
    b->timeouts.write = kWriteTimeout;
    auto l = std::move(*b).build();
    ASSERT_TRUE(l.has_value()) << l.error().display();
    local = l->local_endpoint();
    incoming.emplace(std::move(*l).incoming());
  }

  TevRpcTransport accept() {
    auto pending = run(ioc, incoming->next());
    EXPECT_TRUE(pending && pending->has_value() && pending->value().has_value());
    auto t = run(ioc, std::move(pending->value().value()).wait());
    EXPECT_TRUE(t && t->has_value());
    return std::move(**t);
  }

  // Queues more than the system's buffers hold: its flush waits for the reader.
  void queue_backlog(tevrpc::transport::MessageSink& sink) {
    const std::string payload(4000, 'p');
    for (std::uint32_t id = 1; backlog.size() < send_buffer_max() + (2u << 20); ++id) {
      ASSERT_TRUE(sink.send(make_call(id, payload)).has_value());
      backlog += encode(make_call(id, payload));
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Kinds, WriteProgress,
                         ::testing::Values(Kind{"tcp", false, false}, Kind{"tls", true, false}, Kind{"ws", false, true},
                                           Kind{"wss", true, true}),
                         [](const auto& info) { return std::string(info.param.scheme); });

TEST_P(WriteProgress, ASlowSteadyReaderGetsABacklogThatTakesManyTimeOutsToPass) {
  Reader reader(local, GetParam());
  auto server = accept();
  auto sink = server.message_sink();
  ASSERT_NO_FATAL_FAILURE(queue_backlog(*sink));
  std::optional<TevRpcResult<void>> flushed;
  spawn_into(ioc, sink->flush(), flushed);
  reader.go(Reader::Pace::Slow, backlog.size());
  auto done = [&] { return flushed.has_value(); };
  ASSERT_TRUE(run_until(ioc, done, 60s));
  EXPECT_TRUE(flushed->has_value()) << flushed->error().display();
  reader.join();
  EXPECT_FALSE(reader.ended) << reader.ended.message();
  ASSERT_EQ(reader.got.size(), backlog.size());
  EXPECT_TRUE(reader.got == backlog);
}

TEST_P(WriteProgress, AReaderThatStopsReadingIsClosedByTheTimeOut) {
  Reader reader(local, GetParam());
  auto server = accept();
  auto sink = server.message_sink();
  ASSERT_NO_FATAL_FAILURE(queue_backlog(*sink));
  reader.go(Reader::Pace::Never);
  const auto started = std::chrono::steady_clock::now();
  std::optional<TevRpcResult<void>> flushed;
  spawn_into(ioc, sink->flush(), flushed);
  auto done = [&] { return flushed.has_value(); };
  ASSERT_TRUE(run_until(ioc, done, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kWriteTimeout);
  ASSERT_FALSE(flushed->has_value());
  EXPECT_EQ(flushed->error().display(), "write timed out after 2s");
  // The connection is closed: the reader, reading on now, meets its end
  // before the backlog's.
  reader.go(Reader::Pace::Drain);
  reader.join();
  EXPECT_TRUE(reader.ended);
  EXPECT_LT(reader.got.size(), backlog.size());
}

}  // namespace
}  // namespace write_progress_test
