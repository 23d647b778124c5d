// Round trips through the tevrpc router, against the reference a user would
// otherwise pick (nats-server with two libnats clients) and against a floor
// (a plain byte relay process). Every system is measured the same way, on
// loopback: one caller and one echoing peer, closed loop (latency p50 and
// p99 over single round trips), then 64 calls in flight (round trips per
// second), at 64 B and 4 KiB payloads; the router over tcp and ws. Two more
// phases look at scale: "scale" connects --scale idle peers (handshaken and
// identified) to one router and measures admissions per second, the router's
// resident memory per peer and one pair's figures with and without them;
// "pairs" runs --pairs pairs at once, 8 calls in flight each, and the same
// pairs through nats-server (their reference). "cross" runs
// the caller and the echoing peer on two router hosts of one cluster (the
// server's own, in this process, over one redis-server and one nats-server),
// so that every Call and Result crosses the NATS bridge.
//
//   router_bench [--router PATH] [--relay PATH] [--rounds N] [--seconds S] [--repeat N]
//                [--payloads 64,4096] [--wires tcp,ws] [--systems nats,floor,router,scale,pairs,cross]
//                [--scale N] [--pairs N] [--slices N] [--router-env NAME=VALUE]...
//
// PATHs default to the programs built next to this one
// (<build>/tests/support/tevrpc-test-router and relay-floor). Every phase is
// bounded in count and time, and every wait has a deadline. The whole sequence
// runs --repeat times (passes). Within a pass the systems compared with each
// other are connected at once and measured in turn, --slices slices of each
// phase, so that a busy moment of the machine falls on all of them alike.
// The table gives each system's medians over the passes; each target is the
// median of its per-pass ratios, printed with their range.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nats/nats.h>

#include "bench_options.hpp"
#include "entry.hpp"
#include "router/router.hpp"
#include "support/async_harness.hpp"
#include "support/child_process.hpp"
#include "support/nats_server.hpp"
#include "support/process_stats.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"
#include "verdict.hpp"

namespace router_bench {

using namespace support;  // the raw peer and its wire helpers
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

Clock::duration seconds(double s) { return std::chrono::duration_cast<Clock::duration>(duration<double>(s)); }

struct Limits {
  int warmup = 500;               // closed-loop round trips not counted
  int rounds = 20000;             // closed-loop round trips counted, at most
  double closed_seconds = 3.0;    // closed loop, at most
  double window_seconds = 2.0;    // sending time with calls in flight
  int window = 64;                // calls in flight
  std::chrono::seconds io_limit{5};  // connect, handshake, drain
};

struct Figures {
  std::string system;
  std::string wire;
  std::size_t payload = 0;
  std::vector<std::int64_t> latencies_ns;  // closed loop, sorted after the run
  std::uint64_t window_calls = 0;
  double window_seconds = 0;
  int pass = 0;
  std::uint64_t round_trips = 0;  // every completed one, warm-up included
  double server_cpu_seconds = 0;  // user + system time of the server process during the run
  std::string error;  // empty when the run went through

  double percentile_us(double q) const {
    if (latencies_ns.empty()) return 0;
    auto i = static_cast<std::size_t>(q * static_cast<double>(latencies_ns.size() - 1) + 0.5);
    return static_cast<double>(latencies_ns[i]) / 1000.0;
  }
  double calls_per_second() const { return window_seconds > 0 ? window_calls / window_seconds : 0; }
  double server_cpu_us_per_call() const { return round_trips ? server_cpu_seconds * 1e6 / round_trips : 0; }
};

// Throws when `m` is not the Result of call `id` with the expected length.
void expect_result(std::string_view m, std::uint32_t id, std::size_t size) {
  if (static_cast<std::uint8_t>(m[kTypeAt]) != static_cast<std::uint8_t>(tevrpc::TevRpcMsgType::Result) ||
      m.size() != size || load_le32(m.data() + kCallIdAt) != id) {
    tevrpc::ByteReader in(m);
    auto decoded = tevrpc::TevRpcMessage::read_from(in);
    throw std::runtime_error("unexpected answer to call " + std::to_string(id) + ": " +
                             (decoded ? decoded->fmt() + " flags " + std::to_string(decoded->hdr().flags)
                                      : std::string("undecodable")));
  }
}

// Paces a closed loop: a warm-up of at most `warmup` round trips or a fifth of
// the time, then up to `rounds` recorded round trips, all within `closed_seconds`.
class ClosedLoop {
 public:
  explicit ClosedLoop(const Limits& lim)
      : lim_(lim), warm_end_(Clock::now() + seconds(lim.closed_seconds / 5)),
        end_(Clock::now() + seconds(lim.closed_seconds)) {}
  bool more() const { return recorded_ < static_cast<std::size_t>(lim_.rounds) && Clock::now() < end_; }
  void done(Clock::time_point t0, Clock::time_point t1, std::vector<std::int64_t>& latencies_ns) {
    if (warming_) {
      warming_ = ++warmed_ < lim_.warmup && t1 < warm_end_;
      return;
    }
    latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    ++recorded_;
  }

 private:
  const Limits& lim_;
  Clock::time_point warm_end_, end_;
  bool warming_ = true;
  int warmed_ = 0;
  std::size_t recorded_ = 0;
};

struct WindowRun {
  std::uint64_t done = 0;     // answers received
  std::uint32_t last_id = 0;  // the last call id used
  double seconds = 0;         // from the first call to the last answer
};

// Keeps `window` calls in flight over `peer` until `stop_sending`, then waits
// for the answers still owed. Call ids continue after `first_id`.
net::awaitable<WindowRun> drive_window(RawPeer& peer, std::string call, std::uint32_t first_id, int window,
                                       Clock::time_point stop_sending) {
  const std::size_t size = call.size();
  std::uint32_t id = first_id;
  std::string batch;
  std::uint32_t next_answer = id + 1;
  std::uint64_t sent = 0, done = 0;
  for (int k = 0; k < window; ++k, ++sent) {
    store_le32(call.data() + kCallIdAt, ++id);
    batch += call;
  }
  const auto start = Clock::now();
  bool sending = true;
  co_await peer.link().write(batch);
  while (done < sent) {
    co_await peer.fill();
    batch.clear();
    while (auto m = peer.pop()) {
      expect_result(*m, next_answer++, size);
      ++done;
      if (sending && Clock::now() >= stop_sending) sending = false;
      if (sending) {
        store_le32(call.data() + kCallIdAt, ++id);
        batch += call;
        ++sent;
      }
    }
    if (!batch.empty()) co_await peer.link().write(batch);
  }
  co_return WindowRun{done, id, duration<double>(Clock::now() - start).count()};
}

// Closed-loop round trips over `peer` as `loop` paces them, call ids after
// `id` (left at the last one used); returns how many were completed.
net::awaitable<std::uint64_t> drive_closed(RawPeer& peer, std::string call, const Limits& lim, std::uint32_t& id,
                                           std::vector<std::int64_t>& latencies_ns) {
  const std::size_t size = call.size();
  std::uint64_t done = 0;
  for (ClosedLoop loop(lim); loop.more(); ++done) {
    store_le32(call.data() + kCallIdAt, ++id);
    auto t0 = Clock::now();
    co_await peer.link().write(call);
    std::optional<std::string_view> m;
    while (!(m = peer.pop())) co_await peer.fill();
    auto t1 = Clock::now();
    expect_result(*m, id, size);
    loop.done(t0, t1, latencies_ns);
  }
  co_return done;
}

// Runs `op` on `ioc` in this thread for at most `limit`; throws on its error or on the limit.
template <class T>
T run_bounded(net::io_context& ioc, net::awaitable<T> op, Clock::duration limit, const char* what) {
  try {
    return support::run_bounded(ioc, std::move(op), limit);
  } catch (const support::TimedOut&) {
    throw std::runtime_error(std::string(what) + " did not finish in time");
  }
}

// One system's caller and echoing peer, connected once and then measured in
// slices: a closed loop, or calls in flight, for the slice's time. The
// systems compared with each other are measured slice by slice in turn
// (run_sliced), so that a busy moment of the machine falls on each of them.
class Session {
 public:
  virtual ~Session() = default;
  // Closed-loop round trips for lim.closed_seconds (a fifth of it, at most
  // lim.warmup round trips, not recorded); their latencies are appended to f.
  virtual void closed(const Limits& lim, Figures& f) = 0;
  // lim.window calls in flight for lim.window_seconds, then the answers owed;
  // the calls and the time are added to f.
  virtual void window(const Limits& lim, Figures& f) = 0;
};

// One caller and one echoing peer through a router (handshake = true) or the
// relay; the echoing peer on `echo_ep` when given (another router). Throws
// when they cannot connect.
class RawSession final : public Session {
 public:
  RawSession(Wire wire, tcp::endpoint ep, bool handshake, std::size_t payload, const Limits& lim,
             std::optional<tcp::endpoint> echo_ep) {
    auto connect = [&](net::io_context& ioc, tcp::endpoint to) {
      return std::make_unique<RawPeer>(run_bounded(ioc, connect_link(wire, to), lim.io_limit, "connect"));
    };
    tevrpc::TevId caller_id = 1, echo_id = 2;  // the relay assigns none
    if (handshake) {
      echo_ = connect(echo_ioc_, echo_ep.value_or(ep));
      echo_id = run_bounded(echo_ioc_, echo_->handshake(), lim.io_limit, "handshake");
      caller_ = connect(caller_ioc_, ep);
      caller_id = run_bounded(caller_ioc_, caller_->handshake(), lim.io_limit, "handshake");
    } else {  // the relay pairs connections in accept order
      caller_ = connect(caller_ioc_, ep);
      echo_ = connect(echo_ioc_, ep);
    }
    call_ = encode_call(caller_id, echo_id, msgpack_payload(payload));
    net::co_spawn(echo_ioc_, echo_calls(*echo_), [](std::exception_ptr) {});  // ends when the link closes
    echo_ioc_.restart();
    echo_thread_ = std::thread([this] { echo_ioc_.run(); });
  }
  ~RawSession() override {
    if (echo_thread_.joinable()) {
      net::post(echo_ioc_, [this] { echo_->link().close(); });
      echo_thread_.join();
    }
    if (caller_) caller_->link().close();
  }

