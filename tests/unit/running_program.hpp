#pragma once
// The fixture of the tests that run the built program: the program in
// on-premises mode on stand-ins of its outside services, its fixed ports
// (these tests run in a network namespace of their own, ctest entry
// kiv_server_program), and the peers and requests the tests make of it.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/jwt.hpp"
#include "support/async_harness.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/mongo_standin.hpp"
#include "support/nats_server.hpp"
#include "support/peer_echo.hpp"
#include "support/redis_server.hpp"
#include "support/rest_client.hpp"
#include "support/service_stubs.hpp"
#include "support/slapd_directory.hpp"
#include "support/test_jwk.hpp"
#include "support/test_keys.hpp"
#include "support/test_runtime.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/msgpack_codec.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/peer.hpp"
#include "tevrpc/transport/transport.hpp"

namespace kiv_server::program_test {

using namespace std::chrono_literals;

// KIV_FULL_SIZES=1: the floods run at the sizes measured by hand, not CI's.
inline bool full_sizes() {
  const char* v = std::getenv("KIV_FULL_SIZES");
  return v != nullptr && std::string(v) == "1";
}
using support::rest_body;
using support::rest_get;
using ::testing::HasSubstr;

inline constexpr unsigned short kRestPort = 10255;
inline constexpr unsigned short kRouterPort = 4491;
inline const std::string kApiKey = "program-test-api-key-0123456789";
inline const std::string kRouter = "ws://127.0.0.1:" + std::to_string(kRouterPort);

inline bool port_free(unsigned short port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  // As the program binds: connections of an earlier test in TIME_WAIT do not count.
  if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({boost::asio::ip::address_v4::any(), port}, ec);
  return !ec;
}

// Whether process `pid` ignores signal `number` (its SigIgn mask in /proc).
inline bool ignores_signal(pid_t pid, int number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
  }
  return false;
}

