// Round trips through the tevrpc router, against the reference a user would
// otherwise pick (nats-server with two libnats clients) and against a floor
// (a plain byte relay process). Every system is measured the same way, on
// loopback: one caller and one echoing peer, closed loop (latency p50 and
// p99 over single round trips), then 64 calls in flight (round trips per
// second), at 64 B and 4 KiB payloads; the router over tcp and ws.
//
//   router_bench [--router PATH] [--relay PATH] [--rounds N] [--seconds S] [--repeat N]
//                [--payloads 64,4096] [--wires tcp,ws] [--systems nats,floor,router]
//                [--router-env NAME=VALUE]...
//
// PATHs default to the programs built next to this one
// (<build>/tests/support/tevrpc-test-router and relay-floor). Every phase is
// bounded in count and time, and every wait has a deadline. The whole sequence
// runs --repeat times (interleaving the systems, so that a busy moment of the
// machine does not fall on one of them only); the report gives medians.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nats/nats.h>

#include "support/async_harness.hpp"
#include "support/child_process.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"
#include "support/redis_server.hpp"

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

// The caller's two phases over a raw peer: closed loop, then `window` calls in flight.
net::awaitable<void> drive_calls(RawPeer& peer, std::string call, const Limits& lim, Figures& f) {
  const std::size_t size = call.size();
  std::uint32_t id = 0;
  for (ClosedLoop loop(lim); loop.more();) {
    store_le32(call.data() + kCallIdAt, ++id);
    auto t0 = Clock::now();
    co_await peer.link().write(call);
    std::optional<std::string_view> m;
    while (!(m = peer.pop())) co_await peer.fill();
    auto t1 = Clock::now();
    expect_result(*m, id, size);
    loop.done(t0, t1, f.latencies_ns);
  }

  std::string batch;
  std::uint32_t next_answer = id + 1;
  std::uint64_t sent = 0, done = 0;
  for (int k = 0; k < lim.window; ++k, ++sent) {
    store_le32(call.data() + kCallIdAt, ++id);
    batch += call;
  }
  const auto start = Clock::now();
  const auto stop_sending = start + seconds(lim.window_seconds);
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
  f.window_calls = done;
  f.round_trips = id;
  f.window_seconds = duration<double>(Clock::now() - start).count();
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

// One caller and one echoing peer through a router (handshake = true) or the relay.
Figures run_raw(std::string system, Wire wire, tcp::endpoint ep, bool handshake, std::size_t payload,
                const Limits& lim) {
  Figures f;
  f.system = std::move(system);
  f.wire = wire == Wire::Tcp ? "tcp" : "ws";
  f.payload = payload;
  net::io_context caller_ioc(1), echo_ioc(1);
  std::unique_ptr<RawPeer> caller, echo;
  std::thread echo_thread;
  try {
    auto connect = [&](net::io_context& ioc) {
      return std::make_unique<RawPeer>(run_bounded(ioc, connect_link(wire, ep), lim.io_limit, "connect"));
    };
    tevrpc::TevId caller_id = 1, echo_id = 2;  // the relay assigns none
    if (handshake) {
      echo = connect(echo_ioc);
      echo_id = run_bounded(echo_ioc, echo->handshake(), lim.io_limit, "handshake");
      caller = connect(caller_ioc);
      caller_id = run_bounded(caller_ioc, caller->handshake(), lim.io_limit, "handshake");
    } else {  // the relay pairs connections in accept order
      caller = connect(caller_ioc);
      echo = connect(echo_ioc);
    }
    net::co_spawn(echo_ioc, echo_calls(*echo), [](std::exception_ptr) {});  // ends when the link closes
    echo_ioc.restart();
    echo_thread = std::thread([&] { echo_ioc.run(); });

    auto limit = seconds(lim.closed_seconds + lim.window_seconds) + lim.io_limit;
    run_bounded(caller_ioc, drive_calls(*caller, encode_call(caller_id, echo_id, msgpack_payload(payload)), lim, f),
                limit, "calls");
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  if (echo) net::post(echo_ioc, [&] { echo->link().close(); });
  if (echo_thread.joinable()) echo_thread.join();
  if (caller) caller->link().close();
  std::sort(f.latencies_ns.begin(), f.latencies_ns.end());
  return f;
}

// ---- NATS: request/reply echo between two libnats clients ----

struct NatsError : std::runtime_error {
  NatsError(const char* what, natsStatus s) : std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s)) {}
};