  void closed(const Limits& lim, Figures& f) override {
    f.round_trips += run_bounded(caller_ioc_, drive_closed(*caller_, call_, lim, id_, f.latencies_ns),
                                 seconds(lim.closed_seconds) + lim.io_limit, "calls");
  }
  void window(const Limits& lim, Figures& f) override {
    auto w = run_bounded(caller_ioc_, drive_window(*caller_, call_, id_, lim.window, Clock::now() + seconds(lim.window_seconds)),
                         seconds(lim.window_seconds) + lim.io_limit, "calls");
    f.round_trips += w.last_id - id_;
    id_ = w.last_id;
    f.window_calls += w.done;
    f.window_seconds += w.seconds;
  }

 private:
  net::io_context caller_ioc_{1}, echo_ioc_{1};  // before the peers: they hold sockets on them
  std::unique_ptr<RawPeer> caller_, echo_;
  std::thread echo_thread_;
  std::string call_;
  std::uint32_t id_ = 0;  // the last call id used
};

Figures named(std::string system, std::string wire, std::size_t payload) {
  Figures f;
  f.system = std::move(system);
  f.wire = std::move(wire);
  f.payload = payload;
  return f;
}

// ---- scale: many peers on one router ----

// Resident memory of process `pid` (VmRSS), in bytes; 0 when unknown.
std::uint64_t process_rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

// Reads whole messages from a bare socket into `buf` until one is complete; returns it (taken out of `buf`).
net::awaitable<std::string> read_one_message(tcp::socket& s, std::string& buf) {
  std::array<char, 512> chunk;
  while (whole_message_len(buf) == 0) {
    std::size_t n = co_await s.async_read_some(net::buffer(chunk), net::use_awaitable);
    buf.append(chunk.data(), n);
  }
  std::size_t len = whole_message_len(buf);
  std::string m = buf.substr(0, len);
  buf.erase(0, len);
  co_return m;
}

// Connects one idle peer over `s`: Handshake, then Identify as `name`. Throws
// when the router refuses either.
net::awaitable<void> admit_idle_peer(tcp::socket& s, tcp::endpoint ep, std::string name) {
  co_await s.async_connect(ep, net::use_awaitable);
  s.set_option(tcp::no_delay(true));
  auto encoded = [](tevrpc::TevRpcMessage m) {
    m.set_header_lengths();
    std::string out;
    (void)m.write_to(out);
    return out;
  };
  std::string buf;
  // Named: GCC 12 mishandles temporaries that live across a co_await.
  const std::string hs_bytes = encoded(tevrpc::TevRpcMessage::Handshake{{}, {1, 0, 0x0001, 0, 0, 0}});
  co_await net::async_write(s, net::buffer(hs_bytes), net::use_awaitable);
  auto answer = co_await read_one_message(s, buf);
  tevrpc::ByteReader in(answer);
  auto hs = tevrpc::TevRpcMessage::read_from(in);
  if (!hs || !hs->get_if<tevrpc::TevRpcMessage::Handshake>() || hs->hdr().flags != tevrpc::kFlagResponse)
    throw std::runtime_error("handshake refused");
  const tevrpc::TevId id = hs->hdr().dst_id, router = hs->hdr().src_id;
  tevrpc::TevRpcHdr h;
  h.src_id = id;
  h.dst_id = router;
  const std::string id_bytes = encoded(tevrpc::TevRpcMessage::Identity{h, {tevrpc::TevRpcIdentityType::Upn, 0, name}});
  co_await net::async_write(s, net::buffer(id_bytes), net::use_awaitable);
  answer = co_await read_one_message(s, buf);
  tevrpc::ByteReader in2(answer);
  auto ident = tevrpc::TevRpcMessage::read_from(in2);
  if (!ident || !ident->get_if<tevrpc::TevRpcMessage::Identity>() || ident->hdr().flags != tevrpc::kFlagResponse)
    throw std::runtime_error("identify refused");
}

struct ScaleFigures {
  int pass = 0;
  std::size_t wanted = 0, connected = 0;
  double admissions_per_second = 0;
  double rss_per_peer_bytes = 0;
  Figures without, with;  // one pair, before the idle peers connect and while they are connected
  std::string error;
};

// The idle peers: `count` connections admitted `parallel` at a time, each
// handshaken and identified, then left open (and unread) until destruction.
class IdlePeers {
 public:
  IdlePeers(tcp::endpoint ep, std::size_t count, int parallel, Clock::duration limit) {
    sockets_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) sockets_.emplace_back(ioc_);
    std::size_t next = 0;
    auto worker = [&]() -> net::awaitable<void> {
      while (next < count) {
        std::size_t i = next++;
        // A refused or reset admission is tried again a few times (the router may pace handshakes).
        for (int attempt = 0;; ++attempt) {
          std::string failure;
          try {
            auto admit = admit_idle_peer(sockets_[i], ep, "bench-idle-" + std::to_string(i));
            co_await std::move(admit);
            ++admitted_;
            break;
          } catch (const std::exception& e) {
            failure = e.what();
          }
          boost::system::error_code ignored;
          sockets_[i].close(ignored);
          sockets_[i] = tcp::socket(ioc_);
          if (attempt >= 3) {
            if (error_.empty()) error_ = failure;
            break;
          }
          net::steady_timer pause(ioc_, std::chrono::milliseconds(50));
          co_await pause.async_wait(net::use_awaitable);
        }
      }
    };
    auto start = Clock::now();
    for (int k = 0; k < parallel; ++k) net::co_spawn(ioc_, worker(), net::detached);
    ioc_.run_for(limit);
    seconds_ = duration<double>(Clock::now() - start).count();
    if (admitted_ < count && error_.empty()) error_ = "admissions did not finish in time";
    // Pending operations are dropped; the admitted sockets stay open.
    ioc_.stop();
  }