// Reads output lines until one holds `text` (kept in `seen`); false after `limit`.
inline bool read_until(support::ChildProcess& p, const std::string& text, std::string& seen,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line =
        p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (line.empty() && !p.running()) return false;
    if (!line.empty()) seen += line + "\n";
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class RunningProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KIV_BUILD_DIR") == nullptr) GTEST_SKIP() << "KIV_BUILD_DIR is not set";
    ASSERT_TRUE(port_free(kRestPort) && port_free(kRouterPort))
        << "ports " << kRestPort << " and " << kRouterPort
        << " are taken: run this test in a network namespace of its own (ctest -R kiv_server_program)";
    dir_ = std::filesystem::temp_directory_path() / ("kiv-program-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto& keys = support::rsa_key(0);
    std::ofstream(dir_ / "private.pem") << keys.pkcs8_pem;
    std::ofstream(dir_ / "public.pem") << keys.public_pem;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The program in on-premises mode on the stand-ins, its router listening
  // on kRouter; `env` adds variables, `mode` and `more` (cloud mode with its
  // Redis and NATS, say) replace the mode and add arguments.
  support::ChildProcess& start_program(const support::MongoStandin& database, const support::HttpStub& morsk,
                                       std::vector<std::string> env = {}, const std::string& mode = "onprem",
                                       const std::vector<std::string>& more = {}) {
    return start_program(database.url(), morsk, std::move(env), mode, more);
  }
  // The same on the database at `db_url` (a proxy in front of the stand-in, say).
  support::ChildProcess& start_program(const std::string& db_url, const support::HttpStub& morsk,
                                       std::vector<std::string> env = {}, const std::string& mode = "onprem",
                                       const std::vector<std::string>& more = {}) {
    env.push_back("KIV_API_KEY=" + kApiKey);
    env.push_back("MORSK_AUTHENTICATION_KEY=morsk-key");
    const std::string program = std::string(std::getenv("KIV_BUILD_DIR")) + "/kiv-server";
    std::vector<std::string> argv{program,
                                  "--mode",
                                  mode,
                                  "--kiv-router-listener-url",
                                  router_listener_,
                                  "--kiv-router-external-url",
                                  kRouter,
                                  "--db_url",
                                  db_url,
                                  "--key-pair",
                                  (dir_ / "private.pem").string(),
                                  (dir_ / "public.pem").string(),
                                  "--morsk-url",
                                  morsk.url("")};
    argv.insert(argv.end(), more.begin(), more.end());
    return program_.emplace(std::move(argv),
                            support::ChildProcess::Options{
                                .env = std::move(env), .merge_stderr = true, .grace = 20s, .open_files = open_files_});
  }

  // The program on a stand-in database and identity service of the test's
  // own: true once it serves (its output so far in log_). `env` adds
  // variables (support::measured_memory_env() for a test that measures its
  // memory).
  bool start_on_own_services(std::vector<std::string> env = {}) {
    database_.emplace();
    morsk_.emplace(std::nullopt, std::vector<std::string>{"morsk_stub"});
    return read_until(start_program(*database_, *morsk_, std::move(env)), "Http server succesfully started", log_, 60s);
  }

  // The program as a router of a cluster, on the Redis at `redis_host` and
  // the NATS server on `nats_port` (user and password), with a stand-in
  // database and identity service of the test's own: true once it serves.
  bool start_clustered(const std::string& redis_host, std::uint16_t nats_port, const std::string& user,
                       const std::string& password) {
    database_.emplace();
    morsk_.emplace(std::nullopt, std::vector<std::string>{"morsk_stub"});
    return read_until(start_program(*database_, *morsk_, {}, "cloud",
                                    {"--use-redis", redis_host, "", "--use-nats",
                                     "127.0.0.1:" + std::to_string(nats_port), user, password}),
                      "Http server succesfully started", log_, 60s);
  }

  // The places of the program's listeners' connections (both listeners
  // take them from one pool: all the REST listener may have while the RPC
  // listener holds none), as its start logged them (0 before that line is
  // in log_).
  std::size_t connection_places() const {
    static constexpr std::string_view kAfter = "(raised from ";
    const auto from = log_.find(kAfter);
    if (from == std::string::npos) return 0;
    const auto at = log_.find("): ", from);
    return at == std::string::npos ? 0 : std::strtoul(log_.c_str() + at + 3, nullptr, 10);
  }
  // Of them, what each listener keeps whatever the other's callers do (0
  // before the line is in log_).
  std::size_t listener_floor() const {
    static constexpr std::string_view kAfter = "each listener keeping ";
    const auto at = log_.find(kAfter);
    return at == std::string::npos ? 0 : std::strtoul(log_.c_str() + at + kAfter.size(), nullptr, 10);
  }

  std::filesystem::path dir_;
  // The program's open-file limits (soft, hard) when set; else the test's.
  std::optional<std::pair<std::size_t, std::size_t>> open_files_;
  // Where the program's router listens (a test that needs IPv6 peers sets
  // "ws://[::]:4491" before it starts the program); peers connect to kRouter.
  std::string router_listener_ = kRouter;
  // The program goes before the stand-ins it uses.
  std::optional<support::MongoStandin> database_;
  std::optional<support::HttpStub> morsk_;
  std::string log_;
  std::optional<support::ChildProcess> program_;
};

// A peer of the test's own on the program's router that has bound the
// server's KivServer interface.
struct KivPeer {
  std::optional<tevrpc::TevRpcPeerHandle> handle;
  tevrpc::TevRpcBindContextPtr bind;
};

inline boost::asio::awaitable<bool> join_and_bind(boost::asio::any_io_executor ex, std::string url, KivPeer& out) {
  auto [peer, handle] = tevrpc::TevRpcPeer::create(url, 5s, false);
  const auto iface = peer.register_iface(tev::kiv_server_iface::iface_desc());
  out.handle.emplace(handle);
  if (!co_await std::move(peer).run(ex)) co_return false;
  auto kiv = co_await handle.resolve_async("kiv", 5s);
  if (!kiv) co_return false;
  auto bind = co_await handle.bind_async(*kiv, iface, 5s);
  if (!bind) co_return false;
  out.bind = *bind;
  co_return true;
}

// A Handshake call to "kiv" from `p` (answered without the database).
inline auto handshake(const KivPeer& p) {
  const std::string hello = tev::msgpack::Writer().array(2).u32(1).u32(0).bytes();
  return p.handle->call_async(p.bind, tev::kiv_server_iface::kHandshake, hello, 5s);
}

// GetId's answer: its code, identity and token; code -1 and the error when
// the call failed.
struct GetIdAnswer {
  std::int32_t code = -1;
  std::string identity;
  std::string token;
  std::string error;
};
inline boost::asio::awaitable<GetIdAnswer> get_id(KivPeer& p, std::string identity, std::string token) {
  auto args = tev::msgpack::Writer().array(2).str(identity).bin(token).bytes();
  auto r = co_await p.handle->call_async(p.bind, tev::kiv_server_iface::kGetId, std::move(args), 15s);
  if (!r) co_return GetIdAnswer{-1, {}, {}, r.error().display()};
  tev::msgpack::Reader reader(*r);
  auto n = reader.array();
  auto code = reader.i32();
  auto id = reader.str();
  auto tok = reader.bin();
  if (!n || !code || !id || !tok) co_return GetIdAnswer{-1, {}, {}, "a malformed answer"};
  co_return GetIdAnswer{*code, *id, *tok, {}};
}

// How long a flood lasts: KIV_FLOOD_SECONDS, 3 s by default.
inline std::chrono::seconds flood_seconds() {
  const char* text = std::getenv("KIV_FLOOD_SECONDS");
  return std::chrono::seconds(text != nullptr ? std::atoi(text) : 3);
}

// A Bind request from `src` to `dst` listing the interface ids `ids`, each
// without name or procedures.
inline tevrpc::TevRpcMessage bind_of(std::uint32_t src, std::uint32_t dst, const std::vector<std::uint16_t>& ids) {
  tevrpc::TevRpcMessage::Bind bind;
  bind.hdr.src_id = src;
  bind.hdr.dst_id = dst;
  for (auto id : ids) bind.msg.ifaces.push_back(tevrpc::TevRpcIfaceDef{id, tevrpc::kDefFlagNoProcs, {}, {}});
  tevrpc::TevRpcMessage m(std::move(bind));
  m.set_header_lengths();
  return m;
}

// A connection to the program's router that did its Handshake and nothing
// else (no Register, no name): it sends what the test writes and reads what
// comes back, as a client of its own making would. One coroutine writes and
// one reads at a time.
class RawPeer {
 public:
  // Connects to `url` and does the Handshake; false when either fails.
  boost::asio::awaitable<bool> join(std::string url) {
    auto uri = tevrpc::transport::uri::TevRpcUri::parse(url);
    if (!uri) co_return false;
    // Passed as a named value: GCC 12 destroys a defaulted class-type argument of a coroutine twice.
    const tevrpc::transport::ConnectOptions options;
    auto connect = tevrpc::transport::TevRpcTransport::connect(std::move(*uri), options);
    auto connected = co_await std::move(connect);
    if (!connected) co_return false;
    transport_.emplace(std::move(*connected));
    stream_ = transport_->message_stream();
    sink_ = transport_->message_sink();
    tevrpc::TevRpcMessage hello(
        tevrpc::TevRpcMessage::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 0x0001, 0, 0, 0}});
    hello.set_header_lengths();
    auto sent = write(hello);
    if (!co_await std::move(sent)) co_return false;
    auto next = stream_->next();
    auto answer = co_await std::move(next);
    if (!answer || !*answer || !(*answer)->get_if<tevrpc::TevRpcMessage::Handshake>()) co_return false;
    tev_id_ = (*answer)->hdr().dst_id;
    co_return true;
  }
  std::uint32_t tev_id() const { return tev_id_; }

  // Sends `m` and waits until it is written; false once the connection failed.
  boost::asio::awaitable<bool> write(const tevrpc::TevRpcMessage& m) {
    std::string bytes;
    if (!m.write_to(bytes)) co_return false;
    auto sent = write_encoded(bytes);
    co_return co_await std::move(sent);
  }
  // The same for messages already encoded.
  boost::asio::awaitable<bool> write_encoded(std::string_view bytes) {
    if (!sink_->send_encoded(bytes)) co_return false;
    auto flushed = sink_->flush();
    co_return bool(co_await std::move(flushed));
  }
  // The next message; nullopt once the connection ended.
  boost::asio::awaitable<std::optional<tevrpc::TevRpcMessage>> next() {
    auto next = stream_->next();
    auto m = co_await std::move(next);
    if (!m || !*m) co_return std::nullopt;
    co_return std::move(**m);
  }
  // Ends the connection at once.
  void close() {
    if (transport_) transport_->close();
  }

 private:
  std::optional<tevrpc::transport::TevRpcTransport> transport_;
  tevrpc::transport::MessageStreamPtr stream_;
  tevrpc::transport::MessageSinkPtr sink_;
  std::uint32_t tev_id_ = 0;
};

