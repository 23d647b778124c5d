/*
 * Checks how connection records travel between memory, JSON and BSON, with a short look at events
 * and enumeration texts. minimal_connection and full_connection give the records that are written
 * in both forms and read back from BSON. The reading tests go the other way and build stored
 * documents or positional arrays from text, then compare the outcome with "ok" or an exact
 * message. Together they fix which fields may be missing, which have a default and what disappears
 * when a record is written again.
 */
#include "model/connection.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "model_test_helpers.hpp"

namespace {

using namespace kiv_server::model;
using model_test::canonical;
using model_test::doc;
using model_test::outcome;

// Leaves the optional fields unset. The version is 2 and not 1, because 1 is what a document
// without the key reads as, and a lost field would then go unnoticed. The time 1576137600123456 in
// microseconds becomes 1576137600123 in milliseconds, the number seen in the expected texts.
Connection minimal_connection() {
  Connection c;
  c.id = *ObjectId::from_hex("5df1f2a0c0ffee0000000001");
  c.connection_id = "c1";
  c.kiv_version = 2;
  c.machine_name = "m1";
  c.user_agent = "ua/1";
  c.connected = false;
  c.state = ConnectionState::Offline;
  // 2019-12-12T08:00:00.123456Z: the microseconds are dropped.
  c.last_seen = to_datetime(std::chrono::system_clock::time_point(std::chrono::microseconds(1576137600123456)));
  return c;
}

Connection full_connection() {
  Connection c = minimal_connection();
  c.user_id = "5df1f2a0c0ffee0000000009";
  c.kiv_id = "123456789";
  c.connected = true;
  c.state = ConnectionState::Online;
  // The largest 64-bit value would be rounded if it passed through a double on the way, so it
  // shows that the integer is kept exact.
  c.tev_id = std::numeric_limits<std::int64_t>::max();
  c.client_type = ClientType::Desktop;
  c.server_type = ServerType::Standalone;
  return c;
}

// The two forms differ in their numbers: the JSON has plain ones, even inside $numberLong, while
// the canonical form wraps them as typed strings. An unset optional field leaves no key in either
// form.
TEST(ModelConnection, Forms) {
  Connection none_client = minimal_connection();
  // ClientType::None is a value of its own and is written as "NONE"; it is not the same as an
  // unset client type.
  none_client.client_type = ClientType::None;
  none_client.tev_id = -5;
  struct Case {
    const char* name;
    Connection conn;
    const char* json;
    const char* bson;
  };
  const Case kCases[] = {
      {"optional fields absent", minimal_connection(),
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"connection_id":"c1","kiv_version":2,"machine_name":"m1",)"
       R"("user_agent":"ua/1","connected":false,"state":"OFFLINE","last_seen":{"$date":{"$numberLong":1576137600123}}})",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"connection_id":"c1","kiv_version":{"$numberInt":"2"},)"
       R"("machine_name":"m1","user_agent":"ua/1","connected":false,"state":"OFFLINE",)"
       R"("last_seen":{"$date":{"$numberLong":"1576137600123"}}})"},
      {"client type NONE, negative tev id", none_client,
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"connection_id":"c1","kiv_version":2,"machine_name":"m1",)"
       R"("user_agent":"ua/1","connected":false,"state":"OFFLINE","tev_id":-5,"client_type":"NONE",)"
       R"("last_seen":{"$date":{"$numberLong":1576137600123}}})",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"connection_id":"c1","kiv_version":{"$numberInt":"2"},)"
       R"("machine_name":"m1","user_agent":"ua/1","connected":false,"state":"OFFLINE",)"
       R"("tev_id":{"$numberLong":"-5"},"client_type":"NONE","last_seen":{"$date":{"$numberLong":"1576137600123"}}})"},
      {"every field", full_connection(),
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"connection_id":"c1","kiv_version":2,"machine_name":"m1",)"
       R"("user_agent":"ua/1","user_id":"5df1f2a0c0ffee0000000009","kiv_id":"123456789","connected":true,)"
       R"("state":"ONLINE","tev_id":9223372036854775807,"client_type":"DESKTOP","server_type":"STANDALONE",)"
       R"("last_seen":{"$date":{"$numberLong":1576137600123}}})",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"connection_id":"c1","kiv_version":{"$numberInt":"2"},)"
       R"("machine_name":"m1","user_agent":"ua/1","user_id":"5df1f2a0c0ffee0000000009","kiv_id":"123456789",)"
       R"("connected":true,"state":"ONLINE","tev_id":{"$numberLong":"9223372036854775807"},"client_type":"DESKTOP",)"
       R"("server_type":"STANDALONE","last_seen":{"$date":{"$numberLong":"1576137600123"}}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.conn), c.json);
    auto bson = to_bson(c.conn);
    EXPECT_EQ(canonical(bson), c.bson);
    // The round trip uses the BSON; the JSON is compared as text but not read back.
    auto back = from_bson<Connection>(*bson);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.conn);
  }
}

// The head ends with a comma and the tail does not, so the fields put between them must end with a
// comma. The head holds no kiv_version, which lets a row add the key or leave it out.
const std::string kStoredHead =
    R"("_id":{"$oid":"5df1f2a0c0ffee0000000001"},"connection_id":"c1","machine_name":"m","user_agent":"u",)";
const std::string kStoredTail = R"("last_seen":{"$date":{"$numberLong":"1"}})";