  ~IdlePeers() {
    // An orderly end, so that the router sees each peer leave rather than fail.
    for (auto& s : sockets_) {
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  IdlePeers(const IdlePeers&) = delete;
  IdlePeers& operator=(const IdlePeers&) = delete;

  std::size_t admitted() const { return admitted_; }
  double seconds() const { return seconds_; }
  const std::string& error() const { return error_; }

 private:
  net::io_context ioc_{1};
  std::vector<tcp::socket> sockets_;
  std::size_t admitted_ = 0;
  double seconds_ = 0;
  std::string error_;
};

// ---- many pairs at once ----

// The client threads of the many-pairs phases: each runs an io_context of
// its own, and both ends of a pair run on one of them, so that a pair's
// traffic is handled without a hand-over between client threads (as the
// router's lanes handle a connection's), and the client's own cost stays
// small beside what the server under test does.
constexpr std::size_t kClientThreads = 4;
using ClientContexts = std::array<net::io_context, kClientThreads>;

// What many pairs at once run: per pair an echoing task and a driver that
// keeps its window until `stop_sending`, on the client context of the pair;
// the connections (which go before their io_contexts) and how to end them.
struct PairTasks {
  struct Pair {
    net::io_context* ioc = nullptr;
    std::function<net::awaitable<void>()> echo;
    std::function<net::awaitable<WindowRun>(Clock::time_point stop_sending)> driver;
  };
  std::vector<Pair> pairs;
  std::shared_ptr<void> connections;
  std::function<void()> close;  // once no client thread runs
};

// Runs the pairs that `connect` makes (in this thread, on the client
// contexts before their threads start; pair i on context i % kClientThreads)
// and fills the window figures.
Figures run_many(std::string system, std::size_t payload, const Limits& lim,
                 const std::function<PairTasks(ClientContexts&)>& connect) {
  Figures f;
  f.system = std::move(system);
  f.wire = "tcp";
  f.payload = payload;
  ClientContexts contexts;
  PairTasks tasks;
  std::vector<std::thread> threads;
  // Shared with the drivers' completions, which may run until the threads are joined.
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t left = 0;
  std::uint64_t done = 0;
  std::string error;
  try {
    tasks = connect(contexts);
    left = tasks.pairs.size();
    for (auto& pair : tasks.pairs) net::co_spawn(*pair.ioc, pair.echo(), [](std::exception_ptr) {});
    const auto start = Clock::now();
    const auto stop_sending = start + seconds(lim.window_seconds);
    for (auto& pair : tasks.pairs) {
      net::co_spawn(*pair.ioc, pair.driver(stop_sending), [&](std::exception_ptr e, WindowRun w) {
        std::lock_guard lock(mutex);
        done += w.done;
        if (e && error.empty()) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            error = x.what();
          }
        }
        if (--left == 0) finished.notify_all();
      });
    }
    for (auto& ioc : contexts) {
      ioc.restart();
      threads.emplace_back([&ioc] { ioc.run(); });
    }
    std::unique_lock lock(mutex);
    if (!finished.wait_until(lock, stop_sending + lim.io_limit, [&] { return left == 0; }) && error.empty())
      error = "answers did not arrive in time";
    f.window_calls = done;
    f.round_trips = done;
    f.window_seconds = duration<double>(Clock::now() - start).count();
    f.error = error;
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  for (auto& ioc : contexts) ioc.stop();
  for (auto& t : threads) t.join();
  if (tasks.close) tasks.close();
  return f;
}

// `pairs` callers and echoing peers through the router, `window` calls in flight each.
Figures run_pairs(tcp::endpoint ep, int pairs, int window, std::size_t payload, const Limits& lim) {
  struct Peers {
    std::vector<std::unique_ptr<RawPeer>> callers, echoes;
  };
  return run_many("pairs", payload, lim, [&](ClientContexts& contexts) {
    PairTasks tasks;
    auto peers = std::make_shared<Peers>();
    tasks.connections = peers;
    auto& [callers, echoes] = *peers;
    for (int i = 0; i < pairs; ++i) {
      auto& ioc = contexts[static_cast<std::size_t>(i) % contexts.size()];
      auto connect = [&] {
        return std::make_unique<RawPeer>(run_bounded(ioc, connect_link(Wire::Tcp, ep), lim.io_limit, "connect"));
      };
      echoes.push_back(connect());
      auto echo_id = run_bounded(ioc, echoes.back()->handshake(), lim.io_limit, "handshake");
      callers.push_back(connect());
      auto caller_id = run_bounded(ioc, callers.back()->handshake(), lim.io_limit, "handshake");
      tasks.pairs.push_back(
          {&ioc, [e = echoes.back().get()] { return echo_calls(*e); },
           [c = callers.back().get(), call = encode_call(caller_id, echo_id, msgpack_payload(payload)),
            window](Clock::time_point stop_sending) { return drive_window(*c, call, 0, window, stop_sending); }});
    }
    tasks.close = [peers = peers.get()] {
      for (auto& p : peers->callers) p->link().close();
      for (auto& p : peers->echoes) p->link().close();
    };
    return tasks;
  });
}

// ---- nats-server relaying many pairs (the reference of the pairs phase) ----
//
// The same pairs, windows and client shape as run_pairs (the same client
// threads drive every connection), speaking NATS's text protocol
// directly: a requester publishes to its pair's subject with a reply subject
// of its own, the responder publishes each payload back there. libnats would
// give each of the 128 connections threads of its own, which would measure
// the client library on this machine rather than the server.

// One connection to nats-server. Used from one coroutine at a time.
class NatsWire {
 public:
  struct Msg {
    std::string_view reply;    // empty when the publisher gave none
    std::string_view payload;  // valid until the next fill()
  };

  explicit NatsWire(tcp::socket s) : socket_(std::move(s)) {}

  // Connects, greets and waits until the server has taken the greeting.
  static net::awaitable<std::unique_ptr<NatsWire>> connect(tcp::endpoint ep) {
    tcp::socket s(co_await net::this_coro::executor);
    co_await s.async_connect(ep, net::use_awaitable);
    s.set_option(tcp::no_delay(true));
    auto w = std::make_unique<NatsWire>(std::move(s));
    co_await w->write("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n");
    while (!w->ponged_) {
      co_await w->fill();
      while (w->pop()) {
      }
    }
    co_return w;
  }
  // Subscribes to `subject` (sid 1) and waits until the server holds it.
  net::awaitable<void> subscribe(const std::string& subject) {
    ponged_ = false;
    co_await write("SUB " + subject + " 1\r\nPING\r\n");
    while (!ponged_) {
      co_await fill();
      while (pop()) {
      }
    }
  }
  net::awaitable<void> write(std::string_view bytes) {
    co_await net::async_write(socket_, net::buffer(bytes.data(), bytes.size()), net::use_awaitable);
  }
  // Reads once more.
  net::awaitable<void> fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t n = co_await socket_.async_read_some(net::buffer(scratch_), net::use_awaitable);
    buf_.append(scratch_.data(), n);
  }
  // The next whole MSG buffered; other server lines are handled (a PING is
  // answered after the next write, +OK and INFO skipped). Throws on -ERR.
  std::optional<Msg> pop() {
    for (;;) {
      std::string_view rest = std::string_view(buf_).substr(pos_);
      auto eol = rest.find("\r\n");
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = rest.substr(0, eol);
      if (line.rfind("MSG ", 0) != 0) {
        if (line.rfind("-ERR", 0) == 0) throw std::runtime_error("nats-server: " + std::string(line));
        if (line == "PING") pong_owed_ = true;
        if (line == "PONG") ponged_ = true;
        pos_ += eol + 2;
        continue;
      }
      // MSG <subject> <sid> [reply-to] <#bytes>
      std::string_view fields[5];
      std::size_t count = 0;
      for (std::size_t at = 4; at < line.size() && count < 5;) {
        auto end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        fields[count++] = line.substr(at, end - at);
        at = end + 1;
      }
      if (count < 3) throw std::runtime_error("nats-server: malformed " + std::string(line));
      const std::size_t len = std::stoul(std::string(fields[count - 1]));
      if (rest.size() < eol + 2 + len + 2) return std::nullopt;
      pos_ += eol + 2 + len + 2;
      return Msg{count == 4 ? fields[2] : std::string_view(), rest.substr(eol + 2, len)};
    }
  }
  // Appends to `out` what the server is owed (a PONG) and a publication.
  void append_pub(std::string& out, std::string_view subject, std::string_view reply, std::string_view payload) {
    if (std::exchange(pong_owed_, false)) out += "PONG\r\n";
    out += "PUB ";
    out += subject;
    out += ' ';
    if (!reply.empty()) {
      out += reply;
      out += ' ';
    }
    out += std::to_string(payload.size());
    out += "\r\n";
    out += payload;
    out += "\r\n";
  }
  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool ponged_ = false;
  bool pong_owed_ = false;
  std::array<char, 64 * 1024> scratch_{};
};

