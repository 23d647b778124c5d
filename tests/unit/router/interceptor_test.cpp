// The NATS bridge between the routers of a cluster, against a real nats-server.

#include "router/interceptor.hpp"

#include <nats/nats.h>

#include <string>

#include <gtest/gtest.h>

#include "base/log_budget.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/nats_server.hpp"

namespace kiv_server::router {
namespace {

using namespace std::chrono_literals;
using support::eventually;
using M = tevrpc::TevRpcMessage;

constexpr tevrpc::TevId kBase = 2u << 16;  // this bridge's router: id 2

// A router's inbox, not spawned: the bridge only queues into it.
tevrpc::RemoteMsgInbox inbox() {
  static auto made =
      tevrpc::TevRpcRouter::create(2, redis_cache::RedisCache::new_memory(), "tcp://127.0.0.1:0", std::nullopt);
  return made.first.shared_state();
}

// A plain libnats client of the test's own.
class Client {
 public:
  explicit Client(const std::string& url) { EXPECT_EQ(natsConnection_ConnectTo(&conn_, url.c_str()), NATS_OK); }
  ~Client() {
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
    natsConnection_Destroy(conn_);
  }
  void subscribe(const std::string& subject) {
    ASSERT_EQ(natsConnection_SubscribeSync(&sub_, conn_, subject.c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(conn_), NATS_OK);
  }
  std::optional<std::string> next(std::int64_t ms = 3000) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, ms) != NATS_OK) return std::nullopt;
    std::string out(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return out;
  }
  // With `reply`: as another router's writer publishes, its link's
  // generation in the reply field ("<token>.<generation>").
  void publish(const std::string& subject, const std::string& bytes, const char* reply = nullptr) {
    const int size = static_cast<int>(bytes.size());
    ASSERT_EQ(reply == nullptr ? natsConnection_Publish(conn_, subject.c_str(), bytes.data(), size)
                               : natsConnection_PublishRequest(conn_, subject.c_str(), reply, bytes.data(), size),
              NATS_OK);
    ASSERT_EQ(natsConnection_Flush(conn_), NATS_OK);
  }

 private:
  natsConnection* conn_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

std::string encoded(M m) {
  m.set_header_lengths();
  std::string out;
  EXPECT_TRUE(m.write_to(out));
  return out;
}

M call(tevrpc::TevId src, tevrpc::TevId dst) {
  M::Call c;
  c.hdr.src_id = src;
  c.hdr.dst_id = dst;
  c.msg = {9, 1, 1};
  c.raw = "\x91\x01";
  M out(std::move(c));
  out.set_header_lengths();
  return out;
}

NatsSettings settings(const support::NatsServer& nats, std::string user = "u", std::string password = "p") {
  return NatsSettings{"127.0.0.1:" + std::to_string(nats.port()), std::move(user), std::move(password), 50ms, 400ms};
}

TEST(RouterInterceptorText, SubjectsAndUrls) {
  EXPECT_EQ(RouterInterceptor::subject_of(0), "0");
  EXPECT_EQ(RouterInterceptor::subject_of(0xFFFF0000u), "4294901760");
  EXPECT_EQ(RouterInterceptor::subject_of(131077), "131072");
  EXPECT_EQ(RouterInterceptor::subject_of(5u << 16 | 0xFFFF), "327680");
  EXPECT_EQ(RouterInterceptor::server_url("10.0.0.1", "kiv", "pw"), "nats://kiv:pw@10.0.0.1");
  EXPECT_EQ(RouterInterceptor::server_url("10.0.0.1:4222", "a@b", "p:w/d@%"),
            "nats://a%40b:p%3Aw%2Fd%40%25@10.0.0.1:4222");
  EXPECT_EQ(RouterInterceptor::server_url("10.0.0.1:4222", "a@b", "p:w/d@%", true), "nats://a%40b:***@10.0.0.1:4222");
}

TEST(RouterInterceptorText, HostSplitsAtTheLastColonOrAfterABracketedAddress) {
  struct Case {
    std::string_view host;
    std::string name;
    std::optional<std::string> port;
    bool ipv6;
  };
  const Case kGood[] = {
      {"nats.example", "nats.example", std::nullopt, false},
      {"nats.example:4222", "nats.example", "4222", false},
      {"127.0.0.1:65535", "127.0.0.1", "65535", false},
      {"[::1]:4222", "::1", "4222", true},
      {"[fd00::2]", "fd00::2", std::nullopt, true},
  };
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.host);
    auto parts = RouterInterceptor::split_host(c.host);
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->name, c.name);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->ipv6, c.ipv6);
  }
  // The port is what follows the last colon, so a stray colon leaves no
  // port that reads; brackets must hold an IPv6 address.
  for (std::string_view bad : {"nats:4222:x", "nats:", "nats:0", "nats:65536", "nats:42a2", "[::1", "[::1]4222",
                               "[nats]:4222", "[::1]:"}) {
    SCOPED_TRACE(bad);
    auto parts = RouterInterceptor::split_host(bad);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error(), std::string(RouterInterceptor::kBadHost) + std::string(bad));
  }
}

