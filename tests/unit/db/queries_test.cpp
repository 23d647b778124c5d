/*
 * Compares the filters, updates and pipelines built by the query functions with their canonical
 * extended JSON, so no database is needed. The texts are compared whole, which makes key order and
 * number types part of the expectation. Strings that come from outside are also given in the form
 * of query operators, to show that they end up as plain values and not as conditions.
 */
#include "db/queries.hpp"

#include <gtest/gtest.h>

namespace kiv_server::db {
namespace {

TEST(DbQueries, UpsertSetsWhatTheDirectoryGaveAndRemovesTheRest) {
  model::AccountUser full;
  full.user_id = "10001";
  full.username = "alice";
  full.given_name = "Alice";
  full.family_name = "A";
  full.name = "Alice A";
  full.email = "a@x";
  // Only locality and country are given, so the expected address holds just these two keys and no
  // empty ones for the other parts.
  full.address = model::AccountAddress{{}, "Lyon", {}, {}, "FR"};
  full.phone_number = "1";
  full.picture = "p";
  full.locale = "fr_FR";
  full.provider = model::Provider::JumpCloud;
  // With each field present, the only thing left to unset is the deletion mark, so the upsert also
  // brings back a user marked deleted.
  EXPECT_EQ(user_upsert_update(full).to_canonical_json(),
            R"({ "$set" : { "account_id" : "10001", "username" : "alice", "provider" : { "type" : "JumpCloud" }, )"
            R"("given_name" : "Alice", "family_name" : "A", "name" : "Alice A", "email" : "a@x", )"
            R"("address" : { "locality" : "Lyon", "country" : "FR" }, "phone_number" : "1", "picture" : "p", )"
            R"("locale" : "fr_FR" }, "$unset" : { "deleted_at" : "" } })");

  model::AccountUser bare;
  bare.user_id = "S-1-5-21-1-2-3-1104";
  bare.username = "bob@test.lan";
  bare.provider = model::Provider::ActiveDirectory;
  // The seven missing fields move to $unset after deleted_at, so that values from an earlier
  // synchronisation do not linger. The locale is the exception: it falls back to en_US and stays
  // in $set.
  EXPECT_EQ(user_upsert_update(bare).to_canonical_json(),
            R"({ "$set" : { "account_id" : "S-1-5-21-1-2-3-1104", "username" : "bob@test.lan", )"
            R"("provider" : { "type" : "ActiveDirectory" }, "locale" : "en_US" }, "$unset" : { "deleted_at" : "", )"
            R"("given_name" : "", "family_name" : "", "name" : "", "email" : "", "address" : "", "phone_number" : "", )"
            R"("picture" : "" } })");
}

TEST(DbQueries, FiltersHoldOutsideValuesAsValues) {
  EXPECT_EQ(stored_users_filter().to_canonical_json(),
            R"({ "account_id" : { "$exists" : true }, "deleted_at" : { "$exists" : false } })");
  // The input reads like an operator document. Taken as one, it would match any username other
  // than 1; here it comes out as an escaped string.
  EXPECT_EQ(username_filter("{\"$ne\": 1}").to_canonical_json(),
            R"({ "username" : "{\"$ne\": 1}", "deleted_at" : { "$exists" : false } })");
  // Unlike the username filter, this one has no deleted_at condition, so it also finds a user
  // marked deleted.
  EXPECT_EQ(account_id_filter("42").to_canonical_json(), R"({ "account_id" : "42" })");
  EXPECT_EQ(deletion_update(model::DateTime(std::chrono::milliseconds(1700000000123))).to_canonical_json(),
            R"({ "$set" : { "deleted_at" : { "$date" : { "$numberLong" : "1700000000123" } } } })");
}

TEST(DbQueries, DocumentsHoldEachConditionOnce) {
  const model::DateTime t1(std::chrono::milliseconds(1000)), t2(std::chrono::milliseconds(2000));
  const auto group = *model::ObjectId::from_hex("5df1f2a0c0ffee0000000001");
  const auto user = *model::ObjectId::from_hex("5df1f2a0c0ffee0000000002");
  struct Case {
    const char* name;
    model::BsonDocument doc;
    const char* want;
  };
  // An argument of nullopt adds no condition, so a filter with nothing given is the empty
  // document, which matches every record. The peer number 4000000000 is above 2147483647, the
  // largest signed 32-bit value, and must therefore be stored as a 64-bit number. The session
  // conditions sit in an $and array, because both ends of a span test start_timestamp and each
  // needs an entry of its own.
  Case cases[] = {
      {"every user of a name", users_filter("ann", DeletedUsers::Included), R"({ "username" : "ann" })"},
      {"live users", users_filter(std::nullopt, DeletedUsers::Excluded), R"({ "deleted_at" : { "$exists" : false } })"},
      {"deleted users of a name", users_filter("ann", DeletedUsers::Only),
       R"({ "username" : "ann", "deleted_at" : { "$exists" : true } })"},
      {"memberships of a group", memberships_filter(group, std::nullopt),
       R"({ "group_id" : { "$oid" : "5df1f2a0c0ffee0000000001" } })"},
      {"one membership", memberships_filter(group, user),
       R"({ "group_id" : { "$oid" : "5df1f2a0c0ffee0000000001" }, "user_id" : { "$oid" : "5df1f2a0c0ffee0000000002" } })"},
      {"every connection", connections_filter(std::nullopt), "{ }"},
      {"online connections", connections_filter(model::ConnectionState::Online), R"({ "state" : "ONLINE" })"},
      {"a peer's connection", peer_connection_filter(4000000000u), R"({ "tev_id" : { "$numberLong" : "4000000000" } })"},
      {"a peer gone", peer_gone_update(t1),
       R"({ "$set" : { "connected" : false, "state" : "OFFLINE", "last_seen" : { "$date" : { "$numberLong" : "1000" } } }, )"
       R"("$unset" : { "tev_id" : "" } })"},
      {"a machine's connection", machine_connection_update("m", "n", "a", "u", t1),
       R"({ "$set" : { "connection_id" : "m", "machine_name" : "n", "user_agent" : "a", "user_id" : "u", )"
       R"("last_seen" : { "$date" : { "$numberLong" : "1000" } } }, )"
       R"("$setOnInsert" : { "connected" : false, "state" : "OFFLINE" } })"},
      {"every session", sessions_filter(std::nullopt, std::nullopt, std::nullopt), "{ }"},
      {"sessions ended", sessions_filter(std::nullopt, std::nullopt, true),
       R"({ "$and" : [ { "end_timestamp" : { "$exists" : true } } ] })"},
      {"sessions in a span, running", sessions_filter(t1, t2, false),
       R"({ "$and" : [ { "start_timestamp" : { "$gte" : { "$date" : { "$numberLong" : "1000" } } } }, )"
       R"({ "start_timestamp" : { "$lte" : { "$date" : { "$numberLong" : "2000" } } } }, )"
       R"({ "end_timestamp" : { "$exists" : false } } ] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.doc.to_canonical_json(), c.want);
  }
}

TEST(DbQueries, MachinePipelinesMatchTheGivenIdAsAValue) {
  auto pipeline = user_machines_pipeline("{\"$ne\": 1}");
  // The size is asserted first because the lines below index the stages; index 5 is the last of
  // the six.
  ASSERT_EQ(pipeline.size(), 6u);
  EXPECT_EQ(pipeline[0].to_canonical_json(), R"({ "$match" : { "user_id" : "{\"$ne\": 1}" } })");
  EXPECT_EQ(pipeline[5].to_canonical_json(), R"({ "$project" : { "_id" : { "$numberInt" : "0" }, "connection_id" : { "$numberInt" : "0" }, "tev_id" : { "$numberInt" : "0" } } })");
  auto one = machine_pipeline("m1");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].to_canonical_json(), R"({ "$match" : { "machine_id" : "m1" } })");
  // The projection only excludes fields, so the certificate stays out of the result while the
  // other fields pass through.
  EXPECT_EQ(one[1].to_canonical_json(), R"({ "$project" : { "_id" : { "$numberInt" : "0" }, "certificate" : { "$numberInt" : "0" } } })");
}

}  // namespace
}  // namespace kiv_server::db