// Publishes each payload received back to its reply subject, one write per read.
net::awaitable<void> nats_echo_pubs(NatsWire& w) {
  std::string out;
  for (;;) {
    co_await w.fill();
    out.clear();
    while (auto m = w.pop()) {
      if (!m->reply.empty()) w.append_pub(out, m->reply, {}, m->payload);
    }
    if (!out.empty()) co_await w.write(out);
  }
}

// Keeps `window` requests in flight on `subject` (answers on `inbox`) until
// `stop_sending`, then waits for the answers still owed; like drive_window.
net::awaitable<WindowRun> drive_nats_window(NatsWire& w, std::string subject, std::string inbox, std::string payload,
                                            int window, Clock::time_point stop_sending) {
  std::string batch;
  std::uint64_t sent = 0, done = 0;
  for (int k = 0; k < window; ++k, ++sent) w.append_pub(batch, subject, inbox, payload);
  const auto start = Clock::now();
  bool sending = true;
  co_await w.write(batch);
  while (done < sent) {
    co_await w.fill();
    batch.clear();
    while (auto m = w.pop()) {
      if (m->payload.size() != payload.size()) throw std::runtime_error("nats: unexpected reply length");
      ++done;
      if (sending && Clock::now() >= stop_sending) sending = false;
      if (sending) {
        w.append_pub(batch, subject, inbox, payload);
        ++sent;
      }
    }
    if (!batch.empty()) co_await w.write(batch);
  }
  co_return WindowRun{done, static_cast<std::uint32_t>(sent), duration<double>(Clock::now() - start).count()};
}

// `pairs` requesters and responders through nats-server at `ep`, `window` requests in flight each.
Figures run_nats_pairs(tcp::endpoint ep, int pairs, int window, std::size_t payload, const Limits& lim) {
  struct Clients {
    std::vector<std::unique_ptr<NatsWire>> requesters, responders;
  };
  return run_many("nats-pairs", payload, lim, [&](ClientContexts& contexts) {
    PairTasks tasks;
    auto clients = std::make_shared<Clients>();
    tasks.connections = clients;
    auto& [requesters, responders] = *clients;
    const std::string body = msgpack_payload(payload);
    for (int i = 0; i < pairs; ++i) {
      auto& ioc = contexts[static_cast<std::size_t>(i) % contexts.size()];
      const std::string subject = "bench.pairs." + std::to_string(i);
      responders.push_back(run_bounded(ioc, NatsWire::connect(ep), lim.io_limit, "connect"));
      run_bounded(ioc, responders.back()->subscribe(subject), lim.io_limit, "subscribe");
      requesters.push_back(run_bounded(ioc, NatsWire::connect(ep), lim.io_limit, "connect"));
      run_bounded(ioc, requesters.back()->subscribe(subject + ".reply"), lim.io_limit, "subscribe");
      tasks.pairs.push_back({&ioc, [r = responders.back().get()] { return nats_echo_pubs(*r); },
                             [r = requesters.back().get(), subject, body, window](Clock::time_point stop_sending) {
                               return drive_nats_window(*r, subject, subject + ".reply", body, window, stop_sending);
                             }});
    }
    tasks.close = [clients = clients.get()] {
      for (auto& w : clients->requesters) w->close();
      for (auto& w : clients->responders) w->close();
    };
    return tasks;
  });
}

// ---- NATS: request/reply echo between two libnats clients ----

struct NatsError : std::runtime_error {
  NatsError(const char* what, natsStatus s) : std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s)) {}
};

void nats_check(natsStatus s, const char* what) {
  if (s != NATS_OK) throw NatsError(what, s);
}

// Each session echoes on a subject of its own: sessions on one server at once
// would otherwise answer each other's requests.
std::string echo_subject() {
  static std::atomic<int> sessions{0};
  return "bench.echo." + std::to_string(++sessions);
}

struct NatsConn {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  NatsConn(const std::string& url, bool send_asap) {
    nats_check(natsOptions_Create(&opts), "options");
    nats_check(natsOptions_SetURL(opts, url.c_str()), "url");
    nats_check(natsOptions_SetTimeout(opts, 5000), "timeout");
    // Off (the default), publications are written by the library's flusher
    // thread, which batches; on, each is written at once.
    nats_check(natsOptions_SetSendAsap(opts, send_asap), "send asap");
    nats_check(natsConnection_Connect(&nc, opts), "connect");
  }
  ~NatsConn() {
    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
  }
};

struct NatsSub {
  natsSubscription* sub = nullptr;
  ~NatsSub() {
    if (sub) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
  }
};

