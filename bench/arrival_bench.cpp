// The whole server program (kiv-server, built next to this benchmark) on the
// MongoDB stand-in, met by many peers at once. Two phases:
//
// "arrival": --peers peers (1,000) connect over ws at the same moment, three
// rounds: each does the router's Handshake only (the floor); each does the
// Handshake and then GetId without an identity (Register, Resolve "kiv",
// Bind KivServer, Call GetId: a new identity is drawn and stored); each does
// the same with the identity and token of the round before (confirmed).
// Per round: the time from the first connect to the last answer, the server's
// CPU per peer, and the stand-in's (a Python process; apart, so that the
// server's own cost is visible). Every peer must be answered with code 0 and
// none refused or timed out. Each pass starts with an empty identities
// collection.
//
// "pop": one pair of peers makes round trips through the server's router
// (closed loop) while --pop other peers (1,000) each send a Verify request
// with a valid proof-of-possession token at once (a burst; each burst by
// peers of its own, all connected beforehand); quiet windows and bursts
// alternate, and the pair's p50 during the bursts is compared with its
// p50 in the quiet windows of the same run.
//
// The program binds the REST port 10255 on every interface: run this in a
// network namespace of its own (scripts/bench does).
//
//   arrival_bench [--server PATH] [--peers N] [--pop N] [--repeat N] [--bursts N] [--systems arrival,pop]
//                 [--log-level LEVEL]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "auth/token_service.hpp"
#include "bench_options.hpp"
#include "db/pool.hpp"
#include "support/async_harness.hpp"
#include "support/child_process.hpp"
#include "support/http_stub.hpp"
#include "support/loopback.hpp"
#include "support/mongo_standin.hpp"
#include "support/process_stats.hpp"
#include "support/raw_peer.hpp"
#include "support/test_keys.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/msgpack_codec.hpp"