void nats_check(natsStatus s, const char* what) {
  if (s != NATS_OK) throw NatsError(what, s);
}

constexpr const char* kEchoSubject = "bench.echo";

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
    natsStatus s = natsConnection_PublishRequest(nc, kEchoSubject, inbox, payload.data(),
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

Figures run_nats(const std::string& url, bool send_asap, std::size_t payload_len, const Limits& lim) {
  Figures f;
  f.system = send_asap ? "nats-asap" : "nats";
  f.wire = "tcp";
  f.payload = payload_len;
  try {
    NatsConn responder(url, send_asap), requester(url, send_asap);
    NatsSub echo_sub;
    nats_check(natsConnection_Subscribe(&echo_sub.sub, responder.nc, kEchoSubject, nats_echo, nullptr), "subscribe");
    nats_check(natsConnection_FlushTimeout(responder.nc, 5000), "flush");

    std::string payload = msgpack_payload(payload_len);
    std::uint32_t id = 0;
    for (ClosedLoop loop(lim); loop.more();) {
      store_le32(payload.data() + payload.size() - 4, ++id);
      natsMsg* reply = nullptr;
      auto t0 = Clock::now();
      nats_check(natsConnection_Request(&reply, requester.nc, kEchoSubject, payload.data(),
                                        static_cast<int>(payload.size()), 5000),
                 "request");
      auto t1 = Clock::now();
      bool ok = static_cast<std::size_t>(natsMsg_GetDataLength(reply)) == payload.size() &&
                load_le32(natsMsg_GetData(reply) + payload.size() - 4) == id;
      natsMsg_Destroy(reply);
      if (!ok) throw std::runtime_error("unexpected reply to request " + std::to_string(id));
      loop.done(t0, t1, f.latencies_ns);
    }

    NatsWindow w;
    natsInbox* inbox = nullptr;
    nats_check(natsInbox_Create(&inbox), "inbox");
    NatsSub reply_sub;
    w.nc = requester.nc;
    w.inbox = inbox;
    w.payload = payload;
    w.id = id;
    w.next_answer = id + 1;
    natsStatus s = natsConnection_Subscribe(&reply_sub.sub, requester.nc, inbox, nats_reply, &w);
    if (s == NATS_OK) s = natsConnection_FlushTimeout(requester.nc, 5000);
    if (s != NATS_OK) {
      natsInbox_Destroy(inbox);
      throw NatsError("reply subscription", s);
    }
    Clock::time_point start;
    {
      std::unique_lock lock(w.mutex);
      start = Clock::now();
      w.stop_sending = start + seconds(lim.window_seconds);
      for (int k = 0; k < lim.window && w.sending; ++k) w.publish_next();
      auto deadline = w.stop_sending + lim.io_limit;
      if (!w.finished.wait_until(lock, deadline, [&] { return !w.sending && w.done == w.sent; }))
        w.error = "replies did not arrive in time";
      f.window_calls = w.done;
      f.round_trips = w.next_answer - 1;
      f.window_seconds = duration<double>(Clock::now() - start).count();
      f.error = w.error;
    }
    // Stop deliveries before `w` goes away.
    natsSubscription_Unsubscribe(reply_sub.sub);
    natsSubscription_Destroy(reply_sub.sub);
    reply_sub.sub = nullptr;
    natsInbox_Destroy(inbox);
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  std::sort(f.latencies_ns.begin(), f.latencies_ns.end());
  return f;
}

// ---- the run ----

struct Options {
  std::string router;
  std::string relay;
  std::vector<std::size_t> payloads{64, 4096};
  std::vector<std::string> wires{"tcp", "ws"};
  std::vector<std::string> systems{"nats", "floor", "router"};
  std::vector<std::string> router_env{"TEVRPC_LOG_LEVEL=warn"};  // the router logs at warning level
  int repeat = 3;  // passes over every case; the report gives medians
  Limits limits;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  auto here = std::filesystem::canonical("/proc/self/exe").parent_path();  // <build>/bench
  o.router = (here.parent_path() / "tests/support/tevrpc-test-router").string();
  o.relay = (here.parent_path() / "tests/support/relay-floor").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--router") o.router = value();
    else if (a == "--relay") o.relay = value();
    else if (a == "--rounds") o.limits.rounds = std::clamp(std::stoi(value()), 1, 1000000);
    else if (a == "--seconds") o.limits.window_seconds = o.limits.closed_seconds = std::clamp(std::stod(value()), 0.1, 60.0);
    else if (a == "--router-env") o.router_env.push_back(value());
    else if (a == "--wires") o.wires = split(value());
    else if (a == "--systems") o.systems = split(value());
    else if (a == "--repeat") o.repeat = std::clamp(std::stoi(value()), 1, 20);
    else if (a == "--payloads") {
      o.payloads.clear();
      for (auto& p : split(value())) o.payloads.push_back(std::clamp<std::size_t>(std::stoul(p), 16, 1 << 20));
    } else throw std::runtime_error("unknown argument " + a);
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

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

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
    r.p50_us = median(p50);
    r.p99_us = median(p99);
    r.calls_per_second = median(rate);
    r.server_cpu_us = median(cpu);
    rows.push_back(std::move(r));
  }
  return rows;
}

void print_row(const Summary& r) {
  if (!r.error.empty()) {
    std::printf("%-9s %-4s %7zu   failed: %s\n", r.system.c_str(), r.wire.c_str(), r.payload, r.error.c_str());
    if (r.runs == 0) return;
  }
  auto us = [&](double v) { return r.has_latency ? fmt::format("{:.1f}", v) : std::string("n/a"); };
  std::printf("%-9s %-4s %7zu %9s %9s %10.0f %10.0f %10.1f %8zu %5zu\n", r.system.c_str(), r.wire.c_str(), r.payload,
              us(r.p50_us).c_str(), us(r.p99_us).c_str(), r.calls_per_second, 2 * r.calls_per_second, r.server_cpu_us,
              r.samples, r.runs);
}

const Summary* find(const std::vector<Summary>& rows, const std::string& system, const std::string& wire,
                    std::size_t payload) {
  for (auto& r : rows)
    if (r.system == system && r.wire == wire && r.payload == payload && r.runs > 0) return &r;
  return nullptr;
}

// User plus system CPU time that process `pid` has used so far, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs `run` and charges it the CPU time that `server` used meanwhile.
Figures with_server_cpu(pid_t server, const std::function<Figures()>& run) {
  double before = process_cpu_seconds(server);
  Figures f = run();
  f.server_cpu_seconds = process_cpu_seconds(server) - before;
  return f;
}

// One pass over every wanted system and case; appends to `all`.
void measure_once(const Options& o, std::vector<Figures>& all) {
  const auto& lim = o.limits;
  auto loopback = net::ip::address_v4::loopback();
  auto wanted = [&](const char* system) {
    return std::find(o.systems.begin(), o.systems.end(), system) != o.systems.end();
  };
  if (wanted("nats")) {
    std::fprintf(stderr, "nats-server...\n");
    support::NatsServer nats;
    for (bool send_asap : {false, true})
      for (auto p : o.payloads)
        all.push_back(with_server_cpu(nats.pid(), [&] { return run_nats(nats.url(), send_asap, p, lim); }));
  }
  if (wanted("floor")) {
    std::fprintf(stderr, "relay floor...\n");
    std::string ready;
    auto relay = start_ready({o.relay}, ready);
    tcp::endpoint ep(loopback, port_of_line(ready));
    for (auto p : o.payloads)
      all.push_back(with_server_cpu(relay->pid(), [&] { return run_raw("floor", Wire::Tcp, ep, false, p, lim); }));
  }
  for (const auto& wire : o.wires) {
    if (!wanted("router")) break;
    if (!std::filesystem::exists(o.router)) {
      std::fprintf(stderr, "router program %s not found: router rows skipped\n", o.router.c_str());
      break;
    }
    std::fprintf(stderr, "router over %s...\n", wire.c_str());
    unsigned short port = support::free_loopback_port();
    std::string ready;
    auto router = start_ready({o.router, wire + "://127.0.0.1:" + std::to_string(port)}, ready, o.router_env);
    tcp::endpoint ep(loopback, port);
    for (auto p : o.payloads)
      all.push_back(with_server_cpu(router->pid(), [&] {
        return run_raw("router", wire == "ws" ? Wire::Ws : Wire::Tcp, ep, true, p, lim);
      }));
  }
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  const auto& lim = o.limits;
  std::vector<Figures> all;
  for (int i = 0; i < o.repeat; ++i) {
    std::fprintf(stderr, "pass %d of %d\n", i + 1, o.repeat);
    measure_once(o, all);
  }
  const auto rows = summarise(all);

  std::printf("\nround trips on loopback: one caller, one echoing peer; medians over %d passes\n", o.repeat);
  std::printf("closed loop: up to %d round trips (after %d warm-up) or %.1f s; then %d calls in flight for %.1f s\n",
              lim.rounds, lim.warmup, lim.closed_seconds, lim.window, lim.window_seconds);
  std::printf("rt/s, msg/s: round trips and messages through the server per second (a round trip is a Call and its Result)\n");
  std::printf("cpu us/rt: CPU time of the server process (router, relay, nats-server) per round trip\n");
  std::printf("nats: libnats defaults (its flusher thread batches writes); nats-asap: each publication written at once\n");
  std::printf("floor: relay-floor, a one-thread process copying bytes between the two peers' TCP connections\n\n");
  std::printf("%-9s %-4s %7s %9s %9s %10s %10s %10s %8s %5s\n", "system", "wire", "payload", "p50 us", "p99 us",
              "rt/s @64", "msg/s @64", "cpu us/rt", "samples", "runs");
  for (const auto& r : rows) print_row(r);

  std::printf("\nratios; targets: router msg/s at 64 in flight >= best nats msg/s, router p50 <= 2 x floor p50\n");
  for (auto p : o.payloads) {
    const Summary* floor = find(rows, "floor", "tcp", p);
    // The reference is NATS at its best: the faster mode for throughput, the quicker for latency.
    const Summary* nats_rate = nullptr;
    const Summary* nats_p50 = nullptr;
    for (const char* mode : {"nats", "nats-asap"}) {
      const Summary* n = find(rows, mode, "tcp", p);
      if (!n) continue;
      if (!nats_rate || n->calls_per_second > nats_rate->calls_per_second) nats_rate = n;
      if (n->has_latency && (!nats_p50 || n->p50_us < nats_p50->p50_us)) nats_p50 = n;
    }
    for (const auto& wire : o.wires) {
      const Summary* r = find(rows, "router", wire, p);
      if (!r) continue;
      std::printf("router %-3s %5zu B:", wire.c_str(), p);
      if (floor && !r->has_latency) std::printf("  p50 MISSED (no closed-loop round trip in time);");
      if (floor && r->has_latency) {
        double ratio = r->p50_us / floor->p50_us;
        std::printf("  p50 %.2fx floor (%s), p99 %.2fx floor, msg/s %.2fx floor;", ratio,
                    ratio <= 2.0 ? "met" : "MISSED", r->p99_us / floor->p99_us,
                    r->calls_per_second / floor->calls_per_second);
      }
      if (nats_rate) {
        double ratio = r->calls_per_second / nats_rate->calls_per_second;
        std::printf("  msg/s %.2fx %s (%s)", ratio, nats_rate->system.c_str(), ratio >= 1.0 ? "met" : "MISSED");
      }
      if (nats_p50 && r->has_latency) std::printf(", p50 %.2fx %s", r->p50_us / nats_p50->p50_us, nats_p50->system.c_str());
      std::printf("\n");
    }
  }
  bool failed = std::any_of(rows.begin(), rows.end(), [](const Summary& r) { return !r.error.empty(); });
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
