#include "model/session.hpp"

#include <gtest/gtest.h>

#include "model_test_helpers.hpp"

namespace {

using namespace kiv_server::model;
using model_test::canonical;
using model_test::doc;
using model_test::outcome;

// 2019-12-12T08:00:00.123456Z, kept to the millisecond.
const DateTime kStart =
    to_datetime(std::chrono::system_clock::time_point(std::chrono::microseconds(1576137600123456)));

Session new_session() {
  Session s;
  s.id = *ObjectId::from_hex("5df1f2a0c0ffee0000000001");
  s.session_id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  s.client_kiv_id = "111";
  s.server_kiv_id = "222";
  s.server_info = PeerInfo{"c2", "m2", "ua2", std::nullopt, "bob"};
  s.start_timestamp = kStart;
  s.last_update = kStart;
  s.kiv_version = 2;
  return s;
}

TEST(ModelSession, Forms) {
  Session ended = new_session();
  ended.client_info = PeerInfo{"c1", "m1", "ua1", "5df1f2a0c0ffee0000000009", std::nullopt};
  ended.end_timestamp = kStart + std::chrono::seconds(1);
  ended.last_update.reset();
  ended.ended_gracefully = false;
  ended.transport_connected = true;
  struct Case {
    const char* name;
    Session session;
    const char* json;
    const char* bson;
  };
  const Case kCases[] = {
      {"new, client picture missing", new_session(),
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("client_kiv_id":"111","server_kiv_id":"222","server_info":{"connection_id":"c2","machine_name":"m2",)"
       R"("user_agent":"ua2","username":"bob"},"start_timestamp":{"$date":{"$numberLong":1576137600123}},)"
       R"("last_update":{"$date":{"$numberLong":1576137600123}},"transport_connected":false,"kiv_version":2})",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("client_kiv_id":"111","server_kiv_id":"222","server_info":{"connection_id":"c2","machine_name":"m2",)"
       R"("user_agent":"ua2","username":"bob"},"start_timestamp":{"$date":{"$numberLong":"1576137600123"}},)"
       R"("last_update":{"$date":{"$numberLong":"1576137600123"}},"transport_connected":false,)"
       R"("kiv_version":{"$numberInt":"2"}})"},
      {"ended", ended,
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("client_kiv_id":"111","server_kiv_id":"222","client_info":{"connection_id":"c1","machine_name":"m1",)"
       R"("user_agent":"ua1","user_id":"5df1f2a0c0ffee0000000009"},"server_info":{"connection_id":"c2",)"
       R"("machine_name":"m2","user_agent":"ua2","username":"bob"},)"
       R"("start_timestamp":{"$date":{"$numberLong":1576137600123}},)"
       R"("end_timestamp":{"$date":{"$numberLong":1576137601123}},"ended_gracefully":false,)"
       R"("transport_connected":true,"kiv_version":2})",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("client_kiv_id":"111","server_kiv_id":"222","client_info":{"connection_id":"c1","machine_name":"m1",)"
       R"("user_agent":"ua1","user_id":"5df1f2a0c0ffee0000000009"},"server_info":{"connection_id":"c2",)"
       R"("machine_name":"m2","user_agent":"ua2","username":"bob"},)"
       R"("start_timestamp":{"$date":{"$numberLong":"1576137600123"}},)"
       R"("end_timestamp":{"$date":{"$numberLong":"1576137601123"}},"ended_gracefully":false,)"
       R"("transport_connected":true,"kiv_version":{"$numberInt":"2"}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.session), c.json);
    auto bson = to_bson(c.session);
    EXPECT_EQ(canonical(bson), c.bson);
    auto back = from_bson<Session>(*bson);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.session);
  }
}

const std::string kHead = R"("_id":{"$oid":"5df1f2a0c0ffee0000000001"},)";
const std::string kStartKey = R"("start_timestamp":{"$date":{"$numberLong":"5"}})";

TEST(ModelSession, DefaultsAndAbsentOptionalsOfAStoredDocument) {
  auto s = from_bson<Session>(
      *doc("{" + kHead + R"("session_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","client_kiv_id":"1",)" +
           R"("server_kiv_id":"2","client_info":null,"ended_gracefully":null,)" + kStartKey + "}"));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_FALSE(s->transport_connected);
  EXPECT_EQ(s->kiv_version, 1);
  EXPECT_FALSE(s->client_info);
  EXPECT_FALSE(s->end_timestamp);
  EXPECT_FALSE(s->last_update);
  EXPECT_FALSE(s->ended_gracefully);
  // Written back: the defaults land at the end, the session id in lower case, no null keys.
  EXPECT_EQ(canonical(to_bson(*s)),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("client_kiv_id":"1","server_kiv_id":"2","start_timestamp":{"$date":{"$numberLong":"5"}},)"
            R"("transport_connected":false,"kiv_version":{"$numberInt":"1"}})");
}

TEST(ModelSession, ReadingRules) {
  const std::string ids = R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","client_kiv_id":"1","server_kiv_id":"2",)";
  struct Case {
    const char* name;
    std::string document;
    const char* want;
  };
  const Case kCases[] = {
      {"session id as 16 bytes",
       "{" + kHead + R"("session_id":{"$binary":{"base64":"D4+tW9nLRp+hZXCGdyiVDg==","subType":"04"}},)" +
           R"("client_kiv_id":"1","server_kiv_id":"2",)" + kStartKey + "}",
       "ok"},
      {"session id as 15 bytes",
       "{" + kHead + R"("session_id":{"$binary":{"base64":"D4+tW9nLRp+hZXCGdyiV","subType":"04"}},)" +
           R"("client_kiv_id":"1","server_kiv_id":"2",)" + kStartKey + "}",
       "invalid length 15, expected 16 bytes of a UUID"},
      {"session id not a uuid", "{" + kHead + R"("session_id":"abc","client_kiv_id":"1","server_kiv_id":"2",)" +
                                    kStartKey + "}",
       "invalid value: string \"abc\", expected a UUID"},
      {"session and client ids missing", "{" + kHead + R"("server_kiv_id":"2",)" + kStartKey + "}",
       "missing field `session_id`"},
      {"start missing", "{" + kHead + ids + R"("last_update":{"$date":{"$numberLong":"5"}}})",
       "missing field `start_timestamp`"},
      {"kiv_version null", "{" + kHead + ids + R"("kiv_version":null,)" + kStartKey + "}",
       "invalid type: null, expected a 32-bit integer"},
      {"ended_gracefully false", "{" + kHead + ids + R"("ended_gracefully":false,)" + kStartKey + "}", "ok"},
      {"client picture lacks machine name",
       "{" + kHead + ids + R"("client_info":{"connection_id":"c","user_agent":"u"},)" + kStartKey + "}",
       "missing field `machine_name`"},
      {"peer picture as string", "{" + kHead + ids + R"("server_info":"c",)" + kStartKey + "}",
       "invalid type: string \"c\", expected struct PeerInfo"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = from_bson<Session>(*doc(c.document));
    ASSERT_EQ(outcome(r), c.want);
    if (r) {
      EXPECT_EQ(r->session_id.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    }
  }
  auto kept = from_bson<Session>(*doc("{" + kHead + ids + R"("ended_gracefully":false,)" + kStartKey + "}"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ended_gracefully, false);
}

TEST(ModelSession, ArrayForms) {
  const std::string ten = R"({"$oid":"5df1f2a0c0ffee0000000001"},"0f8fad5b-d9cb-469f-a165-70867728950e","1","2",)"
                          R"(null,null,{"$date":{"$numberLong":"5"}},null,null,null)";
  struct Case {
    const char* name;
    std::string array;
    const char* want;
  };
  const Case kCases[] = {
      {"ten values", "[" + ten + "]", "ok"},
      {"eleven values", "[" + ten + ",false]", "ok"},
      {"nine values", R"([{"$oid":"5df1f2a0c0ffee0000000001"},"0f8fad5b-d9cb-469f-a165-70867728950e","1","2",)"
                      R"(null,null,{"$date":{"$numberLong":"5"}},null,null])",
       "invalid length 9, expected struct Session with 12 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(model_test::read_value<Session>(c.array)), c.want);
  }
  EXPECT_EQ(outcome(model_test::read_value<PeerInfo>(R"(["c","m","u",null])")),
            "invalid length 4, expected struct PeerInfo with 5 elements");
  auto peer = model_test::read_value<PeerInfo>(R"(["c","m","u",null,"bob"])");
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, (PeerInfo{"c", "m", "u", std::nullopt, "bob"}));
}

}  // namespace
