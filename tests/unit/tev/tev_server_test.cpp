#include "tev/tev_server.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics/server_metrics.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/server_context_builder.hpp"
#include "tevrpc/transport/listener.hpp"

namespace kiv_server::tev {
namespace {

using support::dump;
using support::shared_standin;

TEST(RouterInternalUrl, KeepsSchemeAndPortOnLoopback) {
  struct Case {
    std::string_view listener;
    std::string_view want;  // empty: refused
  };
  const Case cases[] = {
      {"ws://0.0.0.0:4491", "ws://127.0.0.1:4491"},
      {"wss://0.0.0.0:9443/rpc", "wss://127.0.0.1:9443"},
      {"tcp://0.0.0.0", "tcp://127.0.0.1:80"},
      {"ws://0.0.0.0:80", "ws://127.0.0.1:80"},
      {"http://0.0.0.0", "http://127.0.0.1:4491"},  // no listener serves it: the router's default port
      {"tls://example.test:5000", "tls://127.0.0.1:5000"},
      {"0.0.0.0:4491", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    auto r = TevServer::router_internal_url(c.listener);
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
  // The same refusal must come out of create, as an error with its own prefix, so a bad listener
  // URL prevents the server from being built.
  config::Config config;
  config.kiv_router.listener_url = "0.0.0.0:4491";
  auto server = TevServer::create(support::make_server_context(db::Repositories{}, config), HttpDispatch{});
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().starts_with("Invalid router internal url: ")) << server.error();
}

// The server's own peer dials the port its router listens on, also where the
// listener URL names none or names its scheme's default.
TEST(RouterInternalUrl, NamesThePortTheListenerBinds) {
  for (std::string_view listener :
       {"ws://0.0.0.0:4491", "ws://0.0.0.0", "ws://0.0.0.0:80", "ws://0.0.0.0:", "wss://0.0.0.0", "tcp://0.0.0.0",
        "tls://0.0.0.0:5000"}) {
    SCOPED_TRACE(listener);
    auto builder = tevrpc::transport::async::tcp_listener::TevRpcListenerBuilder::from_uri(listener);
    ASSERT_TRUE(builder);
    auto url = TevServer::router_internal_url(listener);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, fmt::format("{}://127.0.0.1:{}", listener.substr(0, listener.find(':')), builder->addr->port()));
  }
}

TEST(DurationText, NamesTheNonZeroParts) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  // 93'500ms is 60s + 33s + 500ms, and 90'061s is 86'400 + 3'600 + 60 + 1. A year counts as
  // 31'557'600s (365.25 days) and a month as 2'630'016s (30.44 days). Zero parts are left out,
  // except that a zero duration gives "0s"; days, months and years take a plural s.
  const Case cases[] = {
      {milliseconds(93'500), "1m 33s 500ms"},
      {seconds(90'061), "1day 1h 1m 1s"},
      {days(2) + milliseconds(5), "2days 5ms"},
      {nanoseconds(0), "0s"},
      {seconds(31'557'600) * 2 + seconds(2'630'016), "2years 1month"},
      {microseconds(3) + nanoseconds(4), "3us 4ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.want);
}

// A number goes from free to reserved to live: reserve claims it, commit makes it visible to find,
// and remove or release frees it again.
TEST(SessionTable, NeverHandsOutALiveOrReservedNumber) {
  SessionTable table;
  EXPECT_TRUE(table.reserve(7));
  EXPECT_FALSE(table.reserve(7));  // reserved
  EXPECT_FALSE(table.find(7));     // not visible yet
  TevSession s;
  s.session_number = 7;
  s.session_id = model::Uuid::random();
  table.commit(s);
  EXPECT_FALSE(table.reserve(7));  // live
  EXPECT_EQ(table.find(7), s);
  // Removal needs the number and the id to match, so a late end of an old session cannot take away
  // a newer one that reuses its number.
  EXPECT_FALSE(table.remove(7, model::Uuid::random()));  // another session's id
  EXPECT_EQ(table.remove(7, s.session_id), s);
  EXPECT_TRUE(table.reserve(7));
  // release gives back a reservation that was never committed, the way out when creating a session
  // fails halfway.
  table.release(7);
  EXPECT_TRUE(table.reserve(7));
}

// Sessions over the MongoDB stand-in.
class TevServerSessions : public support::RepositoriesTest {
 protected:
  TevServer make(bool audit_trails = true) {
    config::Config config;
    config.audit_trails = audit_trails;
    auto server = TevServer::create(support::make_server_context(repos_, config), HttpDispatch{});
    EXPECT_TRUE(server);
    return std::move(*server);
  }

  // Fixes the first four bytes, so two ids with the same first value share a session number: 0x12
  // gives 12 00 00 01 both times. The last byte keeps such ids different, whatever the random
  // bytes between them are.
  static model::Uuid uuid_starting(std::uint8_t first, std::uint8_t last) {
    model::Uuid u = model::Uuid::random();
    u.bytes[0] = first;
    u.bytes[1] = u.bytes[2] = 0;
    u.bytes[3] = 1;
    u.bytes[15] = last;
    return u;
  }

  std::vector<std::string> sessions() { return dump(*pool_, "session"); }
};

TEST_F(TevServerSessions, CreateStoresTheRecordAndTheEntry) {
  support::LogCapture logs;
  auto server = make();
  auto& counter = metrics::kiv_server_session_initiate_count().with_label_value("peer-a");
  // The counter may already have been raised by other tests, so the check is on the difference and
  // not on an absolute value.
  const double before = counter.get();
  auto s = server.create_session(11, "peer-a", 22, "peer-b", 1);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->session_number, session_number_of(s->session_id));
  EXPECT_EQ(server.find_session(s->session_number), *s);
  EXPECT_EQ(server.find_session_by_id(s->session_id), *s);
  // Peer 22 is the target here, not the initiator, so the lookup has to cover both sides of a
  // session.
  EXPECT_EQ(server.sessions_of_peer(22).size(), 1u);
  EXPECT_EQ(counter.get(), before + 1.0);
  auto docs = sessions();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find(s->session_id.to_string()), std::string::npos);
  EXPECT_EQ(logs.lines_with("__USER__ info Session initiated between peer-a and peer-b.").size(), 1u);
}

TEST_F(TevServerSessions, ANumberThatIsLiveIsDrawnAgain) {
  auto server = make();
  const auto first = uuid_starting(0x12, 1);
  const auto same_number = uuid_starting(0x12, 2);
  const auto other = uuid_starting(0x13, 3);
  // Exactly as many ids as the test uses up: a takes the first, b draws the second, finds its
  // number live and goes on to the third. Another draw would run past the end of the vector.
  std::vector<model::Uuid> draws{first, same_number, other};
  server.state()->draw_session_id = [draws, i = std::size_t{0}]() mutable { return draws[i++]; };
  auto a = server.create_session(1, "a", 2, "b", 1);
  auto b = server.create_session(3, "c", 4, "d", 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session_id, first);
  EXPECT_EQ(b->session_id, other);  // the colliding draw was dropped
  EXPECT_EQ(server.sessions().size(), 2u);
  EXPECT_EQ(server.find_session(a->session_number), *a);  // the first one is still there
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(TevServerSessions, AFailedInsertLeavesNoEntry) {
  auto server = make();
  shared_standin().fail_next(1, {"insert"});
  auto s = server.create_session(1, "a", 2, "b", 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().display().starts_with("Repository error: "));
  // The number must not stay behind as a live entry when the record could not be stored.
  EXPECT_TRUE(server.sessions().empty());
}

TEST_F(TevServerSessions, EndClosesOnceAndObservesOnlyGracefulEnds) {
  support::LogCapture logs;
  auto server = make(/*audit_trails=*/true);
  auto& histogram = metrics::kiv_server_session_duration();
  auto graceful = server.create_session(1, "A", 2, "B", 1);
  auto abrupt = server.create_session(3, "C", 4, "D", 1);
  ASSERT_TRUE(graceful && abrupt);

  // Read after both sessions exist, so the later differences come from ending them alone.
  const auto count = histogram.count();
  ASSERT_TRUE(server.end_session(*abrupt, false));
  EXPECT_EQ(histogram.count(), count);
  ASSERT_TRUE(server.end_session(*graceful, true));
  EXPECT_EQ(histogram.count(), count + 1);
  EXPECT_EQ(logs.lines_with("Session terminated between A and B after ").size(), 1u);
  EXPECT_TRUE(logs.lines_with("Session terminated between C and D").empty());
  // A second end finds nothing and touches nothing.
  shared_standin().fail_next(5);
  // Five failures are armed, yet the call succeeds, which shows that ending an already ended
  // session sends no database command.
  EXPECT_TRUE(server.end_session(*graceful, true));
  EXPECT_EQ(histogram.count(), count + 1);
  // Clears the failures that were not used up; otherwise the dump below could run into them.
  shared_standin().fail_next(0);
  auto docs = sessions();
  ASSERT_EQ(docs.size(), 2u);
  // Both records are closed, the abrupt one included: the graceful flag decides about the metric
  // and the log line, not about the stored end.
  for (const auto& d : docs) EXPECT_NE(d.find("end_timestamp"), std::string::npos) << d;
}

TEST_F(TevServerSessions, WithoutAuditTrailsTheRecordIsDeleted) {
  auto server = make(/*audit_trails=*/false);
  auto s = server.create_session(1, "A", 2, "B", 1);
  ASSERT_TRUE(s);
  // With audit trails off, ending a session leaves no document at all, where the other setting
  // keeps it with an end_timestamp.
  ASSERT_TRUE(server.end_session(*s, true));
  EXPECT_TRUE(sessions().empty());
}

TEST_F(TevServerSessions, AFailedCloseIsReportedAndTheEntryStaysRemoved) {
  auto server = make();
  auto s = server.create_session(1, "A", 2, "B", 1);
  ASSERT_TRUE(s);
  shared_standin().fail_next(1, {"update"});
  auto r = server.end_session(*s, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), db::SessionEndError::Kind::UpdateFailed);
  EXPECT_TRUE(r.error().display().starts_with("Session can't be updated in database: ")) << r.error().display();
  // Memory and database differ on purpose after this failure: the live entry is gone although the
  // record shows no end.
  EXPECT_FALSE(server.find_session(s->session_number));
  // The record stays open for the periodic clean-up.
  auto docs = sessions();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].find("end_timestamp"), std::string::npos);
}

TEST_F(TevServerSessions, ADepartedPeerGoesOfflineAndItsRpcSessionsEnd) {
  auto server = make();
  // create_session stores no connection record, so one is inserted by hand. Its tev_id of 77 is
  // what ties it to the departing peer.
  support::insert_raw(*pool_, "connection",
                      R"({"connection_id": "c1", "kiv_version": 1, "machine_name": "m", "user_agent": "u",
                              "kiv_id": "A", "connected": true, "state": "ONLINE", "tev_id": {"$numberLong": "77"},
                              "last_seen": {"$date": "2020-01-01T00:00:00Z"}})");
  auto first = server.create_session(77, "A", 2, "B", 1);
  auto second = server.create_session(77, "A", 3, "C", 1);
  auto asked = server.create_session(4, "D", 77, "A", 1);
  auto rest = server.create_session(77, "A", 5, "E", 2);
  ASSERT_TRUE(first && second && asked && rest);

  // The call does its work before returning, so the checks need no waiting. Peer 77 is the
  // initiator in three sessions and the target in one; the last argument of create_session, 1 or
  // 2, decides which of them end.
  server.on_peer_unregistered(77);
  EXPECT_FALSE(server.find_session(first->session_number));
  EXPECT_FALSE(server.find_session(second->session_number));
  EXPECT_FALSE(server.find_session(asked->session_number));  // the target left: that session ends too
  EXPECT_TRUE(server.find_session(rest->session_number));    // opened over REST: left alone
  auto connections = dump(*pool_, "connection");
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_NE(connections[0].find(R"("state" : "OFFLINE")"), std::string::npos) << connections[0];
  EXPECT_NE(connections[0].find(R"("connected" : false)"), std::string::npos) << connections[0];
  // The field must be removed and not just left stale, so that the offline record no longer points
  // at an id.
  EXPECT_EQ(connections[0].find("tev_id"), std::string::npos) << connections[0];
}

// The record of peer `id` online ("c<id>").
void insert_online_connection(db::DbPool& pool, std::uint32_t id) {
  // Doubled braces are fmt's escape for literal ones, and {0} is used again for each field: id 7
  // gives "c7", "K7" and a tev_id of 7.
  support::insert_raw(pool, "connection",
                      fmt::format(R"({{"connection_id": "c{0}", "kiv_version": 1, "machine_name": "m", "user_agent": "u",
                                      "kiv_id": "K{0}", "connected": true, "state": "ONLINE",
                                      "tev_id": {{"$numberLong": "{0}"}},
                                      "last_seen": {{"$date": "2020-01-01T00:00:00Z"}}}})",
                                  id));
}