void nats_echo(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  if (const char* reply = natsMsg_GetReply(msg))
    natsConnection_Publish(nc, reply, natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

// Shared by the caller thread and the reply subscription's delivery thread.
struct NatsWindow {
  std::mutex mutex;
  std::condition_variable finished;
  natsConnection* nc = nullptr;
  const char* subject = nullptr;
  const char* inbox = nullptr;
  std::string payload;             // guarded by mutex
  std::uint32_t id = 0;            // guarded by mutex
  std::uint32_t next_answer = 0;   // guarded by mutex
  std::uint64_t sent = 0, done = 0;  // guarded by mutex
  bool sending = true;             // guarded by mutex
  Clock::time_point stop_sending;
  std::string error;               // guarded by mutex

  // With mutex held.
  void publish_next() {
    store_le32(payload.data() + payload.size() - 4, ++id);
    natsStatus s = natsConnection_PublishRequest(nc, subject, inbox, payload.data(),
                                                 static_cast<int>(payload.size()));
    if (s != NATS_OK) {
      error = natsStatus_GetText(s);
      sending = false;
      return;
    }
    ++sent;
  }
};

void nats_reply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& w = *static_cast<NatsWindow*>(closure);
  {
    std::lock_guard lock(w.mutex);
    const char* data = natsMsg_GetData(msg);
    auto len = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    if (len != w.payload.size() || load_le32(data + len - 4) != w.next_answer) {
      if (w.error.empty()) w.error = "unexpected reply to request " + std::to_string(w.next_answer);
      w.sending = false;
    }
    ++w.next_answer;
    ++w.done;
    if (w.sending && Clock::now() >= w.stop_sending) w.sending = false;
    if (w.sending) w.publish_next();
  }
  natsMsg_Destroy(msg);
  w.finished.notify_all();
}

// A requester and an echoing responder on nats-server (libnats each).
class NatsSession final : public Session {
 public:
  NatsSession(const std::string& url, bool send_asap, std::size_t payload_len)
      : responder_(url, send_asap), requester_(url, send_asap), payload_(msgpack_payload(payload_len)) {
    nats_check(natsConnection_Subscribe(&echo_sub_.sub, responder_.nc, subject_.c_str(), nats_echo, nullptr),
               "subscribe");
    nats_check(natsConnection_FlushTimeout(responder_.nc, 5000), "flush");
  }

  void closed(const Limits& lim, Figures& f) override {
    for (ClosedLoop loop(lim); loop.more(); ++f.round_trips) {
      store_le32(payload_.data() + payload_.size() - 4, ++id_);
      natsMsg* reply = nullptr;
      auto t0 = Clock::now();
      nats_check(natsConnection_Request(&reply, requester_.nc, subject_.c_str(), payload_.data(),
                                        static_cast<int>(payload_.size()), 5000),
                 "request");
      auto t1 = Clock::now();
      bool ok = static_cast<std::size_t>(natsMsg_GetDataLength(reply)) == payload_.size() &&
                load_le32(natsMsg_GetData(reply) + payload_.size() - 4) == id_;
      natsMsg_Destroy(reply);
      if (!ok) throw std::runtime_error("unexpected reply to request " + std::to_string(id_));
      loop.done(t0, t1, f.latencies_ns);
    }
  }

  void window(const Limits& lim, Figures& f) override {
    NatsWindow w;
    natsInbox* inbox = nullptr;
    nats_check(natsInbox_Create(&inbox), "inbox");
    NatsSub reply_sub;
    w.nc = requester_.nc;
    w.subject = subject_.c_str();
    w.inbox = inbox;
    w.payload = payload_;
    w.id = id_;
    w.next_answer = id_ + 1;
    natsStatus s = natsConnection_Subscribe(&reply_sub.sub, requester_.nc, inbox, nats_reply, &w);
    if (s == NATS_OK) s = natsConnection_FlushTimeout(requester_.nc, 5000);
    if (s != NATS_OK) {
      natsInbox_Destroy(inbox);
      throw NatsError("reply subscription", s);
    }
    std::string error;
    {
      std::unique_lock lock(w.mutex);
      const auto start = Clock::now();
      w.stop_sending = start + seconds(lim.window_seconds);
      for (int k = 0; k < lim.window && w.sending; ++k) w.publish_next();
      auto deadline = w.stop_sending + lim.io_limit;
      if (!w.finished.wait_until(lock, deadline, [&] { return !w.sending && w.done == w.sent; }))
        w.error = "replies did not arrive in time";
      f.window_calls += w.done;
      f.round_trips += w.next_answer - 1 - id_;
      f.window_seconds += duration<double>(Clock::now() - start).count();
      id_ = w.id;
      error = w.error;
    }
    // Stop deliveries before `w` goes away.
    natsSubscription_Unsubscribe(reply_sub.sub);
    natsSubscription_Destroy(reply_sub.sub);
    reply_sub.sub = nullptr;
    natsInbox_Destroy(inbox);
    if (!error.empty()) throw std::runtime_error(error);
  }

 private:
  NatsConn responder_, requester_;
  NatsSub echo_sub_;  // before the connections go
  const std::string subject_ = echo_subject();
  std::string payload_;
  std::uint32_t id_ = 0;  // the last request id used
};

// ---- cross: two router hosts of one cluster, joined by nats-server ----

// Two router hosts in this process, each on a runtime of its own (4 threads
// and the connection lanes, as the server has them), sharing one redis-server and one nats-server. Their
// bridges log nothing here: no logging is set up in this program.
class Cluster {
 public:
  Cluster() {
    for (int i = 0; i < 2; ++i) {
      runtimes_[i] = std::make_unique<kiv_server::entry_detail::Runtime>(kiv_server::kRuntimeThreads);
      const unsigned short port = reserved_[i].port();
      kiv_server::config::Config c;
      c.mode = kiv_server::config::StartupMode::Cloud;
      c.kiv_router.listener_url = "tcp://127.0.0.1:" + std::to_string(port);
      c.kiv_router.redis_host = redis_.host();
      c.kiv_router.nats_host = "127.0.0.1:" + std::to_string(nats_.port());
      c.kiv_router.nats_username = "bench";
      c.kiv_router.nats_password = "bench";
      // As the server runs it: the peers' connections on the runtime's lanes.
      kiv_server::router::RouterHostOptions options;
      options.connection_executors = runtimes_[i]->lanes();
      auto r = kiv_server::router::Router::create(std::move(c), runtimes_[i]->context().get_executor(), pool_,
                                                  std::move(options));
      if (!r) throw std::runtime_error("router host: " + r.error());
      if (auto ran = r->run(); !ran) throw std::runtime_error("router host: " + ran.error());
      hosts_[i].emplace(std::move(*r));
      endpoints_[i] = tcp::endpoint(net::ip::address_v4::loopback(), port);
    }
  }
  ~Cluster() {
    for (int i = 0; i < 2; ++i) {
      if (hosts_[i]) kiv_server::router::Router::stop(std::move(*hosts_[i]));
      if (runtimes_[i]) runtimes_[i]->shutdown();
    }
    pool_->join();
  }
  const tcp::endpoint& endpoint(int i) const { return endpoints_[i]; }

 private:
  support::RedisServer redis_;
  support::NatsServer nats_;
  support::PortReservation reserved_[2];  // the routers' ports, held until they are gone
  std::shared_ptr<net::thread_pool> pool_ = std::make_shared<net::thread_pool>(4);
  std::unique_ptr<kiv_server::entry_detail::Runtime> runtimes_[2];
  std::optional<kiv_server::router::Router> hosts_[2];
  tcp::endpoint endpoints_[2];
};

// ---- the run ----

struct Options {
  std::string router;
  std::string relay;
  std::vector<std::size_t> payloads{64, 4096};
  std::vector<std::string> wires{"tcp", "ws"};
  std::vector<std::string> systems{"nats", "floor", "router", "scale", "pairs", "cross"};
  std::vector<std::string> router_env{"TEVRPC_LOG_LEVEL=warn"};  // the router logs at warning level
  int repeat = 3;  // passes over every case; the report gives medians
  int slices = 5;  // slices of each phase, the systems compared measured in turn
  std::size_t scale = 10000;  // idle peers of the scale phase
  int pairs = 64;             // pairs of the pairs phase
  int pair_window = 8;        // calls in flight per pair there
  Limits limits;
};

struct Summary;

Options parse(int argc, char** argv) {
  Options o;
  const auto build = bench::build_dir();
  o.router = (build / "tests/support/tevrpc-test-router").string();
  o.relay = (build / "tests/support/relay-floor").string();
  for (bench::Args args(argc, argv); args.next();) {
    const auto& a = args.name();
    if (a == "--router") o.router = args.value();
    else if (a == "--relay") o.relay = args.value();
    else if (a == "--rounds") o.limits.rounds = std::clamp(std::stoi(args.value()), 1, 1000000);
    else if (a == "--seconds") o.limits.window_seconds = o.limits.closed_seconds = std::clamp(std::stod(args.value()), 0.1, 60.0);
    else if (a == "--router-env") o.router_env.push_back(args.value());
    else if (a == "--wires") o.wires = bench::split(args.value());
    else if (a == "--systems") o.systems = bench::split(args.value());
    else if (a == "--repeat") o.repeat = std::clamp(std::stoi(args.value()), 1, 20);
    else if (a == "--slices") o.slices = std::clamp(std::stoi(args.value()), 1, 50);
    else if (a == "--scale") o.scale = std::clamp<std::size_t>(std::stoul(args.value()), 1, 60000);
    else if (a == "--pairs") o.pairs = std::clamp(std::stoi(args.value()), 1, 1000);
    else if (a == "--payloads") {
      o.payloads.clear();
      for (auto& p : bench::split(args.value())) o.payloads.push_back(std::clamp<std::size_t>(std::stoul(p), 16, 1 << 20));
    } else args.unknown();
  }
  return o;
}

// A helper program whose first line says it is ready (returned in `ready`);
// its later output goes to our stderr.
std::unique_ptr<support::ChildProcess> start_ready(std::vector<std::string> argv, std::string& ready,
                                                   std::vector<std::string> env = {}) {
  support::ChildProcess::Options options{.env = std::move(env), .show_stderr = true, .grace = std::chrono::seconds(5)};
  auto p = std::make_unique<support::ChildProcess>(std::move(argv), std::move(options));
  ready = p->wait_ready(std::chrono::seconds(10));
  p->forward_output();
  return p;
}

// The port of a ready line ending in "<host>:<port>".
unsigned short port_of_line(const std::string& line) {
  auto colon = line.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in \"" + line + "\"");
  return static_cast<unsigned short>(std::stoul(line.substr(colon + 1)));
}