// The processor time (user and system) that process `pid` has used, from /proc/<pid>/stat.
inline std::chrono::duration<double> cpu_used(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold blanks), the state first.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoll(field);
    if (i == 15) system = std::stoll(field);
  }
  return std::chrono::duration<double>(static_cast<double>(user + system) /
                                       static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// Latencies of one kind of request: the middle one, the 99th percentile and the slowest, in ms.
struct Latencies {
  std::vector<std::chrono::steady_clock::duration> all;
  void add(std::chrono::steady_clock::duration d) { all.push_back(d); }
  // The 99th percentile; zero when there is none.
  std::chrono::steady_clock::duration p99() const {
    if (all.empty()) return {};
    auto sorted = all;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, (sorted.size() * 99 + 99) / 100 - 1)];
  }
  std::string summary() const {
    if (all.empty()) return "none";
    auto sorted = all;
    std::sort(sorted.begin(), sorted.end());
    const auto ms = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    const std::size_t p99 = std::min(sorted.size() - 1, (sorted.size() * 99 + 99) / 100 - 1);
    return fmt::format("{} calls, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms", sorted.size(),
                       ms(sorted[sorted.size() / 2]), ms(sorted[p99]), ms(sorted.back()));
  }
};

// The resident and the peak resident memory of process `pid` in MiB, from
// /proc/<pid>/status.
inline std::pair<long, long> resident_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    long kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") rss = kib / 1024;
    if (name == "VmHWM:") peak = kib / 1024;
  }
  return {rss, peak};
}