// A server reached through a bracketed IPv6 address carries messages as one
// reached by name does.
TEST(RouterInterceptor, ConnectsToABracketedIpv6Address) {
  support::NatsServer nats({"-a", "0.0.0.0", "--user", "u", "--pass", "p"});  // both address families
  auto s = settings(nats);
  s.host = "[::1]:" + std::to_string(nats.port());
  auto bridge = RouterInterceptor::connect(inbox(), kBase, s);
  ASSERT_TRUE(bridge) << bridge.error();
  Client router5("nats://u:p@127.0.0.1:" + std::to_string(nats.port()));
  router5.subscribe("327680");
  EXPECT_FALSE((*bridge)->forward_to_nats(call(kBase | 1, 5u << 16 | 9)));
  auto got = router5.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, encoded(call(kBase | 1, 5u << 16 | 9)));
}

TEST(RouterInterceptor, ForwardsOnlyMessagesForOtherRouters) {
  support::NatsServer nats;
  auto bridge = RouterInterceptor::connect(inbox(), kBase, settings(nats));
  ASSERT_TRUE(bridge) << bridge.error();
  Client router5(nats.url());
  router5.subscribe("327680");

  // For router 5: published on its subject, in the wire format.
  const M to5 = call(kBase | 3, (5u << 16) | 9);
  EXPECT_FALSE((*bridge)->forward_to_nats(to5));
  auto bytes = router5.next();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, encoded(to5));

  // For this router, and any Handshake: handed back, nothing published.
  const M local = call((5u << 16) | 9, kBase | 3);
  auto back = (*bridge)->forward_to_nats(local);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hdr().dst_id, kBase | 3);
  M::Handshake hs;
  hs.hdr.dst_id = 5u << 16;
  EXPECT_TRUE((*bridge)->forward_to_nats(M(hs)));
  EXPECT_FALSE(router5.next(200));
}

// A bridge whose reader has subscribed, and another router's client that
// publishes on the bridge's subject.
class RouterInterceptorReader : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = RouterInterceptor::connect(inbox(), kBase, settings(nats_));
    ASSERT_TRUE(bridge_) << bridge_.error();
    ASSERT_TRUE(eventually([&] { return !logs_.lines_with("Connected to nats...").empty(); }));
  }
  void publish(const std::string& bytes) { peer_router_.publish(RouterInterceptor::subject_of(kBase), bytes); }

  support::LogCapture logs_;
  support::NatsServer nats_;
  base::Result<std::shared_ptr<RouterInterceptor>, std::string> bridge_ =
      base::Unexpected(std::string("not connected"));
  Client peer_router_{nats_.url()};
};