// One row of the report: the medians over the repeated runs of one case.
struct Summary {
  std::string system, wire;
  std::size_t payload = 0;
  double p50_us = 0, p99_us = 0, calls_per_second = 0, server_cpu_us = 0;
  std::size_t samples = 0, runs = 0;
  bool has_latency = false;  // some run recorded closed-loop round trips
  std::string error;         // of the first failed run
};

std::vector<Summary> summarise(const std::vector<Figures>& all) {
  std::vector<Summary> rows;
  for (const auto& f : all) {
    auto same = [&](const Summary& r) { return r.system == f.system && r.wire == f.wire && r.payload == f.payload; };
    if (std::find_if(rows.begin(), rows.end(), same) != rows.end()) continue;
    Summary r;
    r.system = f.system;
    r.wire = f.wire;
    r.payload = f.payload;
    std::vector<double> p50, p99, rate, cpu;
    for (const auto& g : all) {
      if (g.system != f.system || g.wire != f.wire || g.payload != f.payload) continue;
      if (!g.error.empty()) {
        if (r.error.empty()) r.error = g.error;
        continue;
      }
      rate.push_back(g.calls_per_second());
      cpu.push_back(g.server_cpu_us_per_call());
      ++r.runs;
      if (g.latencies_ns.empty()) continue;  // no round trip within the closed-loop time
      p50.push_back(g.percentile_us(0.50));
      p99.push_back(g.percentile_us(0.99));
      r.samples += g.latencies_ns.size();
    }
    r.has_latency = !p50.empty();
    r.p50_us = bench::Spread::of(p50).median;
    r.p99_us = bench::Spread::of(p99).median;
    r.calls_per_second = bench::Spread::of(rate).median;
    r.server_cpu_us = bench::Spread::of(cpu).median;
    rows.push_back(std::move(r));
  }
  return rows;
}

void print_row(const Summary& r) {
  if (!r.error.empty()) {
    std::printf("%-10s %-4s %7zu   failed: %s\n", r.system.c_str(), r.wire.c_str(), r.payload, r.error.c_str());
    if (r.runs == 0) return;
  }
  auto us = [&](double v) { return r.has_latency ? fmt::format("{:.1f}", v) : std::string("n/a"); };
  std::printf("%-10s %-4s %7zu %9s %9s %10.0f %10.0f %10.1f %8zu %5zu\n", r.system.c_str(), r.wire.c_str(), r.payload,
              us(r.p50_us).c_str(), us(r.p99_us).c_str(), r.calls_per_second, 2 * r.calls_per_second, r.server_cpu_us,
              r.samples, r.runs);
}

const Summary* find(const std::vector<Summary>& rows, const std::string& system, const std::string& wire,
                    std::size_t payload) {
  for (auto& r : rows)
    if (r.system == system && r.wire == wire && r.payload == payload && r.runs > 0) return &r;
  return nullptr;
}

// Runs `run` and charges it the CPU time that `server` used meanwhile.
Figures with_server_cpu(pid_t server, const std::function<Figures()>& run) {
  double before = process_cpu_seconds(server);
  Figures f = run();
  f.server_cpu_seconds = process_cpu_seconds(server) - before;
  return f;
}

// Logs one run's figures (to stderr: the report gives the medians).
void log_figures(const Figures& f) {
  if (!f.error.empty()) {
    std::fprintf(stderr, "pass %d: %s %s %zu: failed: %s\n", f.pass + 1, f.system.c_str(), f.wire.c_str(), f.payload,
                 f.error.c_str());
    return;
  }
  std::fprintf(stderr, "pass %d: %s %s %zu: p50 %.1f us, p99 %.1f us, %.0f rt/s @64\n", f.pass + 1, f.system.c_str(),
               f.wire.c_str(), f.payload, f.percentile_us(0.50), f.percentile_us(0.99), f.calls_per_second());
}

// Runs `cases` in their order on even passes and in the opposite order on odd
// ones, so that neither side of a ratio always runs first; appends their figures.
void run_cases(int pass, const std::vector<std::function<Figures()>>& cases, std::vector<Figures>& all) {
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Figures f = cases[pass % 2 ? cases.size() - 1 - k : k]();
    f.pass = pass;
    log_figures(f);
    all.push_back(std::move(f));
  }
}

// A system of a sliced comparison: its figures, its server process (-1: none
// of its own), how to connect its session, and the session while it runs.
struct SlicedCase {
  Figures f;
  pid_t server = -1;
  std::function<std::unique_ptr<Session>()> connect;
  std::unique_ptr<Session> session;
};

// Measures systems compared with each other in turn, slice by slice: every
// session connects, then `slices` closed-loop slices, then `slices` slices of
// calls in flight, each a `slices`th of its phase's time, the order of the
// systems turned round at every slice. A session that fails is left out from
// then on, its error kept. Appends their figures.
void run_sliced(int pass, std::vector<SlicedCase>& cases, const Limits& lim, int slices, std::vector<Figures>& all) {
  for (auto& c : cases) {
    c.f.pass = pass;
    try {
      c.session = c.connect();
    } catch (const std::exception& e) {
      c.f.error = e.what();
    }
  }
  Limits slice = lim;
  slice.closed_seconds /= slices;
  slice.window_seconds /= slices;
  slice.rounds = std::max(1, lim.rounds / slices);
  auto in_turn = [&](int k, const std::function<void(Session&, Figures&)>& measure) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SlicedCase& c = cases[(k + pass) % 2 ? cases.size() - 1 - i : i];
      if (!c.session) continue;
      const double before = c.server > 0 ? process_cpu_seconds(c.server) : 0;
      try {
        measure(*c.session, c.f);
      } catch (const std::exception& e) {
        c.f.error = e.what();
        c.session.reset();
      }
      if (c.server > 0) c.f.server_cpu_seconds += process_cpu_seconds(c.server) - before;
    }
  };
  for (int k = 0; k < slices; ++k) in_turn(k, [&](Session& s, Figures& f) { s.closed(slice, f); });
  for (int k = 0; k < slices; ++k) in_turn(k, [&](Session& s, Figures& f) { s.window(slice, f); });
  for (auto& c : cases) {
    c.session.reset();
    std::sort(c.f.latencies_ns.begin(), c.f.latencies_ns.end());
    log_figures(c.f);
    all.push_back(std::move(c.f));
  }
}

