#include "http/rest_listener.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <thread>

#include "base/memory_trim.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/rest_client.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::http {
namespace {

namespace net = boost::asio;

using support::RawClient;
using Clock = std::chrono::steady_clock;

// Run without lanes (each connection on a strand) and on two lanes.
class RestListenerTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    std::vector<Controller> controllers;
    controllers.emplace_back("/echo", [](Request& req, const PathParams&) -> Reply {
      Response res;
      res.headers.set("Content-Type", "text/plain");
      res.body = req.method + " " + req.target + " src=" + std::string(req.headers.get("Tev-Src-Id").value_or("none")) +
                 " body=" + req.body;
      return res;
    });
    controllers.emplace_back("/slow", [gate = slow_gate_](Request&, const PathParams&) -> Reply {
      Response res;
      gate->wait();
      res.body = "slow";
      return res;
    });
    controllers.emplace_back("/throw", [](Request&, const PathParams&) -> Reply { throw 42; });
    controllers.emplace_back("/big", [](Request&, const PathParams&) -> Reply {
      Response res;
      res.body = std::string(4 << 20, 'b');
      return res;
    });
    controllers.emplace_back("/huge", [](Request&, const PathParams&) -> Reply {
      Response res;
      res.body = std::string(16 << 20, 'h');
      return res;
    });
    app_ = std::make_shared<HttpApp>(std::vector<MiddlewareEntry>{}, std::move(controllers));
    limits_.read_timeout = std::chrono::milliseconds(400);
    limits_.idle_timeout = std::chrono::milliseconds(400);
    limits_.max_connections = 3;
    limits_.body_bytes = 1024;
  }
  void start() {
    runner_ = std::make_shared<RequestRunner>(app_, RunnerLimits{});
    listener_ = std::make_unique<RestListener>(runtime_.executor(), runner_, limits_, runtime_.lanes());
    ASSERT_TRUE(listener_->start("127.0.0.1", 0));
  }
  // The listener closes its connections, the handler pools end, then the runtime.
  void TearDown() override {
    slow_gate_->open();
    if (listener_) listener_->stop();
    if (runner_) runner_->stop();
    runtime_.stop();
  }

  // Declared first: goes last.
  support::TestRuntime runtime_{{.threads = 2, .blocking_threads = 2, .lanes = GetParam()}};
  HttpAppPtr app_;
  std::shared_ptr<RequestRunner> runner_;
  RestLimits limits_;
  std::unique_ptr<RestListener> listener_;
  // "/slow" answers once this opens.
  std::shared_ptr<support::Gate> slow_gate_ = std::make_shared<support::Gate>();
};

