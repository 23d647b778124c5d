// What the running program's callers share is shared out by source: the REST
// listener's connections, the places of the requests that wait on the
// database, and the process's open files (REST connections, RPC peers and the
// clients of MongoDB, Redis and NATS). Each test floods one of them from a few
// loopback addresses, as an attacker who knows the published bounds would,
// while an honest caller from another address keeps being answered (the
// program's ports are fixed: ctest entry kiv_server_program_shares runs these
// tests in a network namespace of their own, where every 127.0.0.0/8 address
// is a source of its own).
//
// CI runs each flood for a few seconds with fewer connections;
// KIV_FULL_SIZES=1 runs the sizes the figures of the README's bounds come from
// (a Release build, by hand), and prints them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "running_program.hpp"
#include "support/child_process.hpp"
#include "support/delaying_proxy.hpp"
#include "support/eventually.hpp"
#include "support/nats_server.hpp"
#include "support/process_stats.hpp"
#include "support/redis_server.hpp"
#include "tevrpc/byte_reader.hpp"
#include "tevrpc/message.hpp"

namespace kiv_server {
namespace {

using namespace program_test;
namespace net = boost::asio;
using tcp = net::ip::tcp;
constexpr auto kNothrow = net::as_tuple(net::use_awaitable);

// The running program, in a ctest entry of its own (kiv_server_program_shares):
// its floods take about as long as all the other program tests together.
class RunningProgramShares : public RunningProgram {};

// Loopback address number `n` of the block 127.0.<block>.x (n from 1).
std::string address(int block, int n) { return fmt::format("127.0.{}.{}", block + n / 250, 1 + n % 250); }

net::awaitable<void> pause_for(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(kNothrow);
}

// A connection from `source` to the program's `port`; none when it failed.
net::awaitable<std::optional<tcp::socket>> connect_from(std::string source, unsigned short port) {
  tcp::socket s(co_await net::this_coro::executor);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind({net::ip::make_address(source), 0}, ec);
  if (!ec) std::tie(ec) = co_await s.async_connect({net::ip::make_address("127.0.0.1"), port}, kNothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(s);
}

// Reads one HTTP answer (its head and a body of Content-Length bytes) from
// `s`: its status, 0 when the connection ended first.
net::awaitable<int> read_answer(tcp::socket& s, std::string& buffer) {
  auto [ec, head] = co_await net::async_read_until(s, net::dynamic_buffer(buffer), "\r\n\r\n", kNothrow);
  if (ec) co_return 0;
  const auto at = buffer.find("Content-Length: ");
  const std::size_t length = at == std::string::npos || at > head ? 0 : std::stoul(buffer.substr(at + 16));
  if (buffer.size() < head + length) {
    auto [bec, n] = co_await net::async_read(s, net::dynamic_buffer(buffer),
                                             net::transfer_exactly(head + length - buffer.size()), kNothrow);
    if (bec) co_return 0;
  }
  const int status = status_of(buffer.substr(0, head));
  buffer.erase(0, head + length);
  co_return status;
}

// Connections of an attacker, run on a thread of their own until the object
// goes (its io_context then ends them all).
class Flood {
 public:
  Flood() = default;
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  template <class Task>
  void spawn(Task task) {
    net::co_spawn(ioc_, std::move(task), net::detached);
  }
  void run() {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void stop() {
    stopping = true;
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> stopping{false};
  std::atomic<long> opened{0};      // connections made
  std::atomic<long> closed{0};      // connections the server closed
  std::atomic<long> answers{0};     // answers received
  std::atomic<long> admitted{0};    // RPC peers admitted
  std::atomic<long> unanswered{0};  // RPC peers neither admitted nor closed in time
  std::atomic<long> shed{0};        // RPC peers closed after their admission

 private:
  net::io_context ioc_{1};
  std::thread thread_;
};

// A connection from `source` to the REST port, counted as opened; none, after
// a pause of `pause`, when it cannot be made.
net::awaitable<std::optional<tcp::socket>> open_counted(Flood& f, const std::string& source,
                                                        std::chrono::milliseconds pause) {
  auto connected = co_await connect_from(source, kRestPort);
  if (!connected) {
    co_await pause_for(pause);
    co_return std::nullopt;
  }
  ++f.opened;
  co_return connected;
}

// One connection slot of the held-requests attack: it keeps a request of its
// own open on the REST listener, a head begun ("...X-Slow: ") and never
// finished, or with `every`, finished at that pace with the next begun at
// once. Whenever the server closes it, it opens it again (after `reopen`).
net::awaitable<void> hold_request(Flood& f, std::string source, std::optional<std::chrono::milliseconds> every,
                                  std::chrono::milliseconds reopen) {
  const std::string begun = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  while (!f.stopping) {
    auto connected = co_await open_counted(f, source, reopen);
    if (!connected) continue;
    tcp::socket s = std::move(*connected);
    std::string buffer;
    auto [ec, n] = co_await net::async_write(s, net::buffer(begun), kNothrow);
    while (!ec && every) {
      co_await pause_for(*every);
      std::tie(ec, n) = co_await net::async_write(s, net::buffer(std::string("1\r\n\r\n") + begun), kNothrow);
      if (!ec && co_await read_answer(s, buffer) == 0) break;
      ++f.answers;
    }
    if (!every) {
      char byte = 0;
      std::tie(ec, n) = co_await s.async_read_some(net::buffer(&byte, 1), kNothrow);
    }
    ++f.closed;
    co_await pause_for(reopen);
  }
}

// One keep-alive connection that sends `request(n)` (n: the requests it
// sent so far) again as soon as it has its answer, opened again when the
// server closes it.
net::awaitable<void> loop_made(Flood& f, std::string source, std::function<std::string(long)> request) {
  long sent = 0;
  while (!f.stopping) {
    auto connected = co_await open_counted(f, source, std::chrono::milliseconds(10));
    if (!connected) continue;
    std::string buffer;
    while (!f.stopping) {
      const std::string bytes = request(sent++);
      auto [ec, n] = co_await net::async_write(*connected, net::buffer(bytes), kNothrow);
      if (ec || co_await read_answer(*connected, buffer) == 0) break;
      ++f.answers;
    }
    ++f.closed;
  }
}

// The same for a GET of `target`.
net::awaitable<void> loop_requests(Flood& f, std::string source, std::string target) {
  return loop_made(f, std::move(source),
                   [request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"](long) { return request; });
}

// A frame of the WebSocket client side: one binary message, masked.
std::string client_frame(const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x82);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

net::awaitable<void> idle_peer(Flood& f, std::string source, int after);

// How far one RPC peer of the flood has come: counted once (admitted,
// closed, or left without an answer). The next peer of its source, if any,
// starts once it is counted or has waited 1 s.
struct PeerOutcome {
  PeerOutcome(Flood& flood, std::string from, int more) : f(flood), source(std::move(from)), after(more) {}
  void count(std::atomic<long>& what) {
    if (counted.exchange(true)) return;
    ++what;
    next();
  }
  void next() {
    if (!started_next.exchange(true) && after > 0) f.spawn(idle_peer(f, source, after - 1));
  }
  Flood& f;
  const std::string source;
  const int after;  // peers of this source still to come
  std::atomic<bool> counted{false};
  std::atomic<bool> started_next{false};
};

// Starts the next peer after 1 s, and counts this one as left without an
// answer once the router's admission has had its time (its handshakes and
// the first message: 15 s), unless it was counted otherwise before.
net::awaitable<void> count_unanswered(std::shared_ptr<PeerOutcome> outcome) {
  co_await pause_for(std::chrono::seconds(1));
  outcome->next();
  co_await pause_for(std::chrono::seconds(15));
  outcome->count(outcome->f.unanswered);
}

// An RPC peer from `source`: a WebSocket connection to the program's router
// that sends its Handshake and, once admitted, stays connected without a
// word more, until the router closes it. The next peer of its source (`after`
// more) starts once this one has been admitted or turned away, as an
// attacker that keeps within the listener's bound on handshakes in progress
// from one source would.
net::awaitable<void> idle_peer(Flood& f, std::string source, int after) {
  auto outcome = std::make_shared<PeerOutcome>(f, source, after);
  auto count = [outcome](std::atomic<long>& what) { outcome->count(what); };
  net::co_spawn(co_await net::this_coro::executor, count_unanswered(outcome), net::detached);
  auto connected = co_await connect_from(source, kRouterPort);
  if (!connected) {
    count(f.closed);
    co_return;
  }
  ++f.opened;
  tcp::socket s = std::move(*connected);
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string buffer;
  bool admitted = false;
  auto [ec, n] = co_await net::async_write(s, net::buffer(upgrade), kNothrow);
  if (!ec) std::tie(ec, n) = co_await net::async_read_until(s, net::dynamic_buffer(buffer), "\r\n\r\n", kNothrow);
  if (!ec && buffer.rfind("HTTP/1.1 101", 0) == 0) {
    buffer.erase(0, n);
    tevrpc::TevRpcMessage hello(
        tevrpc::TevRpcMessage::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 0x0001, 0, 0, 0}});
    hello.set_header_lengths();
    std::string bytes;
    (void)hello.write_to(bytes);
    std::tie(ec, n) = co_await net::async_write(s, net::buffer(client_frame(bytes)), kNothrow);
    // The answer: a frame of its own (2 bytes of frame head, short payload).
    if (!ec && buffer.size() < 2 + tevrpc::TevRpcHdr::kLen) {
      std::tie(ec, n) =
          co_await net::async_read(s, net::dynamic_buffer(buffer),
                                   net::transfer_at_least(2 + tevrpc::TevRpcHdr::kLen - buffer.size()), kNothrow);
    }
    if (!ec) {
      tevrpc::ByteReader in(std::string_view(buffer).substr(2));
      auto hdr = tevrpc::TevRpcHdr::read_from(in);
      if (hdr && hdr->msg_type == 1 && hdr->is_response() && (hdr->flags & 0x8000) == 0 && hdr->dst_id != 0) {
        count(f.admitted);
        admitted = true;
      }
    }
  }
  char scratch[256];
  while (!ec) std::tie(ec, n) = co_await s.async_read_some(net::buffer(scratch), kNothrow);
  if (admitted) ++f.shed;
  count(f.closed);
}

// How the honest caller fared: tries made, answered 200 within the limit.
struct Tries {
  int made = 0;
  int answered = 0;
  std::string last_failure;
  void add(const TimedAnswer& a, std::chrono::milliseconds limit) {
    ++made;
    if (a.text.rfind("HTTP/1.1 200", 0) == 0 && a.took <= limit) {
      ++answered;
    } else if (!a.ended || a.took > limit) {
      // Where the time went: the connection's acceptance, or the answer.
      last_failure =
          a.connected_after
              ? fmt::format("no answer within the limit (connected after {} ms, {} bytes of answer)",
                            std::chrono::duration_cast<std::chrono::milliseconds>(*a.connected_after).count(),
                            a.text.size())
              : "no answer within the limit (not connected)";
    } else {
      last_failure = a.text.empty() ? "closed without an answer" : a.text.substr(0, a.text.find('\r'));
    }
  }
  std::string summary() const { return fmt::format("{} of {} answered 200 in time", answered, made); }
};

// A new connection from `source` every `every` for `how_long`, each asking
// `request` and given `limit` to answer.
Tries honest_tries(const std::string& request, const std::string& source, std::chrono::milliseconds every,
                   std::chrono::milliseconds how_long, std::chrono::milliseconds limit) {
  Tries tries;
  const auto start = std::chrono::steady_clock::now();
  for (auto next = start; next < start + how_long; next += every) {
    std::this_thread::sleep_until(next);
    tries.add(timed_exchange(request, limit, source), limit);
  }
  return tries;
}

// An honest caller of its own address, trying one request again and again.
struct Honest {
  std::string name;
  std::string request;
  std::string source;
};

// The fewest tries an honest caller makes, whatever their time: its share of
// tries answered means something only over as many.
constexpr int kLeastTries = 20;

// Each honest caller on a thread of its own for `how_long`, and at least
// kLeastTries times: a new connection every 100 ms, or once the last one's
// answer came when it took longer, each given `limit`. How each fared, in order.
std::vector<Tries> honest_beside(const std::vector<Honest>& callers, std::chrono::milliseconds how_long,
                                 std::chrono::milliseconds limit) {
  std::vector<std::future<Tries>> running;
  const auto end = std::chrono::steady_clock::now() + how_long;
  for (const auto& c : callers) {
    running.push_back(std::async(std::launch::async, [&c, end, limit] {
      Tries tries;
      while (std::chrono::steady_clock::now() < end || tries.made < kLeastTries) {
        const auto next = std::chrono::steady_clock::now() + 100ms;
        tries.add(timed_exchange(c.request, limit, c.source), limit);
        std::this_thread::sleep_until(next);
      }
      return tries;
    }));
  }
  std::vector<Tries> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

// Prints how each honest caller fared and checks that each had at least 95%
// of its tries answered 200 in time.
void expect_served(std::string_view attack, const std::vector<Honest>& callers, const std::vector<Tries>& tries) {
  for (std::size_t i = 0; i < callers.size(); ++i) {
    std::cout << attack << ": " << callers[i].name << " " << tries[i].summary() << "\n";
    EXPECT_GE(tries[i].answered * 100, tries[i].made * 95)
        << callers[i].name << ": " << tries[i].summary() << "; last failure: " << tries[i].last_failure;
  }
}

// A request of `method` for `target` with `headers` and `body`, kept alive.
std::string request_of(const std::string& method, const std::string& target, const std::string& headers,
                       const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same on a connection of its own, which the server then closes.
std::string closing_request_of(const std::string& method, const std::string& target, const std::string& headers,
                               const std::string& body = "") {
  return request_of(method, target, headers + "Connection: close\r\n", body);
}

// Stops the program and checks that it ended in order; its output goes to `log`.
void stop_in_order(support::ChildProcess& server, std::string& log) {
  ::kill(server.pid(), SIGTERM);
  auto stopped = server.wait(30s);
  log += server.read_all(5s);
  ASSERT_TRUE(stopped) << log;
  EXPECT_EQ(*stopped, 0) << log;
}

// The REST listener full of requests that never end, from a few sources
// that each hold as many connections as one source may (256), more in all
// than the places the program's listeners have (the RPC listener holds
// none): heads begun and never finished, and requests finished only every
// 2 s (10 s in full), each next one begun at once. Both are opened again as
// soon as the server closes them. A newcomer from another source takes the
// place of one of them: an honest client that connects every 0.1 s gets GET
// /health answered within 1 s in 95% of its tries.
TEST_F(RunningProgramShares, HeldRequestsGiveWayToAClientOfAnotherSource) {
  const bool full = full_sizes();
  // At the open-file limit of 1,024 (CI) 4 sources; in full, at 4,096, 16.
  support::raise_descriptor_limit();
  constexpr int kPerSource = 256;
  const auto honest_for = full ? 35s : 3s;
  const std::size_t limit = full ? 4096 : 1024;
  struct Case {
    std::string_view name;
    std::optional<std::chrono::milliseconds> every;  // none: never finished
  };
  const Case kCases[] = {{"half-sent heads", std::nullopt}, {"requests finished every so often", full ? 10s : 2s}};
  if (support::descriptor_limit() < limit + kPerSource + 1024) {
    GTEST_SKIP() << "the descriptor limit " << support::descriptor_limit() << " is too low for the flood";
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_files_ = std::pair<std::size_t, std::size_t>{limit, limit};
    log_.clear();
    ASSERT_TRUE(start_on_own_services()) << log_;
    program_->collect_output(1 << 20);
    const int sources = static_cast<int>(connection_places()) / kPerSource + 1;

    Flood flood;
    for (int s = 0; s < sources; ++s) {
      for (int i = 0; i < kPerSource; ++i) flood.spawn(hold_request(flood, address(2, s), c.every, 10ms));
    }
    flood.run();
    // Full: every attacker connection made, and some closed at once for want of room.
    ASSERT_TRUE(support::eventually(
        [&] { return flood.opened.load() >= sources * kPerSource && flood.closed.load() > 0; }, 60s))
        << flood.opened.load() << " connections made, " << flood.closed.load() << " closed";

    const auto tries = honest_tries(get_request("/health"), "127.0.1.1", 100ms, honest_for, 1s);
    std::cout << c.name << ", " << sources << " sources x " << kPerSource << ", open-file limit " << limit
              << ": the honest client's GET /health " << tries.summary() << " (the attackers' connections made "
              << flood.opened.load() << ", closed by the server " << flood.closed.load() << ")\n";
    flood.stop();
    EXPECT_GE(tries.answered * 100, tries.made * 95) << tries.summary() << "; last failure: " << tries.last_failure;
    stop_in_order(*program_, log_);
  }
}

// One source's keep-alive connections ask for GET /health (public, and
// database work) as fast as they are answered: the places of the requests
// that wait on the database are shared by source, so an administrator's
// GET /role/ and another address's GET /health are still answered.
TEST_F(RunningProgramShares, OneSourceDoesNotTakeEveryDatabasePlace) {
  const bool full = full_sizes();
  const int connections = full ? 256 : 128;
  const auto flood_for = full ? 20s : 4s;
  support::raise_descriptor_limit();
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);

  Flood flood;
  for (int i = 0; i < connections; ++i) flood.spawn(loop_requests(flood, "127.0.2.1", "/health"));
  flood.run();
  ASSERT_TRUE(support::eventually([&] { return flood.answers.load() >= connections; }, 30s));

  auto role = std::async(std::launch::async, [&] {
    return honest_tries(get_request("/role/", bearer(kApiKey)), "127.0.1.1", 100ms, flood_for, 2s);
  });
  const auto health = honest_tries(get_request("/health"), "127.0.1.2", 100ms, flood_for, 2s);
  const auto admin = role.get();
  std::cout << connections << " connections of one source asking for GET /health: the administrator's GET /role/ "
            << admin.summary() << ", another address's GET /health " << health.summary() << " (the flood had "
            << flood.answers.load() << " answers)\n";
  flood.stop();
  EXPECT_GE(admin.answered * 100, admin.made * 95) << admin.summary() << "; last failure: " << admin.last_failure;
  EXPECT_GE(health.answered * 100, health.made * 95) << health.summary() << "; last failure: " << health.last_failure;
  stop_in_order(*program_, log_);
}

// The running program, in a ctest entry of its own
// (kiv_server_program_rest_turns): the floods of the requests' places.
class RunningProgramRestTurns : public RunningProgram {
 protected:
  // The flood's keep-alive connections, more than the requests' places (64).
  static constexpr int kConnections = 96;
  // How long the honest callers try beside a flood.
  static std::chrono::seconds flood_for() { return full_sizes() ? 20s : 4s; }

  // The program on the stand-in database behind `database_url`, with an
  // identity service of its own that publishes test key 1 as "k1".
  void start_with_keys(const std::string& database_url, std::vector<std::string> env = {}) {
    morsk_.emplace(std::nullopt, std::vector<std::string>{"morsk_stub"});
    publish_keys(*morsk_, support::jwk_of(support::rsa_key(1).key.get()).json("k1"));
    auto& server = start_program(database_url, *morsk_, std::move(env));
    ASSERT_TRUE(read_until(server, "Http server succesfully started", log_, 60s)) << log_;
    server.collect_output(1 << 20);
  }
  // Runs `start` in a working directory of its own whose web root
  // ("host/www") holds `files` (name, size in bytes): the program serves them.
  template <class Start>
  void in_web_root(const std::vector<std::pair<std::string, std::size_t>>& files, Start start) {
    const auto root = dir_ / "site";
    std::filesystem::create_directories(root / "host" / "www");
    for (const auto& [name, size] : files) std::ofstream(root / "host" / "www" / name) << std::string(size, 'w');
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(root);  // the program's working directory is the test's
    start();
    std::filesystem::current_path(here);
  }
  // A user made through the API, an administrator with `admin`; its id.
  std::string made_user(const std::string& name, bool admin = false) {
    auto created = rest_send("POST", "/user/", bearer(kApiKey), R"({"username":")" + name + R"("})");
    EXPECT_EQ(status_of(created), 200) << created;
    const std::string id = rest_body(created);
    if (admin) {
      auto role = rest_send("PUT", "/user/" + id + "/role", bearer(kApiKey), R"({"role_name":"admin"})");
      EXPECT_EQ(status_of(role), 200) << role;
    }
    return id;
  }
};

// A REST client from `source` that asks for GET /metrics (answered at once,
// with no request place) and keeps its connection open until the test ends:
// counted in `f.answers` once answered 200, in `refused` when it was not,
// and in `f.closed` when the server closes it after its answer.
net::awaitable<void> kept_client(Flood& f, std::string source, std::atomic<long>& refused) {
  auto connected = co_await connect_from(source, kRestPort);
  if (!connected) {
    ++refused;
    co_return;
  }
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string buffer;
  auto [ec, n] = co_await net::async_write(*connected, net::buffer(request), kNothrow);
  if (ec || co_await read_answer(*connected, buffer) != 200) {
    ++refused;
    co_return;
  }
  ++f.answers;
  char byte = 0;
  std::tie(ec, n) = co_await connected->async_read_some(net::buffer(&byte, 1), kNothrow);
  if (!f.stopping) ++f.closed;
}

// The clients behind a NAT share one address: while the REST listener has
// free places they take them. 1,000 clients of one address (400 in CI) each
// keep a connection open after GET /metrics (answered at once, with no
// request place): every one is answered 200 and
// none is closed, past the 256 connections a source may hold once the
// places are full (the program's open-file limit 16,384 gives its
// listeners some 16,000 places, which the REST listener takes while the RPC
// listener holds none).
TEST_F(RunningProgramShares, ANatsClientsAreServedWhileThereIsRoom) {
  const int clients = full_sizes() ? 1000 : 400;
  support::raise_descriptor_limit();
  if (support::descriptor_limit() < std::size_t(clients + 1024)) {
    GTEST_SKIP() << "the descriptor limit " << support::descriptor_limit() << " is too low for the clients";
  }
  open_files_ = std::pair<std::size_t, std::size_t>{16384, 16384};
  ASSERT_TRUE(start_on_own_services()) << log_;
  program_->collect_output(1 << 20);
  Flood nat;
  std::atomic<long> refused{0};
  for (int i = 0; i < clients; ++i) nat.spawn(kept_client(nat, "127.0.3.1", refused));
  nat.run();
  // Every client answered or refused (an order of events, however slow).
  EXPECT_TRUE(support::eventually([&] { return nat.answers.load() + refused.load() >= clients; }, 120s));
  std::cout << clients << " clients of one address: " << nat.answers.load() << " answered 200, " << refused.load()
            << " refused, " << nat.closed.load() << " closed\n";
  EXPECT_EQ(nat.answers.load(), clients);
  EXPECT_EQ(nat.closed.load(), 0);
  nat.stop();
  stop_in_order(*program_, log_);
}

// The places of the requests that wait on the database or outside services
// are shared by source, and a source's requests run (turn firm) only within
// its share: one address floods with requests of every kind of work that
// once took a place firm from its first moment (its keep-alive connections
// send the next as soon as they have the last one's answer), and callers of
// other addresses (an API key, the health route, an administrator's token,
// an administrator deleting a user) still have 95% of their tries answered
// 200. The floods: a user's valid token on GET /machine/; made-up Signatures
// with the database 150 ms away; user creations that the identity service
// answers after 3 s.
TEST_F(RunningProgramRestTurns, OneSourcesRequestsRunOnlyWithinItsShare) {
  support::raise_descriptor_limit();
  database_.emplace();
  support::DelayingProxy slow_db(database_->port());
  start_with_keys("mongodb://" + slow_db.host() + "/");
  if (HasFatalFailure()) return;
  const std::string flo = made_user("flo");
  const std::string ada = made_user("ada", true);
  const std::string victim = made_user("victim");
  const std::string flo_token = bearer(identity_token(flo, 1, "k1"));
  const std::string ada_token = bearer(identity_token(ada, 1, "k1"));
  const std::vector<Honest> honest = {
      {"the API key's GET /role/", closing_request_of("GET", "/role/", bearer(kApiKey)), "127.0.1.1"},
      {"GET /health", closing_request_of("GET", "/health", ""), "127.0.1.2"},
      {"an administrator's token on GET /role/", closing_request_of("GET", "/role/", ada_token), "127.0.1.3"},
      {"an administrator's DELETE of a user", closing_request_of("DELETE", "/user/" + victim, ada_token), "127.0.1.4"},
  };
  struct Case {
    std::string_view name;
    std::function<std::string(long)> flood;
    std::chrono::milliseconds database_delay{0};
    std::chrono::milliseconds creation_delay{0};
  };
  const Case kCases[] = {
      {"a user's valid token on GET /machine/", [&](long) { return request_of("GET", "/machine/", flo_token); }},
      {"made-up Signatures, the database 150 ms away",
       [](long n) {
         return request_of("GET", "/machine/",
                           "Date: x\r\nAuthorization: Signature keyId=m" + std::to_string(n) + ",signature=c2ln\r\n");
       },
       150ms},
      {"user creations the identity service answers after 3 s",
       [](long n) {
         return request_of("POST", "/user/", bearer(kApiKey), R"({"username":"flood-)" + std::to_string(n) + R"("})");
       },
       0ms, 3s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    slow_db.set_delay(c.database_delay);
    morsk_->program("POST", "/user", {.body = R"({"user_id":"x"})", .delay = c.creation_delay});
    Flood flood;
    // Each connection's n-th request is the flood's request n x 1,000 + its number.
    for (int i = 0; i < kConnections; ++i) {
      flood.spawn(loop_made(flood, "127.0.2.1", [f = c.flood, i](long n) { return f(n * 1000 + i); }));
    }
    flood.run();
    // The flood holds its places: its first answers came (creations: the
    // identity service has its first requests).
    ASSERT_TRUE(support::eventually(
        [&] {
          return c.creation_delay > 0ms ? morsk_->count("POST", "/user") >= 16 : flood.answers.load() >= kConnections;
        },
        60s));
    const auto tries = honest_beside(honest, flood_for(), 5s);
    std::cout << c.name << ": " << kConnections << " connections, " << flood.answers.load() << " answers\n";
    flood.stop();
    expect_served(c.name, honest, tries);
  }
  slow_db.set_delay(0ms);
  stop_in_order(*program_, log_);
}

// A key discovery that the identity service holds up holds no place that
// others need: one address floods with made-up access tokens naming key ids
// nobody published (a discovery of the key set each is due every second),
// while the identity service answers the discovery late (25 s; 6 s in CI) or
// not at all, and callers of other addresses (an API key, tokens whose key
// is cached, the health route) still have 95% of their tries answered 200.
TEST_F(RunningProgramRestTurns, AKeyDiscoveryHoldsNoPlaceOthersNeed) {
  support::raise_descriptor_limit();
  database_.emplace();
  start_with_keys(database_->url(), {"MORSK_KEY_REDISCOVERY_SECONDS=1"});
  if (HasFatalFailure()) return;
  const std::string flo = made_user("flo");
  const std::string ada = made_user("ada", true);
  const std::string flo_token = bearer(identity_token(flo, 1, "k1"));
  const std::string ada_token = bearer(identity_token(ada, 1, "k1"));
  ASSERT_EQ(status_of(rest_send("GET", "/role/", ada_token)), 200);  // k1 cached
  std::vector<std::string> made_up;
  for (int i = 0; i < 32; ++i) made_up.push_back(bearer(identity_token(ada, 2, "kx" + std::to_string(i))));
  const std::vector<Honest> honest = {
      {"the API key's GET /role/", closing_request_of("GET", "/role/", bearer(kApiKey)), "127.0.1.1"},
      {"an administrator's cached token on GET /role/", closing_request_of("GET", "/role/", ada_token), "127.0.1.2"},
      {"a user's cached token on GET /machine/", closing_request_of("GET", "/machine/", flo_token), "127.0.1.3"},
      {"GET /health", closing_request_of("GET", "/health", ""), "127.0.1.4"},
  };
  const std::string discovery = "/openid/.well-known/openid-configuration";
  const std::string document = R"({"issuer":"morsk","jwks_uri":")" + morsk_->url("/openid/jwks") + R"("})";
  struct Case {
    std::string_view name;
    support::StubAnswer answer;
  };
  const Case kCases[] = {
      {"the key set late", {.body = document, .delay = full_sizes() ? 25s : 6s}},
      {"the identity service hangs", {.body = document, .held = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int asked = morsk_->count("GET", discovery);
    morsk_->program("GET", discovery, c.answer);
    Flood flood;
    for (int i = 0; i < kConnections; ++i) {
      flood.spawn(loop_made(flood, "127.0.2.1", [&made_up, i](long n) {
        return request_of("GET", "/role/", made_up[static_cast<std::size_t>(i + n) % made_up.size()]);
      }));
    }
    flood.run();
    // A discovery is under way (the identity service has its request).
    ASSERT_TRUE(support::eventually([&] { return morsk_->count("GET", discovery) > asked; }, 30s));
    const auto tries = honest_beside(honest, flood_for(), 5s);
    std::cout << c.name << ": " << kConnections << " connections, " << flood.answers.load() << " answers\n";
    flood.stop();
    expect_served(c.name, honest, tries);
    morsk_->program("GET", discovery, {.body = document});
    morsk_->release();
  }
  stop_in_order(*program_, log_);
}

// The places of the requests for web files are shared by source and served
// in turns: one address loops a 1 MiB file on its keep-alive connections,
// and another's GET of a small file has 95% of its tries answered 200.
TEST_F(RunningProgramRestTurns, WebFilePlacesAreSharedBySource) {
  support::raise_descriptor_limit();
  in_web_root({{"big.js", 1 << 20}, {"small.css", 100}}, [&] { ASSERT_TRUE(start_on_own_services()) << log_; });
  if (HasFatalFailure()) return;
  program_->collect_output(1 << 20);
  const std::vector<Honest> honest = {
      {"GET /web/small.css", closing_request_of("GET", "/web/small.css", ""), "127.0.1.1"}};
  Flood flood;
  for (int i = 0; i < kConnections; ++i) flood.spawn(loop_requests(flood, "127.0.2.1", "/web/big.js"));
  flood.run();
  ASSERT_TRUE(support::eventually([&] { return flood.answers.load() >= kConnections; }, 60s));
  const auto tries = honest_beside(honest, flood_for(), 5s);
  std::cout << kConnections << " connections looping a 1 MiB file: " << flood.answers.load() << " answers\n";
  flood.stop();
  expect_served("one address looping a 1 MiB file", honest, tries);
  stop_in_order(*program_, log_);
}

// A reader that reads slowly: it asks `request` on a connection from
// `source` whose receive buffer is small, then takes 1 KiB of the answer
// every 0.5 s (counted as answered at its first); opened again when the
// server closes it.
net::awaitable<void> slow_reader(Flood& f, std::string source, std::string request) {
  while (!f.stopping) {
    auto connected = co_await open_counted(f, source, std::chrono::milliseconds(100));
    if (!connected) continue;
    tcp::socket s = std::move(*connected);
    boost::system::error_code ignored;
    s.set_option(net::socket_base::receive_buffer_size(4096), ignored);
    auto [ec, n] = co_await net::async_write(s, net::buffer(request), kNothrow);
    char chunk[1024];
    for (bool first = true; !ec && !f.stopping; first = false) {
      std::tie(ec, n) = co_await s.async_read_some(net::buffer(chunk), kNothrow);
      if (ec) break;
      if (first) ++f.answers;
      co_await pause_for(std::chrono::milliseconds(500));
    }
    ++f.closed;
  }
}

// A request whose body is sent but for its last byte (`bytes`: the head and
// all but the last byte of the body it announces), on a connection from
// `source` (counted as answered once written); sent again when the server
// closes the connection.
net::awaitable<void> nearly_sent(Flood& f, std::string source, std::shared_ptr<const std::string> bytes) {
  while (!f.stopping) {
    auto connected = co_await open_counted(f, source, std::chrono::milliseconds(100));
    if (!connected) continue;
    auto [ec, n] = co_await net::async_write(*connected, net::buffer(*bytes), kNothrow);
    char byte = 0;
    if (!ec) {
      ++f.answers;
      std::tie(ec, n) = co_await connected->async_read_some(net::buffer(&byte, 1), kNothrow);
    }
    ++f.closed;
  }
}

// The running program, in a ctest entry of its own
// (kiv_server_program_rest_bytes): the memory that requests and answers hold.
class RunningProgramRestBytes : public RunningProgramRestTurns {};

// The bytes that answers and request bodies hold are bounded, in all and by
// source, and a file is served without a copy per reader: one address's slow
// readers of a large GET /user/ (4 MiB), of a 4 MiB web file, and three
// addresses' request bodies sent but for their last byte (1 MiB each) leave
// the program's resident memory within 300 MB of where it was, and another
// address's GET /health has 95% of its tries answered 200. In CI the floods
// are brief (and the program's sanitizer lets freed memory go at once).
TEST_F(RunningProgramRestBytes, AnswersAndBodiesHoldBoundedMemory) {
  const bool full = full_sizes();
  support::raise_descriptor_limit();
  const std::vector<Honest> honest = {{"GET /health", closing_request_of("GET", "/health", ""), "127.0.1.1"}};
  struct Case {
    std::string_view name;
    int connections;  // once each has had its first answer bytes, or sent its request
    std::function<void(Flood&, int connections)> flood;
  };
  const auto body = std::make_shared<const std::string>("POST /role/ HTTP/1.1\r\nHost: x\r\n" + bearer(kApiKey) +
                                                        "Content-Length: " + std::to_string(1 << 20) + "\r\n\r\n" +
                                                        std::string((1 << 20) - 1, 'b'));
  const Case kCases[] = {
      {"slow readers of GET /user/", 128,
       [&](Flood& f, int n) {
         for (int i = 0; i < n; ++i) f.spawn(slow_reader(f, "127.0.2.1", request_of("GET", "/user/", bearer(kApiKey))));
       }},
      {"slow readers of a 4 MiB web file", full ? 256 : 128,
       [&](Flood& f, int n) {
         for (int i = 0; i < n; ++i) f.spawn(slow_reader(f, "127.0.2.1", request_of("GET", "/web/big.js", "")));
       }},
      {"bodies sent but for their last byte, from three addresses", 3 * (full ? 256 : 128),
       [&](Flood& f, int n) {
         for (int i = 0; i < n; ++i) f.spawn(nearly_sent(f, address(3, i % 3), body));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A program of its own, where what an earlier flood left to its allocator is not reused.
    in_web_root({{"big.js", 4 << 20}},
                [&] { ASSERT_TRUE(start_on_own_services(support::measured_memory_env())) << log_; });
    if (HasFatalFailure()) return;
    program_->collect_output(1 << 20);
    const int pid = program_->pid();
    // Users whose names make GET /user/ answer about 4 MiB.
    for (int i = 0; i < 40; ++i) {
      const auto made =
          rest_send("POST", "/user/", bearer(kApiKey),
                    R"({"username":"big)" + std::to_string(i) + R"(","name":")" + std::string(100'000, 'n') + R"("})");
      ASSERT_EQ(status_of(made), 200) << made.substr(0, 200);
    }
    const long before = resident_mib(pid).first;
    long peak = before;
    std::atomic<bool> watching{true};
    std::thread watch([&] {
      while (watching) {
        peak = std::max(peak, resident_mib(pid).first);
        std::this_thread::sleep_for(100ms);
      }
    });
    Flood flood;
    c.flood(flood, c.connections);
    flood.run();
    // The flood in place: every connection has its answer coming, or its body sent.
    EXPECT_TRUE(support::eventually([&] { return flood.answers.load() >= c.connections; }, 120s))
        << flood.answers.load() << " of " << c.connections;
    const auto tries = honest_beside(honest, flood_for(), 5s);
    watching = false;
    watch.join();
    std::cout << c.name << ": resident " << before << " MiB before, at most " << peak << " MiB during ("
              << flood.opened.load() << " connections made, " << flood.closed.load() << " closed)\n";
    flood.stop();
    expect_served(c.name, honest, tries);
    EXPECT_LE(peak - before, 300 * 1000 * 1000 / (1 << 20)) << c.name;
    stop_in_order(*program_, log_);
    if (HasFailure())
      std::cout << "the program's output to its stop:\n"
                << log_.substr(log_.size() - std::min<std::size_t>(log_.size(), 64 * 1024)) << "\n";
    program_.reset();
  }
}

// A stop while large lists are written and more wait on a database that
// hangs ends within 10 s of the signal with status 0. One address's 128 slow
// readers of GET /user/ (about 4 MiB each) are being written their answers
// and another's 8 keep-alive connections ask for it again and again, when the
// database freezes with their requests under way. The clients check the
// server before each use (heartbeatFrequencyMS at its least, as any client
// does once its last check is 60 s old): the stop's deadline ends those
// checks, and the connections the driver then makes again.
TEST_F(RunningProgramRestBytes, AStopEndsWithinTenSecondsWhileLargeListsWaitOnAHungDatabase) {
  support::raise_descriptor_limit();
  database_.emplace();
  morsk_.emplace(std::nullopt, std::vector<std::string>{"morsk_stub"});
  ASSERT_TRUE(read_until(start_program(database_->url("heartbeatFrequencyMS=500"), *morsk_),
                         "Http server succesfully started", log_, 60s))
      << log_;
  program_->collect_output(1 << 20);
  for (int i = 0; i < 40; ++i) {
    const auto made =
        rest_send("POST", "/user/", bearer(kApiKey),
                  R"({"username":"big)" + std::to_string(i) + R"(","name":")" + std::string(100'000, 'n') + R"("})");
    ASSERT_EQ(status_of(made), 200) << made.substr(0, 200);
  }
  const std::string list = request_of("GET", "/user/", bearer(kApiKey));
  Flood flood;
  for (int i = 0; i < 128; ++i) flood.spawn(slow_reader(flood, "127.0.2.1", list));
  flood.run();
  ASSERT_TRUE(support::eventually([&] { return flood.answers.load() >= 128; }, 120s)) << flood.answers.load();
  Flood again;
  for (int i = 0; i < 8; ++i) again.spawn(loop_made(again, "127.0.2.2", [&list](long) { return list; }));
  again.run();
  ASSERT_TRUE(support::eventually([&] { return again.answers.load() >= 8; }, 120s)) << again.answers.load();
  database_->pause();
  // The next requests reach the frozen database.
  std::this_thread::sleep_for(2s);

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(program_->pid(), SIGTERM);
  const auto status = program_->wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  log_ += program_->read_all(5s);
  database_->resume();
  ASSERT_TRUE(status) << log_;
  EXPECT_EQ(*status, 0) << log_;
  EXPECT_LT(took, 10s) << log_;
}

// The running program, in the ctest entry kiv_server_program_rest_bytes: the
// log lines that refused credentials write.
class RunningProgramRestLog : public RunningProgramRestTurns {};

// Refusals of the same kind are logged at a bounded rate with their count:
// one address sends made-up access tokens (of a cached key, and naming key
// ids nobody published) and made-up Signatures (of unknown key ids, and
// unreadable) on 16 keep-alive connections, each next one as soon as the last
// one is answered, for 30 s (6 s in CI, or until it has had 2,000 answers),
// and the program's log grows by at most 1 MB in 30 s (the bound scaled to
// the flood's time), the lines left out counted.
TEST_F(RunningProgramRestLog, RefusedCredentialsWriteTheLogAtABoundedRate) {
  const auto flood_time = full_sizes() ? 30s : 6s;
  database_.emplace();
  start_with_keys(database_->url());
  if (HasFatalFailure()) return;
  const std::string flo = made_user("flo");
  const std::vector<std::string> made_up = {
      bearer(identity_token(flo, 2, "k1")),  // signed by another key than the cached one
      bearer(identity_token(flo, 2, "kx")),  // a key id nobody published
      "Date: x\r\nAuthorization: Signature keyId=m,signature=c2ln\r\n",
      "Authorization: Signature keyId\r\n",
  };
  const std::uint64_t before = program_->collected_bytes();
  Flood flood;
  for (int i = 0; i < 16; ++i) {
    flood.spawn(loop_made(flood, "127.0.2.1", [&made_up, i](long n) {
      return request_of("GET", "/machine/", made_up[static_cast<std::size_t>(i + n) % made_up.size()]);
    }));
  }
  const auto began = std::chrono::steady_clock::now();
  flood.run();
  // The flood's time, and as long again as a slow machine needs for 2,000
  // refusals (each one logged would write well past the bound).
  std::this_thread::sleep_for(flood_time);
  EXPECT_TRUE(support::eventually([&] { return flood.answers.load() >= 2000; }, 120s)) << flood.answers.load();
  flood.stop();
  const std::uint64_t grown = program_->collected_bytes() - before;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  std::cout << flood.answers.load() << " refusals in " << seconds << " s: the log grew by " << grown << " bytes\n";
  stop_in_order(*program_, log_);
  EXPECT_LE(grown, 1'000'000u * static_cast<std::uint64_t>(seconds) / 30);
  // Each kind was logged, and what was left out counted.
  for (const auto* line : {"Unable to validate access token", "No machine found with the key_id",
                           "Invalid authorization header", "similar log lines left out"}) {
    EXPECT_NE(log_.find(line), std::string::npos) << line;
  }
}

// The router's liveness value in `redis`: its key and its time to live in ms.
std::pair<std::string, long> liveness(const support::RedisServer& redis) {
  const auto port = std::to_string(redis.port());
  auto keys = support::run_command({"redis-cli", "-p", port, "--scan", "--pattern", "tevrpc_router_alive:*"}, 10s);
  const std::string key = keys.output.substr(0, keys.output.find('\n'));
  if (key.empty()) return {"", -2};
  auto ttl = support::run_command({"redis-cli", "-p", port, "PTTL", key}, 10s);
  return {key, std::atol(ttl.output.c_str())};
}

// When the router's liveness value expires, as this test's clock places it:
// the time to live is read somewhere between `asked` and `answered`, so the
// value expires between asked + ttl and answered + ttl (and a millisecond,
// which PTTL leaves out). A renewal moves it later; time alone never does.
struct LivenessExpiry {
  std::chrono::steady_clock::time_point earliest;
  std::chrono::steady_clock::time_point latest;
  long ttl = -2;  // -2: no value
};
LivenessExpiry liveness_expiry(const support::RedisServer& redis) {
  const auto asked = std::chrono::steady_clock::now();
  const long ttl = liveness(redis).second;
  const auto answered = std::chrono::steady_clock::now();
  return {asked + std::chrono::milliseconds(ttl), answered + std::chrono::milliseconds(ttl + 1), ttl};
}

// Idle RPC peers by the thousand at low open-file limits: 1,200 from 40
// addresses at a soft limit of 1,024 (the program raises it to the hard
// limit), the same with the hard limit 1,024 too, and 300 from one address
// at a hard limit of 256. The router keeps its share of the descriptors and
// no more: the REST listener still accepts (GET /health 10 of 10, GET /role/
// 3 of 3), MongoDB and Redis still connect, and the router renews its
// liveness in Redis. At a limit of 4,096, 2,400 peers of one address are all
// admitted: the rest of the process keeps what its pools use, not a guess,
// and the listeners share the remainder.
TEST_F(RunningProgramShares, RpcPeersLeaveDescriptorsToTheListenerAndTheClients) {
  struct Case {
    std::string_view name;
    std::size_t soft;
    std::size_t hard;
    int peers;
    int sources;
    bool all_admitted = false;
  };
  const Case kCases[] = {{"soft limit 1,024", 1024, 4096, 1200, 40},
                         {"hard limit 1,024", 1024, 1024, 1200, 40},
                         {"hard limit 256, one address", 256, 256, 300, 1},
                         {"hard limit 4,096, one address", 4096, 4096, 2400, 1, true}};
  support::raise_descriptor_limit();
  if (support::descriptor_limit() < 2400 + 1024) {
    GTEST_SKIP() << "the descriptor limit " << support::descriptor_limit() << " is too low for the peers";
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::RedisServer redis;
    support::NatsServer nats({"--user", "kiv", "--pass", "nats-pw"});
    database_.emplace();
    morsk_.emplace(std::nullopt, std::vector<std::string>{"morsk_stub"});
    open_files_ = std::pair<std::size_t, std::size_t>{c.soft, c.hard};
    auto& server = start_program(
        *database_, *morsk_, {}, "cloud",
        {"--use-redis", redis.host(), "", "--use-nats", "127.0.0.1:" + std::to_string(nats.port()), "kiv", "nats-pw"});
    ASSERT_TRUE(read_until(server, "Http server succesfully started", log_, 60s)) << log_;
    server.collect_output(1 << 20);

    Flood flood;
    for (int i = 0; i < c.sources; ++i) flood.spawn(idle_peer(flood, address(2, i), c.peers / c.sources - 1));
    flood.run();
    // Every peer has been let in or turned away.
    auto settled = [&] { return flood.admitted.load() + flood.closed.load() + flood.unanswered.load(); };
    ASSERT_TRUE(support::eventually([&] { return settled() >= c.peers; }, 120s))
        << settled() << " of " << c.peers << " peers admitted, closed or left without an answer";
    const auto before = liveness_expiry(redis);

    const auto health = honest_tries(get_request("/health"), "127.0.1.1", 100ms, 1s, 5s);
    const auto role = honest_tries(get_request("/role/", bearer(kApiKey)), "127.0.1.2", 100ms, 300ms, 5s);
    // Renewed: the value now expires later than it would have (the router
    // renews it every 5 s). Its time to live alone tells nothing: read just
    // after one renewal, it is above any later reading but one taken as soon
    // after another.
    long ttl = before.ttl;
    const bool renewed = support::eventually(
        [&] {
          const auto now = liveness_expiry(redis);
          ttl = now.ttl;
          return now.ttl >= 0 && (before.ttl < 0 || now.earliest > before.latest);
        },
        15s);
    std::cout << c.name << ": " << c.peers << " peers from " << c.sources << " addresses, " << flood.admitted.load()
              << " admitted, " << flood.closed.load() << " closed, " << flood.unanswered.load()
              << " without an answer, " << flood.shed.load() << " closed after their admission; GET /health "
              << health.summary() << ", GET /role/ " << role.summary() << "; liveness "
              << (renewed ? "renewed" : "not renewed") << " (time to live " << ttl << " ms)\n";
    flood.stop();
    EXPECT_EQ(health.answered, health.made) << health.summary() << "; last failure: " << health.last_failure;
    EXPECT_EQ(role.answered, role.made) << role.summary() << "; last failure: " << role.last_failure;
    EXPECT_TRUE(renewed);
    if (c.all_admitted) {
      EXPECT_EQ(flood.admitted.load(), c.peers);
    }
    std::string log;
    stop_in_order(server, log);
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log.substr(0, 4000);
    program_.reset();
  }
}

// Both listeners take their connections from one pool of places (the open
// files the rest of the process does not need), a source taking free places
// whichever listener it comes to: at an open-file limit of 1,024, the peers
// or REST clients of one address fill all but 32 of the places and are all
// let in, past what a fixed split of the places would give either listener
// (seven eighths the RPC listener, an eighth the REST listener); then 128
// callers of the other listener from another address are all let in too,
// the pool's room gone, each past it taking the place of a connection of
// the first address (max-min: it holds the most), exactly as many as there
// was no room for. In full: 2,400 peers of one address at a limit of 4,096,
// and 900 peers or REST clients of one address at 1,024 (more than the
// places: those past them are turned away).
TEST_F(RunningProgramShares, TheListenersTakeTheirConnectionsFromOnePool) {
  constexpr int kSecond = 128;
  enum class Listener { Rpc, Rest };
  struct Case {
    std::string_view name;
    Listener first;
    std::size_t limit;
    int callers;  // of the first listener; 0: all the places but 32
  };
  std::vector<Case> cases = {{"RPC peers, then REST clients", Listener::Rpc, 1024, 0},
                             {"REST clients, then RPC peers", Listener::Rest, 1024, 0}};
  if (full_sizes()) {
    cases = {{"RPC peers, then REST clients", Listener::Rpc, 4096, 2400},
             {"RPC peers, then REST clients", Listener::Rpc, 1024, 900},
             {"REST clients, then RPC peers", Listener::Rest, 1024, 900}};
  }
  support::raise_descriptor_limit();
  if (support::descriptor_limit() < 4096 + 1024) {
    GTEST_SKIP() << "the descriptor limit " << support::descriptor_limit() << " is too low for the callers";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_files_ = std::pair<std::size_t, std::size_t>{c.limit, c.limit};
    log_.clear();
    ASSERT_TRUE(start_on_own_services()) << log_;
    program_->collect_output(1 << 20);
    const auto places = static_cast<int>(connection_places());
    ASSERT_GT(places, kSecond) << log_;
    const int first = c.callers != 0 ? c.callers : places - 32;

    // A wave of `n` callers of `listener` from `source`: the peers in 8
    // lines, each next one once the last is let in or turned away (the
    // handshake slots are not the bound shown here), the REST clients all at
    // once. How many were let in, once each was let in or turned away.
    struct Wave {
      Flood flood;
      std::atomic<long> refused{0};  // REST clients turned away
    };
    auto let_in = [&](Wave& w, Listener listener, const std::string& source, int n) -> long {
      Flood& f = w.flood;
      if (listener == Listener::Rpc) {
        for (int line = 0; line < 8; ++line) f.spawn(idle_peer(f, source, n / 8 + (line < n % 8 ? 1 : 0) - 1));
      } else {
        for (int i = 0; i < n; ++i) f.spawn(kept_client(f, source, w.refused));
      }
      f.run();
      auto settled = [&] {
        return listener == Listener::Rpc ? f.admitted.load() + f.closed.load() + f.unanswered.load()
                                         : f.answers.load() + w.refused.load();
      };
      EXPECT_TRUE(support::eventually([&] { return settled() >= n; }, 120s)) << settled() << " of " << n << " settled";
      return listener == Listener::Rpc ? f.admitted.load() : f.answers.load();
    };
    const Listener second = c.first == Listener::Rpc ? Listener::Rest : Listener::Rpc;
    Wave first_wave, second_wave;
    const long first_in = let_in(first_wave, c.first, "127.0.2.1", first);
    const long second_in = let_in(second_wave, second, "127.0.5.1", kSecond);
    // Each of the second wave past the room left took the place of one of
    // the first; once closed, the first wave's connections count as closed
    // by the server (a peer's after its admission: shed).
    const long room = places - std::min(first, places);
    const long made_room = std::max(0L, kSecond - room);
    auto first_closed = [&] {
      return c.first == Listener::Rpc ? first_wave.flood.shed.load() : first_wave.flood.closed.load();
    };
    EXPECT_TRUE(support::eventually([&] { return first_closed() >= made_room; }, 30s));
    std::cout << c.name << ", open-file limit " << c.limit << " (" << places << " places): " << first_in << " of "
              << first << " of one address let in, then " << second_in << " of " << kSecond << " of another address; "
              << first_closed() << " of the first closed to make room\n";
    EXPECT_EQ(first_in, std::min(first, places));
    EXPECT_EQ(second_in, kSecond);
    EXPECT_EQ(first_closed(), made_room);
    EXPECT_EQ(second_wave.flood.closed.load() + second_wave.refused.load(), 0);
    first_wave.flood.stop();
    second_wave.flood.stop();
    stop_in_order(*program_, log_);
    program_.reset();
  }
}

}  // namespace
}  // namespace kiv_server