// Peers that leave while an earlier departure is still being served wait
// their turn and are all served: none is dropped, none stays online.
TEST_F(TevServerSessions, PeersLeavingAtOnceAllGoOffline) {
  constexpr std::uint32_t kPeers = 40;
  auto blocking = std::make_shared<boost::asio::thread_pool>(2);
  router::ServerLink link;
  // Passing the link connects the server to it, so the notify_peer_removed calls below reach this
  // server and run on the two pool threads.
  auto server = TevServer::create(support::make_server_context(repos_, {}, blocking), HttpDispatch{}, link);
  ASSERT_TRUE(server) << server.error();
  for (std::uint32_t id = 1; id <= kPeers; ++id) insert_online_connection(*pool_, id);
  auto offline = [&] {
    std::uint32_t n = 0;
    for (const auto& c : dump(*pool_, "connection")) n += c.find(R"("state" : "OFFLINE")") != std::string::npos;
    return n;
  };
  // Two waves: the second comes once the first was served, when no
  // departure is under way any more.
  for (std::uint32_t id = 1; id <= kPeers / 2; ++id) link.notify_peer_removed(id);
  // The time limit keeps a lost departure from hanging the test; the assertion after the loop then
  // reports the count reached.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (offline() < kPeers / 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(offline(), kPeers / 2);
  for (std::uint32_t id = kPeers / 2 + 1; id <= kPeers; ++id) link.notify_peer_removed(id);
  // join returns once the pool has no work left, so the count that follows is final and needs no
  // polling.
  blocking->join();
  EXPECT_EQ(offline(), kPeers);
}