// One pass over every wanted system and case; appends to `all` (and to
// `scale`). The servers of the pass start first; then each reference runs
// next to the systems measured against it (run_cases), payload by payload.
void measure_once(const Options& o, int pass, std::vector<Figures>& all, std::vector<ScaleFigures>& scale) {
  const auto& lim = o.limits;
  auto loopback = net::ip::address_v4::loopback();
  auto wanted = [&](const char* system) {
    return std::find(o.systems.begin(), o.systems.end(), system) != o.systems.end();
  };
  const bool have_router = std::filesystem::exists(o.router);
  if (!have_router) std::fprintf(stderr, "router program %s not found: router rows skipped\n", o.router.c_str());
  auto start_router = [&](const std::string& wire, unsigned short port) {
    std::string ready;
    return start_ready({o.router, wire + "://127.0.0.1:" + std::to_string(port)}, ready, o.router_env);
  };

  std::optional<support::NatsServer> nats;
  if (wanted("nats")) nats.emplace();
  std::unique_ptr<support::ChildProcess> relay;
  tcp::endpoint relay_ep;
  if (wanted("floor")) {
    std::string ready;
    relay = start_ready({o.relay}, ready);
    relay_ep = tcp::endpoint(loopback, port_of_line(ready));
  }
  std::optional<Cluster> cluster;
  std::string cluster_error;
  if (wanted("cross")) {
    try {
      cluster.emplace();
    } catch (const std::exception& e) {
      cluster_error = e.what();
    }
  }
  struct RouterUnderTest {
    std::string wire;
    support::PortReservation reserved;  // held until the router is gone
    std::unique_ptr<support::ChildProcess> process;
  };
  std::vector<std::unique_ptr<RouterUnderTest>> routers;
  for (const auto& wire : o.wires) {
    if (!wanted("router") || !have_router) break;
    auto r = std::make_unique<RouterUnderTest>();
    r->wire = wire;
    r->process = start_router(wire, r->reserved.port());
    routers.push_back(std::move(r));
  }

  std::fprintf(stderr, "pass %d: nats-server, relay floor, two router hosts, routers over %zu wires\n", pass + 1,
               routers.size());
  for (auto p : o.payloads) {
    std::vector<SlicedCase> group;
    auto add = [&](std::string system, std::string wire, pid_t server, std::function<std::unique_ptr<Session>()> c) {
      group.push_back({named(std::move(system), std::move(wire), p), server, std::move(c), nullptr});
    };
    if (nats) {
      for (bool send_asap : {false, true})
        add(send_asap ? "nats-asap" : "nats", "tcp", nats->pid(),
            [&, p, send_asap] { return std::make_unique<NatsSession>(nats->url(), send_asap, p); });
    }
    if (cluster) {
      add("cross", "tcp", -1, [&, p] {
        return std::make_unique<RawSession>(Wire::Tcp, cluster->endpoint(0), true, p, lim, cluster->endpoint(1));
      });
    } else if (!cluster_error.empty()) {
      add("cross", "tcp", -1, [&]() -> std::unique_ptr<Session> { throw std::runtime_error(cluster_error); });
    }
    if (relay) {
      add("floor", "tcp", relay->pid(),
          [&, p] { return std::make_unique<RawSession>(Wire::Tcp, relay_ep, false, p, lim, std::nullopt); });
    }
    for (const auto& r : routers) {
      const Wire wire = r->wire == "ws" ? Wire::Ws : Wire::Tcp;
      add("router", r->wire, r->process->pid(), [&, p, wire, r = r.get()] {
        return std::make_unique<RawSession>(wire, tcp::endpoint(loopback, r->reserved.port()), true, p, lim,
                                            std::nullopt);
      });
    }
    run_sliced(pass, group, lim, o.slices, all);
  }
  routers.clear();
  cluster.reset();
  relay.reset();
  std::vector<std::function<Figures()>> cases;

  if ((!wanted("scale") && !wanted("pairs")) || !have_router) return;
  // A router of its own: many pairs at once beside the same pairs through
  // nats-server, then the idle peers and one pair among them.
  const support::PortReservation reserved;  // held until the router is gone
  const unsigned short port = reserved.port();
  auto router = start_router("tcp", port);
  tcp::endpoint ep(loopback, port);
  if (wanted("pairs")) {
    cases.push_back(
        [&] { return with_server_cpu(router->pid(), [&] { return run_pairs(ep, o.pairs, o.pair_window, 64, lim); }); });
    if (nats) {
      cases.push_back([&] {
        tcp::endpoint nats_ep(loopback, nats->port());
        return with_server_cpu(nats->pid(), [&] { return run_nats_pairs(nats_ep, o.pairs, o.pair_window, 64, lim); });
      });
    }
  }
  std::fprintf(stderr, "pass %d: router over tcp: %d pairs...\n", pass + 1, o.pairs);
  run_cases(pass, cases, all);
  // The one pair on a second router that never gets idle peers: the reference
  // of the pair among the idle peers, the two measured in turn slice by slice.
  const support::PortReservation alone_reserved;  // held until the router is gone
  auto alone = start_router("tcp", alone_reserved.port());
  auto pair_on = [&](const char* system, const support::ChildProcess& r, unsigned short at) {
    return SlicedCase{named(system, "tcp", 64), r.pid(),
                      [&, at] {
                        return std::make_unique<RawSession>(Wire::Tcp, tcp::endpoint(loopback, at), true, 64, lim,
                                                            std::nullopt);
                      },
                      nullptr};
  };
  std::vector<SlicedCase> pairs_compared;
  pairs_compared.push_back(pair_on("pair", *alone, alone_reserved.port()));
  if (!wanted("scale")) return run_sliced(pass, pairs_compared, lim, o.slices, all);
  if (!wanted("scale")) return;
  ScaleFigures sf;
  sf.pass = pass;
  // Each idle peer takes a descriptor here and one in the router.
  const std::size_t room = descriptor_limit() > 256 ? descriptor_limit() - 256 : 0;
  sf.wanted = std::min(o.scale, room);
  if (sf.wanted < o.scale)
    std::fprintf(stderr, "descriptor limit %zu: %zu idle peers instead of %zu\n", descriptor_limit(), sf.wanted,
                 o.scale);
  std::fprintf(stderr, "router over tcp: %zu idle peers...\n", sf.wanted);
  const std::uint64_t rss_before = process_rss_bytes(router->pid());
  IdlePeers idle(ep, sf.wanted, 32, std::chrono::seconds(120));
  sf.connected = idle.admitted();
  sf.error = idle.error();
  sf.admissions_per_second = idle.seconds() > 0 ? static_cast<double>(idle.admitted()) / idle.seconds() : 0;
  // Let the last answers settle before reading the router's memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t rss_after = process_rss_bytes(router->pid());
  if (sf.connected > 0)
    sf.rss_per_peer_bytes = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / sf.connected;
  std::fprintf(stderr, "router over tcp: one pair among %zu idle peers, one pair alone...\n", sf.connected);
  pairs_compared.push_back(pair_on("pair+idle", *router, port));
  run_sliced(pass, pairs_compared, lim, o.slices, all);
  scale.push_back(std::move(sf));
}

// ---- targets: per-pass ratios ----

using bench::print_figure;
using bench::print_target;
using bench::Spread;

// What a ratio compares: a figure of one run.
using Measure = double (*)(const Figures&);
double rate_of(const Figures& f) { return f.calls_per_second(); }
double p50_of(const Figures& f) { return f.latencies_ns.empty() ? 0 : f.percentile_us(0.50); }
double p99_of(const Figures& f) { return f.latencies_ns.empty() ? 0 : f.percentile_us(0.99); }
double cpu_of(const Figures& f) { return f.server_cpu_us_per_call(); }

// The run of one case in pass `pass`, when it went through.
const Figures* run_of(const std::vector<Figures>& all, const Summary& c, int pass) {
  for (const auto& f : all)
    if (f.pass == pass && f.error.empty() && f.system == c.system && f.wire == c.wire && f.payload == c.payload)
      return &f;
  return nullptr;
}

// `m` of `top` over `m` of `bottom`, pass by pass (both measured in the same
// pass, next to each other), over the passes in which both have the figure.
Spread pass_ratios(const std::vector<Figures>& all, int passes, const Summary& top, const Summary& bottom, Measure m) {
  std::vector<double> ratios;
  for (int pass = 0; pass < passes; ++pass) {
    const Figures* t = run_of(all, top, pass);
    const Figures* b = run_of(all, bottom, pass);
    if (t && b && m(*t) > 0 && m(*b) > 0) ratios.push_back(m(*t) / m(*b));
  }
  return Spread::of(std::move(ratios));
}

// `m` of one case over the passes.
Spread pass_values(const std::vector<Figures>& all, int passes, const Summary& c, Measure m) {
  std::vector<double> values;
  for (int pass = 0; pass < passes; ++pass)
    if (const Figures* f = run_of(all, c, pass)) values.push_back(m(*f));
  return Spread::of(std::move(values));
}

// A target on a ratio: `shown` gives each side's median (as in the table),
// the verdict rests on the median of the per-pass ratios.
void print_ratio_target(const std::string& what, const std::string& shown, const Spread& ratio, double goal,
                        bool at_least) {
  const std::string goal_text = fmt::format("{} {:.2f}x", at_least ? ">=" : "<=", goal);
  if (ratio.rounds == 0) return print_target(what, "no pass measured both", goal_text, false);
  print_target(what, shown + " = " + bench::ratio_text(ratio), goal_text,
               at_least ? ratio.median >= goal : ratio.median <= goal);
}

// Each side's median, as the table gives it.
std::string rate_text(double top, double bottom) { return fmt::format("{:.0f} / {:.0f}", top, bottom); }
std::string us_text(double top, double bottom) { return fmt::format("{:.1f} / {:.1f} us", top, bottom); }