TEST_F(RouterInterceptorReader, DropsForeignClaimsAndGarbageAndKeepsListening) {
  publish(std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(eventually([&] {
    return !logs_.lines_with("error received unsupported message from nats service [1, 2, 3] (3 bytes). error: ")
                .empty();
  }));
  // A source in this router's own range: another router cannot speak for our peers.
  publish(encoded(call(kBase | 7, kBase | 3)));
  EXPECT_TRUE(eventually([&] { return !logs_.lines_with("claims a source of this router, dropped").empty(); }));
  publish(encoded(call((5u << 16) | 9, kBase | 3)));
  EXPECT_TRUE(eventually([&] { return !logs_.lines_with("[received message from nats service]").empty(); }));
  EXPECT_EQ(logs_.lines_with("[received message from nats service]").size(), 1u);
}

// Messages of another router's writer carry its link's generation: one of
// an earlier connection that comes after a later connection's is not
// delivered, and a request among them is answered failed (Unreachable) to
// its sender's router; one of another writer, or of the same connection,
// is delivered.
TEST_F(RouterInterceptorReader, DropsAndFailsAMessageOfAnEarlierConnectionThatComesLate) {
  Client router5(nats_.url());
  router5.subscribe("327680");
  const auto from5 = [](std::uint32_t call_id) {
    M m = call((5u << 16) | 9, kBase | 3);
    m.get_if<M::Call>()->msg.call_id = call_id;
    return encoded(std::move(m));
  };
  const auto subject = RouterInterceptor::subject_of(kBase);
  peer_router_.publish(subject, from5(1), "aaaa.1");
  peer_router_.publish(subject, from5(2), "aaaa.2");
  peer_router_.publish(subject, from5(3), "aaaa.1");  // held back on an earlier connection
  peer_router_.publish(subject, from5(4), "bbbb.1");  // another writer
  peer_router_.publish(subject, from5(5), "aaaa.2");
  ASSERT_TRUE(eventually([&] { return logs_.lines_with("[received message from nats service]").size() == 4; }));
  EXPECT_EQ((*bridge_)->stale(), 1u);
  auto failed = router5.next();
  ASSERT_TRUE(failed) << "the late request was not answered";
  tevrpc::ByteReader in(*failed);
  auto answer = M::read_from(in);
  ASSERT_TRUE(answer);
  ASSERT_NE(answer->get_if<M::Result>(), nullptr);
  EXPECT_EQ(answer->get_if<M::Result>()->msg.call_id, 3u);
  EXPECT_EQ(answer->hdr().dst_id, (5u << 16) | 9);
  EXPECT_EQ(answer->hdr().flags,
            tevrpc::kFlagResponse | tevrpc::error_code_to_flags(tevrpc::TevRpcErrorCode::Unreachable));
  EXPECT_FALSE(router5.next(200));
}

// An undecodable payload is logged by its size and first bytes, and the lines
// that such payloads cause stay within the bridge's budget of lines.
TEST_F(RouterInterceptorReader, LogsUndecodablePayloadsShortAndWithinTheLogBudget) {
  std::string big(512 * 1024, '\x07');
  big[4] = '\xff';  // no kind of message
  publish(big);
  ASSERT_TRUE(eventually([&] { return !logs_.lines_with("received unsupported message").empty(); }));
  auto lines = logs_.lines_with("received unsupported message from nats service");
  ASSERT_EQ(lines.size(), 1u);
  std::string first = "[7, 7, 7, 7, 255";
  for (std::size_t i = 5; i < RouterInterceptor::kShownBytes; ++i) first += ", 7";
  EXPECT_NE(lines[0].find(first + ", ...] (524288 bytes). error: "), std::string::npos) << lines[0].substr(0, 300);
  EXPECT_LT(lines[0].size(), 400u);

  for (int i = 0; i < 20; ++i) publish(std::string("\x01\x02\x03", 3));
  // What waits for one peer (the garbage: no peer) is routed in its turn,
  // which is long enough for all of it, before this one's, taken after it:
  // once this one is in, all the garbage was read.
  publish(encoded(call((5u << 16) | 9, kBase | 3)));
  ASSERT_TRUE(eventually([&] { return !logs_.lines_with("[received message from nats service]").empty(); }));
  lines = logs_.lines_with("received unsupported message from nats service");
  // 21 payloads in well under the budget's window (twice it, should the machine be slow).
  EXPECT_LE(lines.size(), 2u * base::LogBudget::kBurst);
}

TEST(RouterInterceptor, ReservedCharactersInUserAndPasswordWorkAndThePasswordIsNeverLogged) {
  const std::string user = "kiv@router";
  const std::string password = "p@ss:w/rd%?#";
  support::NatsServer nats({"--user", user, "--pass", password});
  support::LogCapture logs;
  {
    auto bridge = RouterInterceptor::connect(inbox(), kBase, settings(nats, user, password));
    ASSERT_TRUE(bridge) << bridge.error();
    EXPECT_TRUE(eventually([&] { return !logs.lines_with("Connected to nats...").empty(); }));
    auto wrong = RouterInterceptor::connect(inbox(), kBase, settings(nats, user, "not-" + password));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().find(password), std::string::npos);
  }
  const auto shown = logs.lines_with("Connecting to NATS using uri=");
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown[0].find("[\"nats://kiv%40router:***@127.0.0.1:"), std::string::npos) << shown[0];
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(RouterInterceptor::percent_encode(password)), std::string::npos) << line;
  }
}

TEST(RouterInterceptor, HostThatDoesNotResolveIsRefused) {
  auto bridge = RouterInterceptor::connect(inbox(), kBase, NatsSettings{":4222", "u", "p"});
  ASSERT_FALSE(bridge);
  EXPECT_FALSE(bridge.error().empty());
}

TEST(RouterInterceptor, ReaderReconnectsWithGrowingPausesAndStopsWithTheBridge) {
  support::LogCapture logs;
  std::optional<support::NatsServer> nats;
  nats.emplace();
  const auto port = nats->port();
  auto bridge = RouterInterceptor::connect(inbox(), kBase, settings(*nats));
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_TRUE(eventually([&] { return logs.lines_with("Connected to nats...").size() == 1; }));

  // The server goes away: the reader retries, pausing 50, 100, 200, 400, 400 ms... so its fourth new
  // attempt comes no sooner than 750 ms after the loss (without pauses: at once; with even pauses of 50 ms:
  // after 200 ms).
  const auto lost = std::chrono::steady_clock::now();
  nats.reset();
  ASSERT_TRUE(eventually([&] { return logs.lines_with("info Connecting to nats...").size() >= 5; }));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 750ms);
  EXPECT_FALSE(logs.lines_with("Client nats creation failed: ").empty());

  // Back on the same port: the reader subscribes again and messages flow.
  nats.emplace(std::vector<std::string>{"-p", std::to_string(port)});
  ASSERT_TRUE(eventually([&] { return logs.lines_with("Connected to nats...").size() == 2; }));
  Client peer_router(nats->url());
  peer_router.publish(RouterInterceptor::subject_of(kBase), encoded(call((5u << 16) | 9, kBase | 3)));
  EXPECT_TRUE(eventually([&] { return !logs.lines_with("[received message from nats service]").empty(); }));

  // Stopping ends the reader at once, also while it waits to reconnect.
  const auto failures = logs.lines_with("Client nats creation failed: ").size();
  nats.reset();
  ASSERT_TRUE(eventually([&] { return logs.lines_with("Client nats creation failed: ").size() > failures; }));
  const auto before = std::chrono::steady_clock::now();
  bridge->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace kiv_server::router