namespace arrival_bench {

using namespace support;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using M = tevrpc::TevRpcMessage;
using tevrpc::TevId;
namespace iface = kiv_server::tev::kiv_server_iface;

constexpr unsigned short kRestPort = 10255;            // fixed in the program
constexpr auto kPeerLimit = std::chrono::seconds(30);  // one peer's whole arrival
constexpr auto kIoLimit = std::chrono::seconds(10);

struct Options {
  std::string server;
  std::size_t peers = 1000;
  std::size_t pop = 1000;
  int repeat = 3;   // arrival rounds of each kind; the report gives medians
  int bursts = 5;   // PoP bursts, each after a quiet window, each by --pop peers of its own
  std::vector<std::string> systems{"arrival", "pop"};
  std::string log_level = "warn";  // the router benchmarks log at warning level too
};

Options parse(int argc, char** argv) {
  Options o;
  o.server = (bench::build_dir() / "kiv-server").string();
  for (bench::Args args(argc, argv); args.next();) {
    const auto& a = args.name();
    if (a == "--server")
      o.server = args.value();
    else if (a == "--peers")
      o.peers = std::clamp<std::size_t>(std::stoul(args.value()), 1, 20000);
    else if (a == "--pop")
      o.pop = std::clamp<std::size_t>(std::stoul(args.value()), 1, 20000);
    else if (a == "--repeat")
      o.repeat = std::clamp(std::stoi(args.value()), 1, 20);
    else if (a == "--bursts")
      o.bursts = std::clamp(std::stoi(args.value()), 1, 20);
    else if (a == "--systems")
      o.systems = bench::split(args.value());
    else if (a == "--log-level")
      o.log_level = args.value();
    else
      args.unknown();
  }
  if (o.pop * static_cast<std::size_t>(o.bursts) > 10000)
    throw std::runtime_error("--pop times --bursts is at most 10000 (connections held at once)");
  return o;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile_us(std::vector<std::int64_t>& ns, double q) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
  return static_cast<double>(ns[i]) / 1000.0;
}

void print_target(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("target  %-46s %-26s %-16s %s\n", what.c_str(), figure.c_str(), goal.c_str(), met ? "met" : "MISSED");
}

// ---- the program and its stand-ins ----

class Server {
 public:
  explicit Server(const Options& o)
      : server_(o.server),
        log_level_(o.log_level),
        dir_(std::filesystem::temp_directory_path() / ("kiv-arrival-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const auto& keys = support::rsa_key(0);
    std::ofstream(dir_ / "private.pem") << keys.pkcs8_pem;
    std::ofstream(dir_ / "public.pem") << keys.public_pem;
    auto key = kiv_server::auth::parse_private_key_pem(keys.pkcs8_pem);
    if (!key) throw std::runtime_error("private key: " + key.error().display());
    tokens_.private_key = std::move(*key);

    const unsigned short port = reserved_.port();
    endpoint_ = tcp::endpoint(net::ip::address_v4::loopback(), port);
    start();
  }
  ~Server() {
    program_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Stops the program and starts it again on the same database: what it
  // holds in memory (its shares of new identities among them) starts anew.
  void restart() {
    program_.reset();
    start();
  }

  const tcp::endpoint& endpoint() const { return endpoint_; }
  // Empties the identities collection (its indexes stay): the stand-in's
  // unique checks scan the whole collection, so that each pass would
  // otherwise find it larger than the one before.
  void clear_identities() const {
    const std::string reply = database_.command(std::string(kiv_server::db::kDatabaseName),
                                                R"({"delete": "orvo_id", "deletes": [{"q": {}, "limit": 0}]})");
    if (reply.rfind("error", 0) == 0) throw std::runtime_error("clearing the identities: " + reply);
  }
  pid_t pid() const { return program_->pid(); }
  pid_t database_pid() const { return database_.pid(); }
  const kiv_server::auth::TokenService& tokens() const { return tokens_; }

 private:
  void start() {
    const std::string url = "ws://127.0.0.1:" + std::to_string(endpoint_.port());
    program_.emplace(
        std::vector<std::string>{server_, "--mode", "onprem", "--level", log_level_, "--kiv-router-listener-url", url,
                                 "--kiv-router-external-url", url, "--db_url", database_.url(), "--key-pair",
                                 (dir_ / "private.pem").string(), (dir_ / "public.pem").string(), "--morsk-url",
                                 morsk_.url("")},
        ChildProcess::Options{.env = {"KIV_API_KEY=arrival-bench-api-key", "MORSK_AUTHENTICATION_KEY=morsk-key"},
                              .merge_stderr = true,
                              .grace = std::chrono::seconds(20)});
    program_->forward_output();  // its lines go to our standard error
    // Ready once the REST listener, which starts last, accepts.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (int fd = connect_loopback(kRestPort); fd >= 0) {
        ::close(fd);
        break;
      }
      if (!program_->running()) throw std::runtime_error("the server ended at start (see its lines above)");
      if (Clock::now() > deadline) throw std::runtime_error("the server did not start in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string server_;
  std::string log_level_;
  std::filesystem::path dir_;
  MongoStandin database_;
  HttpStub morsk_{std::nullopt, {"morsk_stub"}};
  kiv_server::auth::TokenService tokens_;
  PortReservation reserved_;  // the program's port, held until it is gone
  tcp::endpoint endpoint_;
  std::optional<ChildProcess> program_;
};

// CPU seconds of the server and of the database stand-in, read together.
struct CpuMark {
  double server = 0, database = 0;
  static CpuMark of(const Server& s) { return {process_cpu_seconds(s.pid()), process_cpu_seconds(s.database_pid())}; }
};

// ---- one peer over raw messages ----

std::string encoded(M m) {
  m.set_header_lengths();
  std::string out;
  (void)m.write_to(out);  // writing to memory cannot fail
  return out;
}

tevrpc::TevRpcHdr hdr(TevId src, TevId dst, std::uint16_t flags = 0) {
  tevrpc::TevRpcHdr h;
  h.src_id = src;
  h.dst_id = dst;
  h.flags = flags;
  return h;
}

// A peer of the benchmark: its connection and the ids the router gave it.
struct Peer {
  std::unique_ptr<RawPeer> raw;
  TevId id = 0;
  TevId router = 0;
  const char* waiting_for = nullptr;  // the request last sent, until its answer

  // The next message, decoded.
  net::awaitable<M> next() {
    while (!raw->has_message()) co_await raw->fill();
    tevrpc::ByteReader in(*raw->pop());
    auto m = M::read_from(in);
    if (!m) throw std::runtime_error("undecodable message: " + m.error().display());
    co_return std::move(m).value();
  }
  // Sends `m` and returns the answer, which must be a response of kind `Want`.
  template <class Want>
  net::awaitable<Want> ask(M m, const char* what) {
    const std::string bytes = encoded(std::move(m));
    waiting_for = what;
    co_await raw->link().write(bytes);
    M answer = co_await next();
    waiting_for = nullptr;
    auto* got = answer.get_if<Want>();
    if (!got || !answer.hdr().is_response()) throw std::runtime_error(std::string("unexpected answer to ") + what);
    if (answer.hdr().flags & tevrpc::kFlagFailure)
      throw std::runtime_error(fmt::format("{} refused (flags {:#06x})", what, answer.hdr().flags));
    co_return std::move(*got);
  }
};

// Peers come from many hosts: peer i from 127.0.1.(1 + i / kPeersPerSource)
// (all of 127/8 is loopback), so that no address has more connections in
// their handshakes at once than the listener allows one source (64).
constexpr std::size_t kPeersPerSource = 16;
net::ip::address source_address(std::size_t i) {
  const auto n = static_cast<std::uint32_t>(i / kPeersPerSource);
  return net::ip::address_v4((127u << 24) | ((1u << 8) + 1 + n));
}

net::awaitable<Peer> connect_and_handshake(net::ip::address from, tcp::endpoint ep) {
  Peer p;
  auto link = co_await connect_link(Wire::Ws, ep, from);
  p.raw = std::make_unique<RawPeer>(std::move(link));
  M hs = M::Handshake{{}, {1, 0, 0x0001, 0, 0, 0}};
  auto answer = co_await p.ask<M::Handshake>(std::move(hs), "the Handshake");
  p.id = answer.hdr.dst_id;
  p.router = answer.hdr.src_id;
  co_return p;
}

// What a peer holds after GetId.
struct Credentials {
  std::string identity;
  std::string token;  // 16 bytes, GUID layout
};

// The KivServer interface with its procedure names, as a client registers it.
tevrpc::TevRpcIfaceDef kiv_server_def() {
  const auto desc = iface::iface_desc();
  tevrpc::TevRpcIfaceDef def;
  def.flags = tevrpc::kDefFlagName;
  def.name = desc.name;
  for (const auto& p : desc.procs) def.procs.push_back({p.id, tevrpc::kDefFlagName, p.name});
  return def;
}

// Register, Resolve "kiv", Bind, Call GetId with `presented` (or nothing).
net::awaitable<Credentials> get_id(Peer& p, const std::optional<Credentials>& presented) {
  M reg = M::Register{hdr(p.id, p.router), {{kiv_server_def()}}};
  auto registered = co_await p.ask<M::Register>(std::move(reg), "Register");
  if (registered.msg.ifaces.size() != 1) throw std::runtime_error("Register answered without the interface");
  const auto& def = registered.msg.ifaces.front();
  std::optional<std::uint16_t> get_id_proc;
  for (const auto& proc : def.procs)
    if (proc.name == "GetId") get_id_proc = proc.id;
  if (!get_id_proc) throw std::runtime_error("Register answered without GetId");

  M resolve =
      M::Resolve{hdr(p.id, p.router), {0, tevrpc::TevRpcIdentityMsg{tevrpc::TevRpcIdentityType::Upn, 0, "kiv"}}};
  auto kiv = (co_await p.ask<M::Resolve>(std::move(resolve), "Resolve \"kiv\"")).msg.node_id;

  tevrpc::TevRpcIfaceDef bound;
  bound.id = def.id;
  for (const auto& proc : kiv_server_def().procs) bound.procs.push_back({proc.id, 0, {}});
  M bind = M::Bind{hdr(p.id, kiv), {{std::move(bound)}}};
  (void)co_await p.ask<M::Bind>(std::move(bind), "Bind");

  kiv_server::tev::msgpack::Writer args;
  args.array(2).str(presented ? presented->identity : "").bin(presented ? presented->token : "");
  M call = M::Call{hdr(p.id, kiv), {1, def.id, *get_id_proc}, args.bytes()};
  auto result = co_await p.ask<M::Result>(std::move(call), "GetId");
  kiv_server::tev::msgpack::Reader r(result.raw);
  r.array();
  auto code = r.i32();
  auto identity = r.str();
  auto token = r.bin();
  if (!r.ok() || !code) throw std::runtime_error("GetId answered with an undecodable result");
  if (*code != 0) throw std::runtime_error(fmt::format("GetId answered code {}", *code));
  if (identity->empty() || token->size() != 16) throw std::runtime_error("GetId answered without an identity");
  if (presented && (*identity != presented->identity || *token != presented->token))
    throw std::runtime_error("GetId did not confirm the presented identity");
  co_return Credentials{std::move(*identity), std::move(*token)};
}

// ---- arrival ----

enum class Round { Handshake, GetIdNew, GetIdAgain };

const char* round_name(Round r) {
  switch (r) {
    case Round::Handshake: return "handshake only";
    case Round::GetIdNew: return "GetId, new identities";
    case Round::GetIdAgain: return "GetId, their identities";
  }
  return "?";
}

struct RoundFigures {
  Round round = Round::Handshake;
  std::size_t peers = 0, answered = 0, refused = 0, timed_out = 0;
  double seconds = 0;                       // first connect to last answer
  double server_cpu = 0, database_cpu = 0;  // seconds, over the same time
  std::string first_failure;
};

// The client: a 4-thread io_context kept running for the whole benchmark.
class Client {
 public:
  Client() : work_(net::make_work_guard(ioc_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Client() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  net::io_context& ioc() { return ioc_; }
  // The executor of one peer's tasks: its link is used by one thread at a time
  // (the client runs on several).
  net::strand<net::io_context::executor_type> peer_strand() { return net::make_strand(ioc_); }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// `count` peers arrive at once; each ends with its credentials (GetId
// rounds) and keeps its connection until every peer is done.
RoundFigures arrive(Client& client, const Server& server, Round round, std::size_t count,
                    std::vector<Credentials>& credentials) {
  struct Outcome {
    Peer peer;
    bool answered = false, timed_out = false;
    std::string failure;
  };
  std::vector<Outcome> outcomes(count);
  credentials.resize(count);
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t left = count;
  const auto ep = server.endpoint();

  auto one = [&](std::size_t i) -> net::awaitable<void> {
    auto& out = outcomes[i];
    // Ends normally also on a failure: with_timeout waits for the first
    // operation that succeeds.
    auto work = [&]() -> net::awaitable<void> {
      try {
        out.peer = co_await connect_and_handshake(source_address(i), ep);
        if (round != Round::Handshake) {
          std::optional<Credentials> presented;
          if (round == Round::GetIdAgain) presented = credentials[i];
          credentials[i] = co_await get_id(out.peer, presented);
        }
        out.answered = true;
      } catch (const std::exception& e) {
        out.failure = e.what();
      }
    };
    auto bounded = base::with_timeout(work(), kPeerLimit);
    out.timed_out = !co_await std::move(bounded);
    std::lock_guard lock(mutex);
    if (--left == 0) all_done.notify_all();
  };

  RoundFigures f;
  f.round = round;
  f.peers = count;
  const CpuMark before = CpuMark::of(server);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) net::co_spawn(client.peer_strand(), one(i), [](std::exception_ptr) {});
  {
    std::unique_lock lock(mutex);
    all_done.wait_until(lock, start + kPeerLimit + kIoLimit, [&] { return left == 0; });
  }
  f.seconds = duration<double>(Clock::now() - start).count();
  const CpuMark after = CpuMark::of(server);
  f.server_cpu = after.server - before.server;
  f.database_cpu = after.database - before.database;
  for (const auto& o : outcomes) {
    if (o.timed_out)
      ++f.timed_out;
    else if (o.answered)
      ++f.answered;
    else
      ++f.refused;
    if (!o.answered && f.first_failure.empty()) f.first_failure = o.timed_out ? "timed out" : o.failure;
  }
  // Where the peers that timed out were: which answer they waited for.
  std::map<std::string, std::size_t> stuck;
  for (const auto& o : outcomes) {
    if (!o.timed_out) continue;
    const char* at = !o.peer.raw                     ? "the connection or its Handshake"
                     : o.peer.waiting_for != nullptr ? o.peer.waiting_for
                                                     : "nothing (between requests)";
    ++stuck[std::string(at) + (o.answered ? " (answered)" : "") + (o.failure.empty() ? "" : " failure: " + o.failure)];
  }
  for (const auto& [at, n] : stuck) std::fprintf(stderr, "  %zu timed out waiting for %s\n", n, at.c_str());
  // Every peer leaves; the server is given a moment to see them go.
  std::promise<void> closed;
  net::post(client.ioc(), [&] {
    for (auto& o : outcomes)
      if (o.peer.raw) o.peer.raw->link().close();
    closed.set_value();
  });
  closed.get_future().wait_for(kIoLimit);
  {
    std::unique_lock lock(mutex);  // peers still running end within their limit
    all_done.wait_until(lock, Clock::now() + kPeerLimit + kIoLimit, [&] { return left == 0; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return f;
}

struct ArrivalSummary {
  Round round;
  double seconds = 0, server_cpu_us = 0, database_cpu_us = 0;       // medians; cpu per peer
  std::size_t answered = 0, peers = 0, refused = 0, timed_out = 0;  // the worst round
  std::string failure{};
};

std::vector<ArrivalSummary> measure_arrival(const Options& o, Client& client, Server& server) {
  std::vector<RoundFigures> all;
  for (int pass = 0; pass < o.repeat; ++pass) {
    std::fprintf(stderr, "arrival pass %d of %d\n", pass + 1, o.repeat);
    // Each pass is an arrival at a server just started, as the first: its
    // shares of new identities (per address, and in all) are full again.
    if (pass > 0) server.restart();
    server.clear_identities();
    std::vector<Credentials> credentials;
    for (Round r : {Round::Handshake, Round::GetIdNew, Round::GetIdAgain}) {
      all.push_back(arrive(client, server, r, o.peers, credentials));
      const auto& f = all.back();
      std::fprintf(stderr, "  %-26s %6.3f s, %zu of %zu answered (load %s)\n", round_name(r), f.seconds, f.answered,
                   f.peers, load_average().c_str());
      if (f.answered < f.peers) break;  // the next round needs every identity
    }
  }
  std::vector<ArrivalSummary> out;
  for (Round r : {Round::Handshake, Round::GetIdNew, Round::GetIdAgain}) {
    ArrivalSummary s{r};
    std::vector<double> seconds, server, database;
    s.answered = o.peers;
    for (const auto& f : all) {
      if (f.round != r) continue;
      seconds.push_back(f.seconds);
      server.push_back(f.server_cpu * 1e6 / static_cast<double>(f.peers));
      database.push_back(f.database_cpu * 1e6 / static_cast<double>(f.peers));
      s.peers = f.peers;
      if (f.answered <= s.answered) {
        s.answered = f.answered;
        s.refused = f.refused;
        s.timed_out = f.timed_out;
        if (!f.first_failure.empty()) s.failure = f.first_failure;
      }
    }
    if (seconds.empty()) continue;
    s.seconds = median(seconds);
    s.server_cpu_us = median(server);
    s.database_cpu_us = median(database);
    out.push_back(s);
  }
  return out;
}

void print_arrival(const Options& o, const std::vector<ArrivalSummary>& rows) {
  std::printf(
      "\narrival: %zu peers at once over ws, medians of %d rounds each (server: kiv-server on the MongoDB "
      "stand-in); cpu per peer\n",
      o.peers, o.repeat);
  std::printf("%-26s %10s %12s %14s %12s %s\n", "round", "seconds", "answered", "server us/peer", "db us/peer",
              "refused/timed out");
  for (const auto& r : rows) {
    std::printf("%-26s %10.3f %7zu/%-5zu %14.0f %12.0f %zu/%zu %s\n", round_name(r.round), r.seconds, r.answered,
                r.peers, r.server_cpu_us, r.database_cpu_us, r.refused, r.timed_out, r.failure.c_str());
  }
  const ArrivalSummary* floor = nullptr;
  for (const auto& r : rows)
    if (r.round == Round::Handshake) floor = &r;
  for (const auto& r : rows) {
    if (r.round == Round::Handshake || !floor) continue;
    const std::string name = std::string(round_name(r.round));
    print_target(fmt::format("arrival {}: answered", name), fmt::format("{} of {}", r.answered, r.peers),
                 "all, none late", r.answered == r.peers && r.peers > 0);
    std::printf("target  %-46s %-26s\n", fmt::format("arrival {}: time vs handshake only", name).c_str(),
                fmt::format("{:.3f} / {:.3f} s = {:.2f}x", r.seconds, floor->seconds,
                            floor->seconds > 0 ? r.seconds / floor->seconds : 0)
                    .c_str());
    std::printf("target  %-46s %-26s\n", fmt::format("arrival {}: server cpu per GetId", name).c_str(),
                fmt::format("{:.0f} us (floor {:.0f}, db {:.0f})", r.server_cpu_us - floor->server_cpu_us,
                            floor->server_cpu_us, r.database_cpu_us)
                    .c_str());
  }
}

// ---- pop ----

// One pair (caller and echoing peer) and the burst peers, each with its
// Verify request made once.
struct PopFigures {
  std::vector<std::int64_t> quiet_ns, burst_ns;  // the pair's round trips
  std::vector<double> burst_seconds;
  std::vector<double> first_answer_ms, last_answer_ms;  // per burst, after its start
  double server_cpu = 0;  // seconds, over the bursts
  std::size_t verified = 0, verifies = 0;
  std::string error;
};

// Stores `value` in `into` while `better(value, what into holds)`.
template <class Better>
void keep_if(std::atomic<std::int64_t>& into, std::int64_t value, Better better) {
  for (auto seen = into.load(); better(value, seen) && !into.compare_exchange_weak(seen, value);) {
  }
}

PopFigures measure_pop(const Options& o, Client& client, const Server& server) {
  PopFigures f;
  const auto ep = server.endpoint();
  // The burst peers, on the shared client: a group of its own for each
  // burst, so that every Verify is a peer's first proof (as at its arrival).
  const std::size_t total = o.pop * static_cast<std::size_t>(o.bursts);
  std::vector<Peer> burst(total);
  std::vector<std::string> requests(total);
  std::vector<net::strand<net::io_context::executor_type>> strands;  // burst peer i's tasks run on strands[i]
  for (std::size_t i = 0; i < total; ++i) strands.push_back(client.peer_strand());
  auto join = [&](std::size_t i) -> net::awaitable<void> {
    burst[i] = co_await connect_and_handshake(source_address(i), ep);
    const std::string id = fmt::format("pop-bench-{}-{}", ::getpid(), i);
    auto token = kiv_server::auth::create_pop_token(server.tokens(), id, std::nullopt);
    if (!token) throw std::runtime_error("no token: " + token.error().display());
    M::Verify v{hdr(burst[i].id, burst[i].router),
                {static_cast<std::uint32_t>(i)},
                "POST /verify HTTP/1.1\r\nKiv-Id: " + id + "\r\nKiv-Pop-Token: " + *token + "\r\n\r\n"};
    requests[i] = encoded(std::move(v));
  };
  try {
    for (std::size_t group = 0; group < total; group += o.pop) {  // one group joins at a time
      std::vector<std::future<void>> joined;
      for (std::size_t i = group; i < group + o.pop; ++i)
        joined.push_back(net::co_spawn(strands[i], join(i), net::use_future));
      for (auto& j : joined) {
        if (j.wait_for(kPeerLimit) != std::future_status::ready) throw std::runtime_error("burst peers did not join");
        j.get();
      }
    }
  } catch (const std::exception& e) {
    f.error = e.what();
    return f;
  }

  // The pair, each on an io_context of its own (the caller's run by this thread).
  net::io_context caller_ioc(1), echo_ioc(1);
  Peer caller, echo;
  std::thread echo_thread;
  std::atomic<std::size_t> answered{0}, accepted{0}, running{0};
  // When the burst under way started, and when its first and last answers came (ns after it).
  Clock::time_point burst_start;
  std::atomic<std::int64_t> first_answer_ns{0}, last_answer_ns{0};
  std::atomic<bool> failed{false};
  try {
    const auto loopback = net::ip::address(net::ip::address_v4::loopback());
    echo = run_bounded(echo_ioc, connect_and_handshake(loopback, ep), kIoLimit);
    caller = run_bounded(caller_ioc, connect_and_handshake(loopback, ep), kIoLimit);
    net::co_spawn(echo_ioc, echo_calls(*echo.raw), [](std::exception_ptr) {});
    echo_ioc.restart();
    echo_thread = std::thread([&] { echo_ioc.run(); });

    std::string call = encode_call(caller.id, echo.id, msgpack_payload(64));
    std::uint32_t call_id = 0;
    // Closed-loop round trips into `into` until `until` says stop.
    auto loop = [&](std::vector<std::int64_t>& into, const std::function<bool()>& until) -> net::awaitable<void> {
      while (!until()) {
        store_le32(call.data() + kCallIdAt, ++call_id);
        const auto t0 = Clock::now();
        co_await caller.raw->link().write(call);
        std::optional<std::string_view> m;
        while (!(m = caller.raw->pop())) co_await caller.raw->fill();
        into.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        if (m->size() != call.size() || load_le32(m->data() + kCallIdAt) != call_id)
          throw std::runtime_error("unexpected answer to the pair's call");
      }
    };
    // One Verify per burst peer; counts the answers that accept.
    auto verify = [&](std::size_t i) -> net::awaitable<void> {
      try {
        co_await burst[i].raw->link().write(requests[i]);
        M answer = co_await burst[i].next();
        const std::int64_t at =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - burst_start).count();
        keep_if(first_answer_ns, at, [](auto at, auto seen) { return seen == 0 || at < seen; });
        keep_if(last_answer_ns, at, [](auto at, auto seen) { return at > seen; });
        auto* v = answer.get_if<M::Verify>();
        if (v && v->raw == "HTTP/1.1 200 OK\r\n\r\n") ++accepted;
      } catch (const std::exception&) {
        failed = true;
      }
      ++answered;
      --running;
    };
    std::vector<std::int64_t> warm;
    const auto warm_end = Clock::now() + std::chrono::milliseconds(300);
    run_bounded(caller_ioc, loop(warm, [&] { return Clock::now() >= warm_end; }), kIoLimit);
    auto quiet_for = std::chrono::milliseconds(50);
    for (int b = 0; b < o.bursts && !failed; ++b) {
      const auto quiet_end = Clock::now() + quiet_for;
      run_bounded(caller_ioc, loop(f.quiet_ns, [&] { return Clock::now() >= quiet_end; }), kIoLimit);
      answered = 0;
      const std::size_t samples_before = f.burst_ns.size();
      const double cpu0 = process_cpu_seconds(server.pid());
      first_answer_ns = 0;
      last_answer_ns = 0;
      const auto start = Clock::now();
      burst_start = start;
      running += o.pop;
      const std::size_t group = static_cast<std::size_t>(b) * o.pop;
      for (std::size_t i = group; i < group + o.pop; ++i)
        net::co_spawn(strands[i], verify(i), [](std::exception_ptr) {});
      const auto limit = start + kPeerLimit;
      run_bounded(caller_ioc, loop(f.burst_ns, [&] { return answered.load() == o.pop || Clock::now() >= limit; }),
                  kPeerLimit + kIoLimit);
      const auto took = Clock::now() - start;
      f.server_cpu += process_cpu_seconds(server.pid()) - cpu0;
      f.burst_seconds.push_back(duration<double>(took).count());
      f.first_answer_ms.push_back(static_cast<double>(first_answer_ns.load()) / 1e6);
      f.last_answer_ms.push_back(static_cast<double>(last_answer_ns.load()) / 1e6);
      f.verifies += o.pop;
      f.verified += accepted.exchange(0);
      std::vector<std::int64_t> these(f.burst_ns.begin() + static_cast<std::ptrdiff_t>(samples_before),
                                      f.burst_ns.end());
      std::fprintf(stderr,
                   "pop burst %d: %.1f ms, answers from %.1f ms to %.1f ms, %zu round trips of the pair, p50 %.1f us "
                   "(load %s)\n",
                   b + 1, duration<double, std::milli>(took).count(), f.first_answer_ms.back(), f.last_answer_ms.back(),
                   these.size(), percentile_us(these, 0.5), load_average().c_str());
      if (answered.load() < o.pop) {
        f.error = "a burst was not answered in time";
        break;
      }
      // The next quiet window lasts as long as this burst did.
      quiet_for = std::max(std::chrono::milliseconds(20), std::chrono::duration_cast<std::chrono::milliseconds>(took));
    }
    if (failed) f.error = "a Verify request failed";
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  if (echo.raw) net::post(echo_ioc, [&] { echo.raw->link().close(); });
  if (echo_thread.joinable()) echo_thread.join();
  if (caller.raw) caller.raw->link().close();
  std::promise<void> closed;
  net::post(client.ioc(), [&] {
    for (auto& p : burst)
      if (p.raw) p.raw->link().close();
    closed.set_value();
  });
  closed.get_future().wait_for(kIoLimit);
  // Verify requests still under way end with their connections.
  for (const auto end = Clock::now() + kIoLimit; running.load() > 0 && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f;
}

void print_pop(const Options& o, PopFigures& f) {
  std::printf(
      "\npop: one pair's closed-loop round trips (64 B, ws) through the server's router, alone and while %zu "
      "peers each send a Verify with a valid token at once (%d bursts, quiet windows between)\n",
      o.pop, o.bursts);
  if (!f.error.empty()) std::printf("pop: failed: %s\n", f.error.c_str());
  const double quiet50 = percentile_us(f.quiet_ns, 0.5), burst50 = percentile_us(f.burst_ns, 0.5);
  std::printf("%-26s %10s %10s %10s\n", "pair", "p50 us", "p99 us", "samples");
  std::printf("%-26s %10.1f %10.1f %10zu\n", "alone", quiet50, percentile_us(f.quiet_ns, 0.99), f.quiet_ns.size());
  std::printf("%-26s %10.1f %10.1f %10zu\n", "during the bursts", burst50, percentile_us(f.burst_ns, 0.99),
              f.burst_ns.size());
  std::printf(
      "burst of %zu Verify: median %.1f ms until the last answer (answers from %.1f ms to %.1f ms after the "
      "burst's start, medians); %zu of %zu accepted; server cpu %.1f us per Verify\n",
      o.pop, median(f.burst_seconds) * 1e3, median(f.first_answer_ms), median(f.last_answer_ms), f.verified, f.verifies,
      f.verifies ? f.server_cpu * 1e6 / static_cast<double>(f.verifies) : 0.0);
  const double ratio = quiet50 > 0 ? burst50 / quiet50 : 0;
  // A guard, not a goal of parity: the burst's senders share the machine's
  // cores with the server and the pair, so the pair slows while they run
  // (1.6x to 2.1x on 8 cores); checks of the tokens run on the connections'
  // own threads raised it to 4x and more, which this bound catches.
  print_target(fmt::format("pair p50 during {} PoP requests vs alone", o.pop),
               fmt::format("{:.1f} / {:.1f} us = {:.2f}x", burst50, quiet50, ratio), "<= 3.00x",
               f.error.empty() && f.verified == f.verifies && quiet50 > 0 && ratio <= 3.0);
}

int run(int argc, char** argv) {
  raise_descriptor_limit();  // before the program starts: it inherits it
  const Options o = parse(argc, argv);
  if (int fd = connect_loopback(kRestPort); fd >= 0) {
    ::close(fd);
    std::fprintf(stderr, "port %u is taken: run this in a network namespace of its own (scripts/bench does)\n",
                 kRestPort);
    return 1;
  }
  auto wanted = [&](const char* s) { return std::find(o.systems.begin(), o.systems.end(), s) != o.systems.end(); };
  std::printf("arrival_bench: %u cores; load average at start %s\n", std::thread::hardware_concurrency(),
              load_average().c_str());
  std::fflush(stdout);
  Server server(o);
  Client client;
  bool ok = true;
  if (wanted("arrival")) {
    auto rows = measure_arrival(o, client, server);
    print_arrival(o, rows);
    for (const auto& r : rows) ok = ok && r.answered == r.peers;
    std::printf("(load average %s)\n", load_average().c_str());
    std::fflush(stdout);
  }
  if (wanted("pop")) {
    auto f = measure_pop(o, client, server);
    print_pop(o, f);
    ok = ok && f.error.empty();
    std::printf("(load average %s)\n", load_average().c_str());
  }
  return ok ? 0 : 1;
}

}  // namespace arrival_bench

int main(int argc, char** argv) {
  try {
    return arrival_bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "arrival_bench: %s\n", e.what());
    return 1;
  }
}
