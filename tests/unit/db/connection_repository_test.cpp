/*
 * Writes connections and events through their repositories and checks what the database then
 * holds. The fixture prepares both repositories on one pool; the tests read back through the
 * repository or compare the raw text from dump, where member order and number types count as well.
 * The cases cover how a connection is derived and stored, how upserts treat an existing record,
 * what a departing peer leaves behind, and how a failed batch is reported.
 */
#include "db/connection_repository.hpp"

#include <gtest/gtest.h>

#include "db/event_repository.hpp"
#include "support/database_fixture.hpp"

namespace kiv_server::db {
namespace {

using support::doc;
using support::dump;
using support::insert_raw;
using support::shared_standin;

class ConnectionRepo : public support::DbTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the setup calls below use its pool_. A failed assertion
    // here keeps the test body from running.
    DbTest::SetUp();
    ASSERT_TRUE(connections_.setup(pool_));
    ASSERT_TRUE(events_.setup(pool_));
  }
  // The stored document of the one connection, without its _id and last_seen.
  std::string stored() {
    auto all = dump(*pool_, "connection");
    // A fatal assertion cannot be used in a function that returns a value, so the empty case needs
    // its own return before all[0] is touched.
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return {};
    const auto& d = all[0];
    auto from = d.find(R"("connection_id")");
    // The comma belongs to the search text, so the cut leaves no separator at the end. The parts
    // left out, _id and last_seen, differ from run to run and could not be compared as fixed text.
    auto to = d.find(R"(, "last_seen")");
    return d.substr(from, to - from);
  }

  ConnectionRepository connections_;
  EventRepository events_;
};

TEST_F(ConnectionRepo, KindTextsAreMatchedWithoutCaseAndUnknownOnesLeaveNoMember) {
  struct Case {
    std::string_view name;
    std::optional<std::string> client;
    std::optional<std::string> server;
    std::string kinds;  // what follows "state" in the stored document
  };
  // Client and server kinds have separate word lists: desktop is known only for clients and
  // standalone only for servers, while none is valid for both. A word from the wrong list is
  // dropped like an unknown one, without an error.
  const Case kCases[] = {
      {"desktop any case", "DeskTop", std::nullopt, R"(, "client_type" : "DESKTOP")"},
      {"mobile", "mobile", std::nullopt, R"(, "client_type" : "MOBILE")"},
      {"none for both", "NONE", "none", R"(, "client_type" : "NONE", "server_type" : "NONE")"},
      {"standalone in capitals", std::nullopt, "STANDALONE", R"(, "server_type" : "STANDALONE")"},
      {"unattended", std::nullopt, "Unattended", R"(, "server_type" : "UNATTENDED")"},
      {"desktop is no server kind", std::nullopt, "desktop", ""},
      {"standalone is no client kind", "standalone", std::nullopt, ""},
      {"unknown word", "tablet", "cloud", ""},
      {"empty texts", "", "", ""},
      {"no texts", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the database and repeats the setup, so that a row never sees the document written by
    // the row before it.
    shared_standin().reset();
    ASSERT_TRUE(connections_.setup(pool_));
    // The 7 is the tev_id, whose presence makes the connection online. The last argument is the
    // version, stored as 1 when none is given.
    auto conn =
        model::Connection::create("c1", "m1", "agent", std::nullopt, std::nullopt, 7, c.client, c.server, std::nullopt);
    ASSERT_TRUE(connections_.replace(filter_eq("connection_id", conn.connection_id), conn, true));
    // The absent user_id and kiv_id leave no member at all, not a null. The version is stored as a
    // 32-bit number and tev_id as a 64-bit one.
    EXPECT_EQ(stored(), R"("connection_id" : "c1", "kiv_version" : { "$numberInt" : "1" }, "machine_name" : "m1", )"
                        R"("user_agent" : "agent", "connected" : true, "state" : "ONLINE", )"
                        R"("tev_id" : { "$numberLong" : "7" })" +
                            c.kinds);
  }
}

TEST_F(ConnectionRepo, WithoutTevIdAPeerIsStoredOffline) {
  // No tev_id is passed, so connected becomes false and the state OFFLINE. The user_id looks like
  // an object id but is stored as plain text.
  auto conn = model::Connection::create("c1", "m1", "agent", "5df1f2a0c0ffee0000000001", "kiv-1", std::nullopt,
                                        std::nullopt, std::nullopt, 3);
  ASSERT_TRUE(connections_.replace(filter_eq("connection_id", conn.connection_id), conn, true));
  EXPECT_EQ(stored(), R"("connection_id" : "c1", "kiv_version" : { "$numberInt" : "3" }, "machine_name" : "m1", )"
                      R"("user_agent" : "agent", "user_id" : "5df1f2a0c0ffee0000000001", "kiv_id" : "kiv-1", )"
                      R"("connected" : false, "state" : "OFFLINE")");
}

TEST_F(ConnectionRepo, ReplaceWithUpsertCreatesOnceThenKeepsTheStoredId) {
  auto first = model::Connection::create("c1", "m1", "a", std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt,
                                         std::nullopt);
  ASSERT_TRUE(connections_.replace(filter_eq("connection_id", std::string("c1")), first, true));
  auto stored_first = connections_.find_one(filter_eq("connection_id", std::string("c1")));
  // Two checks in one: the request succeeded, and it found a record. Both must hold before the
  // double dereference below.
  ASSERT_TRUE(stored_first && *stored_first);
  EXPECT_NE((*stored_first)->id, first.id);  // _id is never sent: the database drew one

  auto second = model::Connection::create("c1", "m2", "b", std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt,
                                          std::nullopt);
  // The filter now matches the stored record, so its content is replaced while its _id stays and
  // no second document appears.
  ASSERT_TRUE(connections_.replace(filter_eq("connection_id", std::string("c1")), second, true));
  auto stored_second = connections_.find_one(filter_eq("connection_id", std::string("c1")));
  ASSERT_TRUE(stored_second && *stored_second);
  EXPECT_EQ((*stored_second)->id, (*stored_first)->id);
  EXPECT_EQ((*stored_second)->machine_name, "m2");
  EXPECT_EQ(dump(*pool_, "connection").size(), 1u);
}

// Machine registration: an upsert that sets five members and fills the state
// only when it creates the record.
TEST_F(ConnectionRepo, RegistrationUpsertSetsOnInsertOnly) {
  auto update = [](const std::string& machine_name) {
    model::BsonDocument u;
    bson_t set;
    // Between begin and end the child writes into the buffer of u, so u must not be appended to
    // until the child is closed.
    BSON_APPEND_DOCUMENT_BEGIN(u.get(), "$set", &set);
    model::codec::append(&set, "connection_id", "m1");
    model::codec::append(&set, "machine_name", machine_name);
    bson_append_document_end(u.get(), &set);
    bson_t on_insert;
    BSON_APPEND_DOCUMENT_BEGIN(u.get(), "$setOnInsert", &on_insert);
    model::codec::append(&on_insert, "connected", false);
    model::codec::append(&on_insert, "state", model::ConnectionState::Offline);
    bson_append_document_end(u.get(), &on_insert);
    return u;
  };
  auto created = connections_.update_one(filter_eq("connection_id", std::string("m1")), update("first"), true);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->upserted_id);
  // Moves the state away from its insert value. If the second upsert applied $setOnInsert again,
  // the state would fall back to OFFLINE and the final comparison would fail.
  ASSERT_TRUE(
      connections_.update_one(filter_eq("connection_id", std::string("m1")), doc(R"({"$set": {"state": "ONLINE"}})")));
  auto again = connections_.update_one(filter_eq("connection_id", std::string("m1")), update("second"), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->matched_count, 1);
  auto all = dump(*pool_, "connection");
  ASSERT_EQ(all.size(), 1u);
  // The first machine name is overwritten in place, while connected and state keep what they had
  // before the second upsert.
  EXPECT_NE(
      all[0].find(R"("connection_id" : "m1", "machine_name" : "second", "connected" : false, "state" : "ONLINE")"),
      std::string::npos)
      << all[0];
}

