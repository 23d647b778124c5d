// Router round trips against NATS and a plain byte relay, on loopback.
//
// Two raw peers exchange Call -> Result through a tevrpc-test-router process
// (memory cache, log level warn), over tcp and ws; the same pattern runs
// between two NATS clients through nats-server, and between two plain
// sockets through relay-floor (which copies bytes, nothing else). For each
// payload size (64 B, 4 KiB): closed-loop latency (p50, p99) and throughput
// with 64 calls in flight (round trips per second; each is two messages).
//
//   build/bench/router_bench [seconds-per-throughput-run]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nats/nats.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log.hpp"

#include "support/child_process.hpp"
#include "support/nats_server.hpp"
#include "support/redis_server.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/transport/transport.hpp"
#include "tevrpc/transport/uri.hpp"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using tevrpc::TevRpcMessage;
using M = tevrpc::TevRpcMessage;

constexpr int kInFlight = 64;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double round_trips_per_s = 0;
};

struct Plan {
  std::size_t payload;
  int closed_loop_rounds;
  std::chrono::milliseconds throughput_run;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// ---- tevrpc through the router ------------------------------------------

struct RpcPeer {
  tevrpc::transport::MessageStreamPtr stream;
  tevrpc::transport::MessageSinkPtr sink;
  tevrpc::TevId id = 0;
};

net::awaitable<RpcPeer> rpc_join(std::string url) {
  auto uri = tevrpc::transport::uri::TevRpcUri::parse(url);
  tevrpc::transport::ConnectOptions options;  // named: see the note on co_await temporaries
  auto t = co_await tevrpc::transport::TevRpcTransport::connect(std::move(*uri), options);
  if (!t) throw std::runtime_error("connect failed: " + t.error().display());
  RpcPeer p{t->message_stream(), t->message_sink(), 0};
  TevRpcMessage hs = M::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0}};
  hs.set_header_lengths();
  (void)p.sink->send(std::move(hs));
  (void)co_await p.sink->flush();
  auto answer = co_await p.stream->next();
  if (!answer || !*answer) throw std::runtime_error("no handshake answer");
  p.id = (*answer)->hdr().dst_id;
  co_return p;
}

TevRpcMessage make_call(tevrpc::TevId src, tevrpc::TevId dst, std::uint32_t call_id, const std::string& payload) {
  M::Call c;
  c.hdr.src_id = src;
  c.hdr.dst_id = dst;
  c.msg = {call_id, 1, 1};
  c.raw = payload;
  TevRpcMessage m(std::move(c));
  m.set_header_lengths();
  return m;
}

// Answers every Call with a Result carrying the same bytes. Owns the peer:
// it may outlive the run that started it.
net::awaitable<void> rpc_echo(std::shared_ptr<RpcPeer> peer) {
  RpcPeer& server = *peer;
  while (true) {
    auto m = co_await server.stream->next();
    if (!m || !*m) co_return;
    auto* c = (*m)->get_if<M::Call>();
    if (c == nullptr) continue;
    M::Result r;
    r.hdr.flags = tevrpc::kFlagResponse;
    r.hdr.src_id = c->hdr.dst_id;
    r.hdr.dst_id = c->hdr.src_id;
    r.msg = {c->msg.call_id, c->msg.iface_id, c->msg.proc_id};
    r.raw = std::move(c->raw);
    TevRpcMessage out(std::move(r));
    out.set_header_lengths();
    (void)server.sink->send(std::move(out));
    if (!server.stream->ready()) (void)co_await server.sink->flush();
  }
}