// Departures wait in turns by the source their peers connected from: one
// address's many peers leaving at once stand before another address's one
// for a turn at most. The order shows in which update the stand-in fails
// (the second one served): that peer's record stays online.
TEST_F(TevServerSessions, DeparturesAreServedInTurnsBySource) {
  constexpr std::uint32_t kCrowd = 12;
  constexpr std::uint32_t kLone = 100;
  // With a single thread the departures are served strictly one after another, which makes their
  // order observable.
  auto blocking = std::make_shared<boost::asio::thread_pool>(1);
  router::ServerLink link;
  auto server = TevServer::create(support::make_server_context(repos_, {}, blocking), HttpDispatch{}, link);
  ASSERT_TRUE(server) << server.error();
  for (std::uint32_t id = 1; id <= kCrowd; ++id) insert_online_connection(*pool_, id);
  insert_online_connection(*pool_, kLone);
  // The pool's one thread is held until every departure is queued.
  std::promise<void> queued;
  boost::asio::post(*blocking, [held = queued.get_future().share()] { held.wait(); });
  for (std::uint32_t id = 1; id <= kCrowd; ++id) link.notify_peer_removed(id, "198.51.100.7");
  link.notify_peer_removed(kLone, "203.0.113.9");
  // The last argument lets one update pass before the failure. The first update belongs to the
  // crowd and succeeds; the second must be the lone peer's. In order of arrival the second would
  // have been c2, and c2 would stay online instead. It is armed before the thread is let go, so no
  // update can slip by earlier.
  shared_standin().fail_next(1, {"update"}, 1);
  queued.set_value();
  blocking->join();

  std::vector<std::string> online;
  for (const auto& c : dump(*pool_, "connection")) {
    if (c.find(R"("state" : "ONLINE")") != std::string::npos) online.push_back(c);
  }
  ASSERT_EQ(online.size(), 1u);
  EXPECT_NE(online[0].find(fmt::format(R"("connection_id" : "c{}")", kLone)), std::string::npos) << online[0];
}

TEST_F(TevServerSessions, AFailedConnectionUpdateStillEndsTheSessions) {
  support::LogCapture logs;
  auto server = make();
  auto s = server.create_session(9, "A", 2, "B", 1);
  ASSERT_TRUE(s);
  // Just one update fails, and it is the one for the connection, so ending the session afterwards
  // meets a working database. No connection record is inserted, as the update is meant to fail
  // anyway.
  shared_standin().fail_next(1, {"update"});
  server.on_peer_unregistered(9);
  EXPECT_FALSE(server.find_session(s->session_number));
  EXPECT_EQ(logs.lines_with("kiv_server::tev error Connection state can't be updated: MongoError(").size(), 1u);
}

}  // namespace
}  // namespace kiv_server::tev