TEST_P(RestListenerTest, AnswersKeptAliveRequestsAndDropsTevSrcId) {
  start();
  RawClient c(listener_->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /echo/a?x=1 HTTP/1.1\r\nHost: h\r\nTev-Src-Id: 42\r\n\r\n"));
  auto first = c.read("body=", std::chrono::seconds(5));
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  EXPECT_NE(first.find("GET /echo/a?x=1 src=none body="), std::string::npos) << first;
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = c.read("body=abc", std::chrono::seconds(5));
  EXPECT_NE(second.find("POST /echo src=none body=abc"), std::string::npos) << "[" << second << "]";
}

TEST_P(RestListenerTest, AHandlerThatThrowsAnswers500AndTheConnectionGoesOn) {
  start();
  RawClient c(listener_->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto failed = c.read("\r\n\r\n", std::chrono::seconds(5));
  EXPECT_NE(failed.find("HTTP/1.1 500"), std::string::npos) << failed;
  ASSERT_TRUE(c.send("GET /echo/b HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto next = c.read("body=", std::chrono::seconds(5));
  EXPECT_NE(next.find("GET /echo/b src=none body="), std::string::npos) << next;
}

TEST_P(RestListenerTest, RefusesMalformedAndOversizedRequests) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400"},
      {"body over the limit", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       "HTTP/1.1 413"},
      {"head over the limit", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(20000, 'y') + "\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(listener_->port());
    client.send(c.bytes);
    bool closed = false;
    auto answer = client.read("\r\n\r\n", std::chrono::seconds(5), &closed);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
  }
}

TEST_P(RestListenerTest, ASlowClientIsCutOffAtTheReadDeadline) {
  start();
  RawClient c(listener_->port());
  auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  // A byte each 100 ms: the whole request would take over 10 s.
  const std::string request = "GET /echo HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(70, 'x') + "\r\n\r\n";
  for (char ch : request) {
    if (!c.send(std::string(1, ch))) break;
    c.read("never", std::chrono::milliseconds(100), &closed);
    if (closed) break;
  }
  EXPECT_TRUE(closed);
  // At the read deadline (400 ms), long before the request could be whole.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

// A listener at its cap makes room for a newcomer of a source under its
// share by closing a connection of the source that holds the most: its least
// advanced one (idle, or still sending its request, the one whose bytes came
// longest ago first), and one whose request is being answered only last. A
// newcomer from a source that holds its share is closed at once.
TEST_P(RestListenerTest, ANewcomerUnderItsShareTakesThePlaceOfTheLeastAdvancedOfTheSourceHoldingTheMost) {
  limits_.max_connections = 4;
  limits_.read_timeout = std::chrono::seconds(30);
  limits_.idle_timeout = std::chrono::seconds(30);
  start();
  const auto port = listener_->port();
  const std::string request = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
  auto served = [&](RawClient& c) {
    return c.send(request) && c.read("body=", std::chrono::seconds(5)).find("body=") != std::string::npos;
  };
  auto closed_now = [](RawClient& c) {
    bool closed = false;
    c.read("never", std::chrono::seconds(5), &closed);
    return closed;
  };
  // 127.0.0.1 holds three: one being answered, one idle, then (later) one
  // whose head is half sent; 127.0.0.2 one.
  RawClient answering(port, "127.0.0.1"), idle(port, "127.0.0.1"), other(port, "127.0.0.2");
  ASSERT_TRUE(answering.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(support::eventually([&] { return runner_->blocking_in_progress() == 1; }));
  ASSERT_TRUE(served(idle));
  ASSERT_TRUE(served(other));
  RawClient half_sent(port, "127.0.0.1");  // connected after the idle one began to wait
  ASSERT_TRUE(half_sent.send("GET /echo HTTP/1.1\r\nHost: h\r\nX-Slow: "));

  // 127.0.0.3 takes the idle one's place, then 127.0.0.4 the half-sent one's.
  RawClient third(port, "127.0.0.3");
  EXPECT_TRUE(served(third));
  EXPECT_TRUE(closed_now(idle));
  RawClient fourth(port, "127.0.0.4");
  EXPECT_TRUE(served(fourth));
  EXPECT_TRUE(closed_now(half_sent));

  // Every source holds one: a newcomer of any source is closed unanswered,
  // and the request being answered is not cut off.
  for (const char* source : {"127.0.0.1", "127.0.0.5"}) {
    SCOPED_TRACE(source);
    RawClient refused(port, source);
    refused.send(request);
    bool closed = false;
    EXPECT_EQ(refused.read("body=", std::chrono::seconds(5), &closed), "");
    EXPECT_TRUE(closed);
  }
  slow_gate_->open();
  EXPECT_NE(answering.read("slow", std::chrono::seconds(5)).find("slow"), std::string::npos);
  EXPECT_TRUE(served(other));
}

// The bytes of requests arriving and of answers not yet written are bounded
// in all and shared by source: past the bound the source holding the most
// gives way at its connection whose bytes moved longest ago (closed), and the
// others go on.
TEST_P(RestListenerTest, BytesPastTheBoundAreShedAtTheSourceHoldingTheMost) {
  limits_.max_connections = 16;
  limits_.body_bytes = 1 << 20;
  limits_.read_timeout = std::chrono::seconds(30);
  limits_.max_held_bytes = 600 * 1024;
  start();
  const auto port = listener_->port();
  auto nearly_sent = [](std::size_t size) {
    return "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size - 1, 'b');
  };
  // 127.0.0.1 holds two bodies of 200 KiB, 127.0.0.2 one.
  RawClient a1(port, "127.0.0.1"), a2(port, "127.0.0.1"), b(port, "127.0.0.2");
  ASSERT_TRUE(a1.send(nearly_sent(200 << 10)));
  ASSERT_TRUE(support::eventually([&] { return listener_->held_bytes() >= 199u << 10; }));
  ASSERT_TRUE(a2.send(nearly_sent(200 << 10)));
  ASSERT_TRUE(b.send(nearly_sent(150 << 10)));
  ASSERT_TRUE(support::eventually([&] { return listener_->held_bytes() >= 549u << 10; }));
  // Past the bound: 127.0.0.1 gives way at the one that moved first.
  RawClient b2(port, "127.0.0.2");
  ASSERT_TRUE(b2.send(nearly_sent(100 << 10)));
  bool closed = false;
  a1.read("never", std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed);
  for (auto* c : {&a2, &b, &b2}) {
    ASSERT_TRUE(c->send("b"));
    EXPECT_NE(c->read("body=", std::chrono::seconds(5)).find("200 OK"), std::string::npos);
  }

  // An answer's bytes count until written: a reader that takes nothing of a
  // large one gives way to another source's request.
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 4; ++i) {
    auto& r = *readers.emplace_back(std::make_unique<RawClient>(port, "127.0.0.3"));
    ASSERT_TRUE(r.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // Once past the bound, at most one answer more than it is held.
  EXPECT_TRUE(support::eventually([&] { return listener_->held_bytes() <= limits_.max_held_bytes + (4u << 20); }));
  int cut = 0;
  for (auto& r : readers) {
    bool closed = false;
    r->read("never", std::chrono::seconds(2), &closed);
    cut += closed ? 1 : 0;
  }
  EXPECT_GE(cut, 2);
}

// An answer holds all its memory until its last byte is written, however
// much of it the client has taken (what was sent stays in memory with the
// rest): a reader with a small receive buffer that took 6 MiB of a 16 MiB
// answer (more than the system buffers on a connection, so that the
// listener has seen writes of it complete) and stopped still holds 16 MiB,
// and nothing once it has read the whole.
TEST_P(RestListenerTest, AnAnswerHoldsAllItsBytesUntilTheLastIsWritten) {
  limits_.write_timeout = std::chrono::seconds(30);
  start();
  RawClient reader(listener_->port(), "127.0.0.1", 4096);
  ASSERT_TRUE(reader.send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string first = reader.read_bytes(6 << 20, std::chrono::seconds(20));
  ASSERT_EQ(first.size(), 6u << 20);
  EXPECT_GE(listener_->held_bytes(), 16u << 20);
  const std::size_t whole = first.find("\r\n\r\n") + 4 + (16u << 20);
  std::size_t taken = first.size();
  while (taken < whole) {
    const auto part = reader.read_bytes(whole - taken, std::chrono::seconds(5));
    if (part.empty()) break;
    taken += part.size();
  }
  ASSERT_EQ(taken, whole);
  EXPECT_TRUE(support::eventually([&] { return listener_->held_bytes() < (64u << 10); }));
}

// An accept that fails for want of a descriptor neither ends the accept loop
// nor makes it spin: it tries again after a pause (100 ms), and the
// connection that waited in the backlog is served once descriptors are free.
TEST_P(RestListenerTest, AnAcceptWithoutADescriptorPausesAndTheLoopGoesOn) {
  support::LogCapture capture(4096);
  start();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);  // made while descriptors are free
  ASSERT_GE(client, 0);
  const int lowest = ::dup(0);  // the lowest free descriptor: from it on none may be opened
  ::close(lowest);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  const auto start_at = Clock::now();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  auto failures = [&] { return capture.lines_with("Accepting an http connection failed").size(); };
  const bool retried = support::eventually([&] { return failures() >= 3; });
  const auto counted = failures();
  const auto waited = Clock::now() - start_at;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(retried);
  // One try per pause at the most, however fast the machine.
  EXPECT_LE(counted, static_cast<std::size_t>(waited / std::chrono::milliseconds(100)) + 2) << counted;

  const std::string request = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (answer.find("body=") == std::string::npos && Clock::now() < deadline) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    const auto n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// An orderly stop: no new connection, the idle ones close at once, and one
// within a request answers it, with "Connection: close", then closes.
TEST_P(RestListenerTest, StopAcceptingLetsTheRequestsInProgressAnswer) {
  limits_.idle_timeout = std::chrono::seconds(30);
  start();
  const auto port = listener_->port();
  RawClient idle(port), working(port);
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_NE(idle.read("body=", std::chrono::seconds(5)).find("body="), std::string::npos);
  ASSERT_TRUE(working.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(support::eventually([&] { return runner_->blocking_in_progress() == 1; }));

  listener_->stop_accepting();
  bool closed = false;
  EXPECT_EQ(idle.read("never", std::chrono::seconds(5), &closed), "");
  EXPECT_TRUE(closed);
  RawClient late(port);  // refused, or closed unanswered
  if (late.connected()) {
    closed = false;
    late.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(late.read("body=", std::chrono::seconds(5), &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(listener_->wait_closed(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

  slow_gate_->open();
  closed = false;
  auto answer = working.read("never", std::chrono::seconds(5), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(listener_->wait_closed(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

// A request whose end or host is unclear is answered 400 and its connection
// closed: nothing after its head ever runs as a request of its own.
TEST_P(RestListenerTest, RefusesUnclearFramingOrHostAndCloses) {
  start();
  const std::string smuggled = "GET /echo/smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n"},
      {"a coding before chunked", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n"},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n"},
      {"empty transfer coding", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n"},
      {"two transfer coding fields",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\nTransfer-Encoding: chunked\r\n"},
      {"unknown coding and a length",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n"},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"},
      {"no Host", "GET /echo HTTP/1.1\r\n"},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n"},
      {"two Hosts in HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n"},
      {"a transfer coding folded onto the next line",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n"},
      {"a field folded with a tab", "GET /echo HTTP/1.1\r\nHost: h\r\nX-Note: a\r\n\tb\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(listener_->port());
    ASSERT_TRUE(client.send(c.head + "\r\n" + smuggled));
    bool closed = false;
    auto answer = client.read("never", std::chrono::seconds(5), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
    EXPECT_TRUE(closed);
  }
}

TEST_P(RestListenerTest, ReadsChunkedBodiesAndHostlessHttp10) {
  start();
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  };
  const Case cases[] = {
      {"chunked", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST /echo src=none body=abc"},
      {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", "GET /echo src=none body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(listener_->port());
    ASSERT_TRUE(client.send(c.request));
    auto answer = client.read(c.want, std::chrono::seconds(5));
    EXPECT_EQ(answer.find(" 200 OK\r\n"), 8u) << answer;
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
  }
}

TEST_P(RestListenerTest, AnswersExpectContinueBeforeTheBody) {
  start();
  RawClient c(listener_->port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(c.read("\r\n\r\n", std::chrono::seconds(5)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("abc"));
  auto answer = c.read("body=abc", std::chrono::seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("POST /echo src=none body=abc"), std::string::npos) << answer;

  // A body over the limit has its final answer at once.
  RawClient big(listener_->port());
  ASSERT_TRUE(big.send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
  bool closed = false;
  auto refused = big.read("never", std::chrono::seconds(5), &closed);
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
  EXPECT_TRUE(closed);
}

// A source takes the listener's free places, whatever its cap; once the
// listener is full, past its cap a source's new connections close, while a
// connection of another source takes the place of its idle one that waited
// longest.
TEST_P(RestListenerTest, OneSourceTakesFreePlacesAndGivesWayOnceFull) {
  limits_.max_connections = 4;
  limits_.max_connections_per_source = 2;
  limits_.idle_timeout = std::chrono::seconds(30);
  start();
  const std::string request = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
  auto served = [&](RawClient& c) {
    return c.send(request) && c.read("body=", std::chrono::seconds(5)).find("body=") != std::string::npos;
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(source);
    held.push_back(std::make_unique<RawClient>(listener_->port(), source));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(served(*held.back()));
  }
  // Full: 127.0.0.1, past its cap, has its new connection closed.
  RawClient fourth_from_one(listener_->port(), "127.0.0.1");
  EXPECT_FALSE(served(fourth_from_one));
  // Another source's connection takes the place of the idle one of the
  // source holding the most that waited longest; that source, now at its
  // cap, has its new connections closed.
  RawClient from_three(listener_->port(), "127.0.0.3");
  EXPECT_TRUE(served(from_three));
  bool closed = false;
  held.front()->read("never", std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed);
  RawClient again_from_one(listener_->port(), "127.0.0.1");
  EXPECT_FALSE(served(again_from_one));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(served(*held[i])) << i;
}

// Whether this process's resident memory follows what the C library's heaps
// hold. AddressSanitizer's allocator keeps freed blocks aside for a while (its
// quarantine, where uses after free are caught) and has heaps of its own that
// the C library's trim does not reach: there it does not.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryFollowsFrees = false;
#else
constexpr bool kResidentMemoryFollowsFrees = true;
#endif

// This process's resident memory in bytes.
std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_P(RestListenerTest, GivesTheMemoryOfABurstOfLargeBodiesBack) {
  constexpr std::size_t kMiB = 1024 * 1024;
  limits_.body_bytes = 2 * kMiB;
  limits_.trim_after_bytes = kMiB;
  limits_.trim_check = std::chrono::milliseconds(50);
  limits_.max_connections = 128;
  // The burst's bodies (64 MiB from one source) within the bound of what
  // requests hold.
  limits_.max_held_bytes = 256 * kMiB;
  // Bounds on a failure only: an instrumented build on a busy machine takes
  // seconds over the burst, and every answer ends its wait.
  limits_.read_timeout = std::chrono::seconds(60);
  start();
  // No route: the answers, and so what the clients hold, stay small.
  const std::string request =
      "POST /none HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n" + std::string(kMiB, 'x');
  auto post = [&] {
    RawClient c(listener_->port());
    return c.send(request) && c.read("\r\n\r\n", std::chrono::seconds(60)).rfind("HTTP/1.1 404", 0) == 0;
  };
  // One body first: the allocator serves later ones of its size from its
  // heaps, which keep what is freed.
  ASSERT_TRUE(post());
  base::release_free_memory();
  const auto before = resident_bytes();

  std::atomic<std::size_t> peak{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&] {
      if (post()) ++answered;
      peak = std::max(peak.load(), resident_bytes());
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(answered, 64);
  if (!kResidentMemoryFollowsFrees) return;  // the answers are all there is to check
  ASSERT_GT(peak.load(), before + 24 * kMiB) << "the burst took less memory than its bodies";
  // Within a few checks the freed memory is back with the system.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (resident_bytes() > before + 16 * kMiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(resident_bytes(), before + 16 * kMiB)
      << "peak " << peak.load() / kMiB << " MiB, before " << before / kMiB << " MiB";
}

// Each wait has its own deadline: a kept connection left idle closes at the
// idle time; a request begun on it after a while is cut off at the read time,
// well before the idle time would end; a handler slower than the read time
// still has its answer written.
TEST_P(RestListenerTest, EachWaitHasItsDeadline) {
  using std::chrono::milliseconds;
  limits_.read_timeout = milliseconds(300);
  limits_.idle_timeout = milliseconds(6000);  // far from the read time, so that a busy machine cannot blur the two
  start();
  const std::string request = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
  auto since = [](auto begin) { return std::chrono::steady_clock::now() - begin; };
  {
    SCOPED_TRACE("idle after a request");
    RawClient c(listener_->port());
    ASSERT_TRUE(c.send(request));
    ASSERT_NE(c.read("body=", std::chrono::seconds(5)).find("body="), std::string::npos);
    const auto begin = std::chrono::steady_clock::now();
    bool closed = false;
    c.read("never", std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    EXPECT_GE(since(begin), milliseconds(5500));
  }
  {
    SCOPED_TRACE("a request begun on a kept connection");
    RawClient c(listener_->port());
    ASSERT_TRUE(c.send(request));
    ASSERT_NE(c.read("body=", std::chrono::seconds(5)).find("body="), std::string::npos);
    bool closed = false;
    c.read("never", milliseconds(600), &closed);  // past the first request's read time
    ASSERT_FALSE(closed);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n"));
    c.read("never", std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(since(begin), milliseconds(3000));
  }
  {
    SCOPED_TRACE("a handler slower than the read time");
    RawClient c(listener_->port());
    ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The handler answers only once the read time has passed with the connection open.
    bool closed = false;
    c.read("never", milliseconds(600), &closed);
    ASSERT_FALSE(closed);
    slow_gate_->open();
    auto answer = c.read("slow", std::chrono::seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("slow"), std::string::npos) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(Executors, RestListenerTest, ::testing::Values(std::size_t{0}, std::size_t{2}),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("Strands") : std::string("Lanes");
                         });

}  // namespace
}  // namespace kiv_server::http