// The default for kiv_version applies to a missing key, not to null, which is refused. When
// connection_id and last_seen are both missing, the message names connection_id, the earlier
// field.
TEST(ModelConnection, ReadingRules) {
  struct Case {
    const char* name;
    std::string document;
    const char* want;
  };
  const Case kCases[] = {
      {"kiv_version missing reads 1", "{" + kStoredHead + R"("connected":true,"state":"ONLINE",)" + kStoredTail + "}",
       "ok"},
      {"kiv_version null", "{" + kStoredHead + R"("kiv_version":null,"connected":true,"state":"ONLINE",)" +
                               kStoredTail + "}",
       "invalid type: null, expected a 32-bit integer"},
      {"state in lower case", "{" + kStoredHead + R"("connected":true,"state":"online",)" + kStoredTail + "}",
       "unknown variant `online`, expected `ONLINE` or `OFFLINE`"},
      {"client type in mixed case",
       "{" + kStoredHead + R"("connected":true,"state":"ONLINE","client_type":"Desktop",)" + kStoredTail + "}",
       "unknown variant `Desktop`, expected one of `NONE`, `DESKTOP`, `MOBILE`"},
      {"connected missing", "{" + kStoredHead + R"("state":"ONLINE",)" + kStoredTail + "}",
       "missing field `connected`"},
      {"connection_id and last_seen missing",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"machine_name":"m","user_agent":"u","connected":true,"state":"ONLINE"})",
       "missing field `connection_id`"},
      {"only the last_seen missing", "{" + kStoredHead + R"("connected":true,"state":"ONLINE"})",
       "missing field `last_seen`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = from_bson<Connection>(*doc(c.document));
    ASSERT_EQ(outcome(r), c.want);
    // The one accepted row has no kiv_version, hence the 1. Another accepted row that sets its own
    // version would fail here.
    if (r) {
      EXPECT_EQ(r->kiv_version, 1);
    }
  }
  auto zero = from_bson<Connection>(
      *doc("{" + kStoredHead + R"("kiv_version":0,"connected":true,"state":"ONLINE",)" + kStoredTail + "}"));
  ASSERT_TRUE(zero);
  // A stored zero is kept and not mistaken for a missing version.
  EXPECT_EQ(zero->kiv_version, 0);
}

// Reading and rewriting changes the document: null optionals and the unknown "legacy" key go away,
// and the default version 1 is written out.
TEST(ModelConnection, NullOptionalsAndUnknownKeysVanishOnRewrite) {
  auto c = from_bson<Connection>(*doc("{" + kStoredHead + R"("user_id":null,"connected":false,)" +
                                               R"("state":"OFFLINE","tev_id":null,"legacy":{"a":1},)" + kStoredTail +
                                               "}"));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_FALSE(c->user_id);
  EXPECT_FALSE(c->tev_id);
  EXPECT_EQ(canonical(to_bson(*c)),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"connection_id":"c1","kiv_version":{"$numberInt":"1"},)"
            R"("machine_name":"m","user_agent":"u","connected":false,"state":"OFFLINE",)"
            R"("last_seen":{"$date":{"$numberLong":"1"}}})");
}

TEST(ModelConnection, ArrayForm) {
  // _id, connection_id, kiv_version, machine_name, user_agent, user_id, kiv_id, connected, state, tev_id,
  // client_type, server_type, last_seen
  const std::string ten = R"({"$oid":"5df1f2a0c0ffee0000000001"},"c",3,"m","u",null,null,true,"ONLINE",null)";
  struct Case {
    const char* name;
    std::string array;
    const char* want;
  };
  // The reported length is the position of the first missing value that has no fallback, not the
  // number of values given. With two values, kiv_version falls back and machine_name is missed,
  // giving 3. With ten, client_type and server_type fall back and last_seen is missed, giving 12.
  // With five it stops at user_id, although a document may omit that key.
  const Case kCases[] = {
      {"thirteen values", "[" + ten + R"(,null,null,{"$date":{"$numberLong":"1"}}])", "ok"},
      {"twelve values", "[" + ten + ",null,null]", "invalid length 12, expected struct Connection with 13 elements"},
      {"ten values", "[" + ten + "]", "invalid length 12, expected struct Connection with 13 elements"},
      {"two values", R"([{"$oid":"5df1f2a0c0ffee0000000001"},"c"])",
       "invalid length 3, expected struct Connection with 13 elements"},
      {"five values", R"([{"$oid":"5df1f2a0c0ffee0000000001"},"c",3,"m","u"])",
       "invalid length 5, expected struct Connection with 13 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(model_test::read_value<Connection>(c.array)), c.want);
  }
}

// The event's None is written "None", unlike the upper-case texts of the connection enumerations.
TEST(ModelConnection, EventDocument) {
  Event e{*ObjectId::from_hex("5df1f2a0c0ffee0000000001"), DateTime(std::chrono::milliseconds(42)), EventInfo::None};
  EXPECT_EQ(canonical(to_bson(e)),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"time":{"$date":{"$numberLong":"42"}},"event_info":"None"})");
}

// Texts match by exact case, so "mobile" yields no value.
TEST(ModelConnection, EnumerationTexts) {
  EXPECT_EQ(enum_from_text<ConnectionState>("OFFLINE"), ConnectionState::Offline);
  EXPECT_EQ(enum_from_text<ServerType>("UNATTENDED"), ServerType::Unattended);
  EXPECT_EQ(enum_from_text<ClientType>("MOBILE"), ClientType::Mobile);
  EXPECT_FALSE(enum_from_text<ClientType>("mobile"));
  EXPECT_EQ(enum_text(ServerType::None), "NONE");
}

}  // namespace