// The server's resident MiB once it came back within 50 MiB of `base` (what
// the floods' tests allow), or what it is 10 s on (the allocator gives freed
// memory back to the system within about a second).
inline long resident_once_settled(int pid, long base) {
  long rss = resident_mib(pid).first;
  for (const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       rss - base >= 50 && std::chrono::steady_clock::now() < settle;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rss = resident_mib(pid).first;
  }
  return rss;
}

// The processor time the server used since it was made, and over how long.
struct ServerUse {
  explicit ServerUse(int pid) : pid(pid), cpu(cpu_used(pid)) {}
  std::string text() const {
    return fmt::format("{:.2f} s of CPU in {:.1f} s", (cpu_used(pid) - cpu).count(),
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
  }
  const int pid;
  const std::chrono::duration<double> cpu;
  const std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
};

// What the other peer saw, and the server's peak memory, over one stretch.
struct Watch {
  Latencies handshake;
  Latencies get_id;
  int failed = 0;
  long rss_peak = 0;
};

// The other peer calls Handshake (and GetId, presenting `identity`, when
// given) on "kiv" one after the other until `until`, each bounded by its own
// 5 s (GetId 15 s), `pause` between rounds; the server's resident memory is
// sampled after each.
inline void call_until(support::TestRuntime& rt, KivPeer& other, const GetIdAnswer* identity,
                       std::chrono::steady_clock::time_point until, int pid, Watch& w,
                       std::chrono::steady_clock::duration pause = 10ms) {
  using Clock = std::chrono::steady_clock;
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    auto hello = rt.run(handshake(other), 20s);
    w.handshake.add(Clock::now() - t0);
    if (!hello) ++w.failed;
    if (identity != nullptr) {
      t0 = Clock::now();
      auto again = rt.run(get_id(other, identity->identity, identity->token), 20s);
      w.get_id.add(Clock::now() - t0);
      if (again.code != 0) ++w.failed;
    }
    w.rss_peak = std::max(w.rss_peak, resident_mib(pid).first);
    std::this_thread::sleep_for(pause);
  }
}