void print_targets(const Options& o, const std::vector<Figures>& all, const std::vector<Summary>& rows,
                   const std::vector<ScaleFigures>& scale) {
  const int n = o.repeat;
  std::printf(
      "\ntargets: the median of the per-pass ratios (reference and system measured back to back in each "
      "pass), their range in brackets; %u cores\n",
      std::thread::hardware_concurrency());
  std::printf("target  %-46s %-44s %-10s %s\n", "what", "figure (medians, ratio)", "goal", "outcome");
  for (auto p : o.payloads) {
    const Summary* floor = find(rows, "floor", "tcp", p);
    const Summary* nats = find(rows, "nats-asap", "tcp", p);
    for (const auto& wire : o.wires) {
      const Summary* r = find(rows, "router", wire, p);
      if (!r) continue;
      const bool tcp = wire == "tcp";
      const std::string name = "router " + wire + " " + std::to_string(p) + " B";
      if (nats) {
        print_ratio_target(name + " msg/s @64 vs nats-asap",
                           rate_text(2 * r->calls_per_second, 2 * nats->calls_per_second),
                           pass_ratios(all, n, *r, *nats, rate_of), tcp ? 1.5 : 1.0, true);
      }
      if (floor) {
        print_ratio_target(name + " p50 vs floor", us_text(r->p50_us, floor->p50_us),
                           pass_ratios(all, n, *r, *floor, p50_of), tcp ? 1.5 : 2.0, false);
      }
      if (tcp && p == 64) {
        const Spread cpu = pass_values(all, n, *r, cpu_of);
        std::string ref = nats ? fmt::format(" (nats {:.1f})", nats->server_cpu_us) : std::string();
        print_target(name + " router cpu per round trip",
                     fmt::format("{:.1f} us ({:.1f}-{:.1f}){}", cpu.median, cpu.low, cpu.high, ref), "<= 4 us",
                     cpu.rounds > 0 && cpu.median <= 4.0);
      }
    }
  }
  for (auto p : o.payloads) {
    const Summary* cross = find(rows, "cross", "tcp", p);
    const Summary* nats = find(rows, "nats-asap", "tcp", p);
    if (!cross || !nats) continue;
    const std::string name = "cross-router tcp " + std::to_string(p) + " B";
    print_ratio_target(name + " rt/s @64 vs nats-asap", rate_text(cross->calls_per_second, nats->calls_per_second),
                       pass_ratios(all, n, *cross, *nats, rate_of), 0.7, true);
    if (cross->has_latency && nats->has_latency) {
      print_ratio_target(name + " p50 vs nats-asap", us_text(cross->p50_us, nats->p50_us),
                         pass_ratios(all, n, *cross, *nats, p50_of), 2.0, false);
      print_figure(name + " p99 vs nats-asap", us_text(cross->p99_us, nats->p99_us) + " = " +
                                                   bench::ratio_text(pass_ratios(all, n, *cross, *nats, p99_of)));
    }
  }
  const Summary* pair = find(rows, "pair", "tcp", 64);
  if (const Summary* pairs = find(rows, "pairs", "tcp", 64); pairs) {
    // Against nats-server relaying the same pairs with the same windows.
    if (const Summary* nats_pairs = find(rows, "nats-pairs", "tcp", 64)) {
      print_ratio_target(fmt::format("{} pairs x {} in flight vs nats-server, same pairs", o.pairs, o.pair_window),
                         rate_text(2 * pairs->calls_per_second, 2 * nats_pairs->calls_per_second),
                         pass_ratios(all, n, *pairs, *nats_pairs, rate_of), 1.5, true);
    }
    if (pair) {
      print_figure(fmt::format("{} pairs x {} in flight vs one pair x 64", o.pairs, o.pair_window),
                   rate_text(2 * pairs->calls_per_second, 2 * pair->calls_per_second) + " = " +
                       bench::ratio_text(pass_ratios(all, n, *pairs, *pair, rate_of)));
    }
  }
  if (!scale.empty()) {
    std::vector<double> rate, rss;
    std::size_t connected = scale.front().connected, wanted = scale.front().wanted;
    for (const auto& s : scale) {
      rate.push_back(s.admissions_per_second);
      rss.push_back(s.rss_per_peer_bytes);
      connected = std::min(connected, s.connected);
      if (!s.error.empty()) std::printf("scale: %s\n", s.error.c_str());
    }
    const Spread admissions = Spread::of(rate), memory = Spread::of(rss);
    print_figure(fmt::format("admissions per second ({} peers)", wanted),
                 fmt::format("{:.0f} ({:.0f}-{:.0f})", admissions.median, admissions.low, admissions.high));
    print_target(fmt::format("router memory per connected peer ({} of {})", connected, wanted),
                 fmt::format("{:.0f} B ({:.0f}-{:.0f})", memory.median, memory.low, memory.high), "<= 8192 B",
                 connected == wanted && memory.median <= 8192);
    if (const Summary* with = find(rows, "pair+idle", "tcp", 64); pair && with) {
      print_ratio_target(fmt::format("one pair msg/s @64 with {} idle vs without", connected),
                         rate_text(2 * with->calls_per_second, 2 * pair->calls_per_second),
                         pass_ratios(all, n, *with, *pair, rate_of), 0.9, true);
      if (pair->has_latency && with->has_latency)
        print_figure(
            "one pair p50 with idle vs without",
            us_text(with->p50_us, pair->p50_us) + " = " + bench::ratio_text(pass_ratios(all, n, *with, *pair, p50_of)));
    }
  }
}

int run(int argc, char** argv) {
  raise_descriptor_limit();  // before any program is started: they inherit it
  Options o = parse(argc, argv);
  const auto& lim = o.limits;
  std::vector<Figures> all;
  std::vector<ScaleFigures> scale;
  for (int i = 0; i < o.repeat; ++i) {
    std::fprintf(stderr, "pass %d of %d\n", i + 1, o.repeat);
    measure_once(o, i, all, scale);
  }
  const auto rows = summarise(all);

  std::printf("\nround trips on loopback: one caller, one echoing peer; medians over %d passes; %u cores\n", o.repeat,
              std::thread::hardware_concurrency());
  std::printf("closed loop: up to %d round trips (after %d warm-up) or %.1f s; then %d calls in flight for %.1f s\n",
              lim.rounds, lim.warmup, lim.closed_seconds, lim.window, lim.window_seconds);
  std::printf("rt/s, msg/s: round trips and messages through the server per second (a round trip is a Call and its Result)\n");
  std::printf("cpu us/rt: CPU time of the server process (router, relay, nats-server) per round trip\n");
  std::printf("nats: libnats defaults (its flusher thread batches writes); nats-asap: each publication written at once\n");
  std::printf("floor: relay-floor, a one-thread process copying bytes between the two peers' TCP connections\n");
  std::printf(
      "pair: one pair on a router of its own, never given idle peers; pairs: %d pairs at once, %d in flight each (rt/s is their sum);\n"
      "nats-pairs: the same pairs through nats-server (raw NATS protocol clients, same client threads);\n",
      o.pairs, o.pair_window);
  std::printf("pair+idle: one pair on the router of the pairs while %zu idle peers are connected there, measured in turn with pair\n\n", o.scale);
  std::printf("%-10s %-4s %7s %9s %9s %10s %10s %10s %8s %5s\n", "system", "wire", "payload", "p50 us", "p99 us",
              "rt/s @64", "msg/s @64", "cpu us/rt", "samples", "runs");
  for (const auto& r : rows) print_row(r);
  print_targets(o, all, rows, scale);

  bool failed = std::any_of(rows.begin(), rows.end(), [](const Summary& r) { return !r.error.empty(); }) ||
                std::any_of(scale.begin(), scale.end(), [](const ScaleFigures& s) { return !s.error.empty(); });
  return failed ? 1 : 0;
}

}  // namespace router_bench

int main(int argc, char** argv) {
  int rc = 1;
  try {
    rc = router_bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "router_bench: %s\n", e.what());
  }
  nats_Close();
  return rc;
}