TEST_F(ConnectionRepo, PeerDepartureAndListing) {
  auto conn = model::Connection::create("c1", "m1", "a", std::nullopt, std::nullopt, 42, std::nullopt, std::nullopt,
                                        std::nullopt);
  ASSERT_TRUE(connections_.replace(filter_eq("connection_id", std::string("c1")), conn, true));
  auto update = [] {
    model::BsonDocument u;
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(u.get(), "$set", &set);
    model::codec::append(&set, "connected", false);
    model::codec::append(&set, "state", model::ConnectionState::Offline);
    model::codec::append(&set, "last_seen", model::now_datetime());
    bson_append_document_end(u.get(), &set);
    bson_t unset;
    BSON_APPEND_DOCUMENT_BEGIN(u.get(), "$unset", &unset);
    // $unset looks only at the member name; the empty text is a placeholder value.
    model::codec::append(&unset, "tev_id", "");
    bson_append_document_end(u.get(), &unset);
    return u;
  };
  auto left = connections_.update_state(filter_eq("tev_id", std::int64_t{42}), update());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->matched_count, 1);
  // The first update removed tev_id, so the same filter finds nothing now. That is a successful
  // answer with a count of 0, not an error.
  auto nobody = connections_.update_state(filter_eq("tev_id", std::int64_t{42}), update());
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->matched_count, 0);

  // A stored document the reader refuses is left out of the list.
  insert_raw(*pool_, "connection", R"({"connection_id": "broken", "state": "OFFLINE"})");
  FindOptions paging;
  // Well above the two matching documents, so the single result below comes from leaving out the
  // unreadable one, not from the limit.
  paging.limit = 10;
  auto offline = connections_.find(filter_eq("state", model::ConnectionState::Offline), std::move(paging));
  ASSERT_TRUE(offline);
  ASSERT_EQ(offline->size(), 1u);
  EXPECT_FALSE((*offline)[0].tev_id);
  EXPECT_FALSE((*offline)[0].connected);
}

TEST_F(ConnectionRepo, EventBatchesAreWrittenOrReportedAsFailed) {
  std::vector<model::Event> batch{{model::ObjectId::generate(), model::now_datetime(), model::EventInfo::None},
                                  {model::ObjectId::generate(), model::now_datetime(), model::EventInfo::None}};
  auto written = events_.insert_many(batch);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->acknowledged);
  EXPECT_EQ(written->inserted_ids.size(), 2u);
  EXPECT_EQ(dump(*pool_, "event").size(), 2u);

  // A failed request never reads as acknowledged: the caller keeps its batch.
  shared_standin().fail_next(1, {"insert"});
  auto failed = events_.insert_many(batch);
  ASSERT_FALSE(failed);
  // Comparing the text proves that the injected failure came through, not some other error.
  EXPECT_EQ(failed.error().display(), "Mongo error: mongo-standin: injected failure");
  // Still the two events of the first batch: the failed call added nothing.
  EXPECT_EQ(dump(*pool_, "event").size(), 2u);
}

}  // namespace
}  // namespace kiv_server::db