// One request with an optional body; the whole answer.
inline std::string rest_send(const std::string& method, const std::string& target, const std::string& headers,
                             const std::string& body = "") {
  return support::rest_exchange(kRestPort, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                               "Content-Length: " + std::to_string(body.size()) +
                                               "\r\nConnection: close\r\n\r\n" + body);
}

inline int status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

// An access token of the identity service for `user_id`, signed by test key
// `key` and naming `kid` in its header when given; `nbf_offset` puts a "not
// before" that many seconds from now.
inline std::string identity_token(const std::string& user_id, int key, const std::string& kid,
                                  std::optional<std::int64_t> nbf_offset = std::nullopt) {
  const auto now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  std::string claims = R"({"iss":"morsk","sub":")" + user_id + R"(","iat":)" + std::to_string(now) + R"(,"exp":)" +
                       std::to_string(now + 600) + R"(,"aud":"kiv","scope":"openid","usr":"root")";
  if (nbf_offset) claims += R"(,"nbf":)" + std::to_string(now + *nbf_offset);
  claims += "}";
  const std::string header = kid.empty() ? R"({"alg":"RS256"})" : R"({"alg":"RS256","kid":")" + kid + R"("})";
  return *auth::sign_rs256(header, claims, support::rsa_key(key).key.get());
}

inline std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// The identity service publishes `keys_json` as its key set.
inline void publish_keys(support::HttpStub& morsk, const std::string& keys_json) {
  morsk.program("GET", "/openid/.well-known/openid-configuration",
                {.body = R"({"issuer":"morsk","jwks_uri":")" + morsk.url("/openid/jwks") + R"("})"});
  morsk.program("GET", "/openid/jwks", {.body = R"({"keys":[)" + keys_json + "]}"});
}

// One exchange on a fresh connection from `source` (a loopback address), of
// at most `limit` from the connect on: the answer as far as it came, whether
// it ended (the server closed), how long it took from the connect to its end,
// and how long the connect took (nothing when it did not complete).
struct TimedAnswer {
  std::string text;
  bool ended = false;
  std::chrono::steady_clock::duration took{};
  std::optional<std::chrono::steady_clock::duration> connected_after;
};
inline TimedAnswer timed_exchange(const std::string& request, std::chrono::milliseconds limit,
                                  const std::string& source = "127.0.0.1") {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  TimedAnswer out;
  const auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  socket.open(net::ip::tcp::v4(), ec);
  if (!ec) socket.bind({net::ip::make_address(source), 0}, ec);
  if (ec) return out;
  socket.async_connect({net::ip::make_address("127.0.0.1"), kRestPort}, [&](boost::system::error_code connect_ec) {
    if (connect_ec) return;
    out.connected_after = std::chrono::steady_clock::now() - start;
    net::async_write(socket, net::buffer(request), [](boost::system::error_code, std::size_t) {});
    net::async_read(socket, net::dynamic_buffer(out.text), [&](boost::system::error_code, std::size_t) {
      out.ended = true;
      out.took = std::chrono::steady_clock::now() - start;
    });
  });
  ioc.run_for(limit);
  if (!out.ended) out.took = std::chrono::steady_clock::now() - start;
  return out;
}

// A GET of `target` that asks the server to close, with extra header lines.
inline std::string get_request(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n";
}

}  // namespace kiv_server::program_test