net::awaitable<Figures> rpc_run(std::string url, Plan plan) {
  auto client = co_await rpc_join(url);
  auto server = std::make_shared<RpcPeer>(co_await rpc_join(url));
  auto ex = co_await net::this_coro::executor;
  net::co_spawn(ex, rpc_echo(server), [](std::exception_ptr) {});
  const std::string payload(plan.payload, 'p');
  Figures f;
  std::vector<double> lat;
  for (int i = 0; i < plan.closed_loop_rounds + 200; ++i) {
    auto t0 = Clock::now();
    (void)client.sink->send(make_call(client.id, server->id, static_cast<std::uint32_t>(i), payload));
    (void)co_await client.sink->flush();
    auto m = co_await client.stream->next();
    if (!m || !*m) throw std::runtime_error("router closed the connection");
    if (i >= 200) lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.p50_us = percentile(lat, 0.50);
  f.p99_us = percentile(lat, 0.99);

  std::uint32_t next_id = 0;
  for (int i = 0; i < kInFlight; ++i) (void)client.sink->send(make_call(client.id, server->id, next_id++, payload));
  (void)co_await client.sink->flush();
  std::uint64_t done = 0;
  const auto start = Clock::now();
  const auto end = start + plan.throughput_run;
  while (Clock::now() < end) {
    auto m = co_await client.stream->next();
    if (!m || !*m) throw std::runtime_error("router closed the connection");
    ++done;
    (void)client.sink->send(make_call(client.id, server->id, next_id++, payload));
    if (!client.stream->ready()) (void)co_await client.sink->flush();
  }
  f.round_trips_per_s = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  (void)co_await client.sink->flush();  // the last calls may still be queued
  for (int i = 0; i < kInFlight; ++i) (void)co_await client.stream->next();  // drain
  co_return f;
}

Figures bench_router(const std::string& scheme, Plan plan) {
  const auto port = support::free_loopback_port();
  const std::string url = scheme + "://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env{"TEVRPC_LOG_LEVEL=warn"};
  if (const char* t = std::getenv("TEVRPC_THREADS")) env.push_back(std::string("TEVRPC_THREADS=") + t);
  support::ChildProcess router({support::support_program("tevrpc-test-router"), url}, env);
  if (router.read_line(std::chrono::seconds(10)).rfind("ready", 0) != 0) throw std::runtime_error("router not ready");
  net::io_context ioc;
  auto run = rpc_run(url + "/", plan);
  auto fut = net::co_spawn(ioc, std::move(run), net::use_future);
  // Until the run is over; the echoing peer is then dropped with the runtime.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  return fut.get();
}

// ---- plain sockets ------------------------------------------------------

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("write failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The same bytes as a Call of that payload, relayed and echoed unchanged.
Figures bench_floor(Plan plan) {
  const auto port = support::free_loopback_port();
  support::ChildProcess relay({support::support_program("relay-floor"), std::to_string(port)});
  if (relay.read_line(std::chrono::seconds(10)) != "ready") throw std::runtime_error("relay not ready");
  int client = connect_loopback(port);
  int server = connect_loopback(port);
  const std::size_t size = 24 + plan.payload;
  std::thread echo([&] {
    std::string buf(size, '\0');
    while (read_exact(server, buf.data(), size)) write_all(server, buf.data(), size);
  });
  std::string msg(size, 'p');
  std::string in(size, '\0');
  Figures f;
  std::vector<double> lat;
  for (int i = 0; i < plan.closed_loop_rounds + 200; ++i) {
    auto t0 = Clock::now();
    write_all(client, msg.data(), size);
    read_exact(client, in.data(), size);
    if (i >= 200) lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.p50_us = percentile(lat, 0.50);
  f.p99_us = percentile(lat, 0.99);
  std::string burst;
  for (int i = 0; i < kInFlight; ++i) burst += msg;
  write_all(client, burst.data(), burst.size());
  std::uint64_t done = 0;
  const auto start = Clock::now();
  while (Clock::now() < start + plan.throughput_run) {
    read_exact(client, in.data(), size);
    ++done;
    write_all(client, msg.data(), size);
  }
  f.round_trips_per_s = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < kInFlight; ++i) read_exact(client, in.data(), size);
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
  echo.join();
  ::close(server);
  return f;
}

// ---- NATS ---------------------------------------------------------------

void nats_check(natsStatus s, const char* what) {
  if (s != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s));
}

natsConnection* nats_connect(const std::string& url) {
  natsOptions* opts = nullptr;
  nats_check(natsOptions_Create(&opts), "options");
  nats_check(natsOptions_SetURL(opts, url.c_str()), "url");
  nats_check(natsOptions_SetSendAsap(opts, true), "send asap");
  natsConnection* nc = nullptr;
  nats_check(natsConnection_Connect(&nc, opts), "connect");
  natsOptions_Destroy(opts);
  return nc;
}

void nats_echo(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  natsConnection_Publish(nc, "rsp", natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

Figures bench_nats(const support::NatsServer& server, Plan plan) {
  natsConnection* client = nats_connect(server.url());
  natsConnection* responder = nats_connect(server.url());
  natsSubscription* req_sub = nullptr;
  natsSubscription* rsp_sub = nullptr;
  nats_check(natsConnection_Subscribe(&req_sub, responder, "req", nats_echo, nullptr), "subscribe req");
  nats_check(natsConnection_SubscribeSync(&rsp_sub, client, "rsp"), "subscribe rsp");
  natsSubscription_SetPendingLimits(rsp_sub, -1, -1);
  natsSubscription_SetPendingLimits(req_sub, -1, -1);
  nats_check(natsConnection_Flush(responder), "flush");
  nats_check(natsConnection_Flush(client), "flush");
  const std::string payload(24 + plan.payload, 'p');
  auto round = [&] {
    natsMsg* m = nullptr;
    nats_check(natsSubscription_NextMsg(&m, rsp_sub, 5000), "reply");
    natsMsg_Destroy(m);
  };
  Figures f;
  std::vector<double> lat;
  for (int i = 0; i < plan.closed_loop_rounds + 200; ++i) {
    auto t0 = Clock::now();
    nats_check(natsConnection_Publish(client, "req", payload.data(), static_cast<int>(payload.size())), "publish");
    round();
    if (i >= 200) lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.p50_us = percentile(lat, 0.50);
  f.p99_us = percentile(lat, 0.99);
  for (int i = 0; i < kInFlight; ++i) natsConnection_Publish(client, "req", payload.data(), static_cast<int>(payload.size()));
  std::uint64_t done = 0;
  const auto start = Clock::now();
  while (Clock::now() < start + plan.throughput_run) {
    round();
    ++done;
    natsConnection_Publish(client, "req", payload.data(), static_cast<int>(payload.size()));
  }
  f.round_trips_per_s = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < kInFlight; ++i) round();
  natsSubscription_Destroy(req_sub);
  natsSubscription_Destroy(rsp_sub);
  natsConnection_Destroy(client);
  natsConnection_Destroy(responder);
  return f;
}

void print(const char* name, std::size_t payload, const Figures& f) {
  std::printf("%-12s %6zu B   p50 %8.1f us   p99 %8.1f us   %10.0f round trips/s (64 in flight)\n", name, payload,
              f.p50_us, f.p99_us, f.round_trips_per_s);
}

}  // namespace

int main(int argc, char** argv) {
  base::set_logger_factory([](const std::string& target) {
    static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>(target, sink);
    l->set_level(spdlog::level::warn);
    return l;
  });
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto run = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 3000);
  support::NatsServer nats;
  for (std::size_t payload : {std::size_t{64}, std::size_t{4096}}) {
    Plan plan{payload, 5000, run};
    auto floor = bench_floor(plan);
    print("floor", payload, floor);
    auto natsf = bench_nats(nats, plan);
    print("nats", payload, natsf);
    for (const char* scheme : {"tcp", "ws"}) {
      auto r = bench_router(scheme, plan);
      print((std::string("router ") + scheme).c_str(), payload, r);
      std::printf("  %s/%zu: throughput %.2fx nats; p50 %.2fx floor, p99 %.2fx floor\n", scheme, payload,
                  r.round_trips_per_s / natsf.round_trips_per_s, r.p50_us / floor.p50_us, r.p99_us / floor.p99_us);
    }
  }
  nats_Close();
  return 0;
}
