#include "model/record_codec.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/connection.hpp"
#include "model/group.hpp"
#include "model/user.hpp"
#include "model_test_helpers.hpp"

namespace {

using namespace kiv_server::model;
using model_test::doc;
using model_test::outcome;

// A stored connection document built from its members, each given in extended
// JSON, so that one member at a time can be replaced, removed or repeated.
using Members = std::vector<std::pair<std::string, std::string>>;

const Members kConnectionMembers = {
    {"_id", R"({"$oid":"5df1f2a0c0ffee0000000001"})"},
    {"connection_id", R"("c1")"},
    {"kiv_version", R"({"$numberInt":"2"})"},
    {"machine_name", R"("m1")"},
    {"user_agent", R"("ua")"},
    {"connected", "true"},
    {"state", R"("ONLINE")"},
    {"last_seen", R"({"$date":{"$numberLong":"1576137600123"}})"},
};

std::string render(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

// kConnectionMembers with `key` set to `value` (added at the end when new);
// an empty value removes the key.
std::string connection_with(const std::string& key, const std::string& value) {
  Members m;
  bool found = false;
  for (const auto& [k, v] : kConnectionMembers) {
    if (k != key) {
      m.emplace_back(k, v);
    } else {
      found = true;
      if (!value.empty()) m.emplace_back(k, value);
    }
  }
  if (!found && !value.empty()) m.emplace_back(key, value);
  return render(m);
}

TEST(ModelEncoding, FieldTypesAcceptWhatTheirReadersAllow) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* want;  // "ok" or the exact error text
  };
  const Case kCases[] = {
      {"int32 from int64 in range", "kiv_version", R"({"$numberLong":"5"})", "ok"},
      {"int32 from int64 out of range", "kiv_version", R"({"$numberLong":"2147483648"})",
       "invalid value: integer `2147483648`, expected a 32-bit integer"},
      {"int32 from double", "kiv_version", R"({"$numberDouble":"5.0"})",
       "invalid type: floating point `5`, expected a 32-bit integer"},
      {"int32 null", "kiv_version", "null", "invalid type: null, expected a 32-bit integer"},
      {"int64 from int32", "tev_id", R"({"$numberInt":"-7"})", "ok"},
      {"int64 from double", "tev_id", R"({"$numberDouble":"1.5"})",
       "invalid type: floating point `1.5`, expected a 64-bit integer"},
      {"boolean from int32", "connected", R"({"$numberInt":"1"})",
       "invalid type: integer `1`, expected a boolean"},
      {"string from utf-8 binary", "connection_id", R"({"$binary":{"base64":"YzE=","subType":"00"}})", "ok"},
      {"string from binary holding NUL", "connection_id", R"({"$binary":{"base64":"YQBi","subType":"00"}})", "ok"},
      {"string from binary with the overlong NUL C0 80", "connection_id",
       R"({"$binary":{"base64":"YcCAYg==","subType":"00"}})", "invalid value: bytes, expected UTF-8 text"},
      {"string from other binary", "connection_id", R"({"$binary":{"base64":"/w==","subType":"00"}})",
       "invalid value: bytes, expected UTF-8 text"},
      {"required string null", "connection_id", "null", "invalid type: null, expected a string"},
      {"required object id as text", "_id", R"("5df1f2a0c0ffee0000000001")",
       "invalid type: string \"5df1f2a0c0ffee0000000001\", expected an ObjectId"},
      {"datetime as int64", "last_seen", R"({"$numberLong":"5"})", "invalid type: integer `5`, expected a datetime"},
      {"optional string null", "user_id", "null", "ok"},
      {"optional int64 null", "tev_id", "null", "ok"},
      {"text enum exact", "state", R"("OFFLINE")", "ok"},
      {"text enum other case", "state", R"("online")", "unknown variant `online`, expected `ONLINE` or `OFFLINE`"},
      {"text enum as one-key document", "client_type", R"({"MOBILE":{"$numberInt":"1"}})", "ok"},
      {"text enum as unknown one-key document", "client_type", R"({"Desktop":null})",
       "unknown variant `Desktop`, expected one of `NONE`, `DESKTOP`, `MOBILE`"},
      {"text enum as empty document", "state", "{}", "invalid type: map, expected a map of exactly one variant"},
      {"text enum as two-key document", "state", R"({"ONLINE":1,"OFFLINE":1})",
       "invalid type: map, expected a map of exactly one variant"},
      {"text enum as binary", "state", R"({"$binary":{"base64":"T05MSU5F","subType":"00"}})",
       "invalid type: bytes, expected enum variant"},
      {"unknown key of any value", "extra", R"({"deep":[1,{"x":null}]})", "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = doc(connection_with(c.key, c.value));
    EXPECT_EQ(outcome(from_bson<Connection>(*d)), c.want);
  }
}

TEST(ModelEncoding, ReadValuesKeepTheirMeaning) {
  auto widened = from_bson<Connection>(*doc(connection_with("tev_id", R"({"$numberInt":"-7"})")));
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->tev_id, -7);
  auto narrowed = from_bson<Connection>(*doc(connection_with("kiv_version", R"({"$numberLong":"5"})")));
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->kiv_version, 5);
  auto binary = from_bson<Connection>(
      *doc(connection_with("connection_id", R"({"$binary":{"base64":"YzE=","subType":"00"}})")));
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->connection_id, "c1");
  auto one_key = from_bson<Connection>(*doc(connection_with("client_type", R"({"MOBILE":1})")));
  ASSERT_TRUE(one_key);
  EXPECT_EQ(one_key->client_type, ClientType::Mobile);
}

TEST(ModelEncoding, ExtendedDocumentsStandForObjectIdsAndDatetimes) {
  // {"$oid": text} and {"$date": {"$numberLong": int64}} as plain embedded documents.
  BsonDocument d(BCON_NEW("_id", "{", "$oid", BCON_UTF8("5df1f2a0c0ffee0000000001"), "}",
                          "connection_id", BCON_UTF8("c1"), "machine_name", BCON_UTF8("m"),
                          "user_agent", BCON_UTF8("u"), "connected", BCON_BOOL(false),
                          "state", BCON_UTF8("OFFLINE"),
                          "last_seen", "{", "$date", "{", "$numberLong", BCON_INT64(1576137600123), "}", "}"));
  auto c = from_bson<Connection>(*d);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->id.to_hex(), "5df1f2a0c0ffee0000000001");
  EXPECT_EQ(c->last_seen.time_since_epoch().count(), 1576137600123);

  BsonDocument bad(BCON_NEW("_id", "{", "$oid", BCON_UTF8("not-hex"), "}", "name", BCON_UTF8("g")));
  EXPECT_EQ(outcome(from_bson<Role>(*bad)),
            "invalid value: string \"not-hex\", expected 24 hexadecimal digits");
}

TEST(ModelEncoding, RecordValuesOfOtherKinds) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case kCases[] = {
      {"string", R"("g")", "invalid type: string \"g\", expected struct Group"},
      {"null", "null", "invalid type: null, expected struct Group"},
      {"int32", "5", "invalid type: integer `5`, expected struct Group"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct Group"},
      {"binary", R"({"$binary":{"base64":"YQ==","subType":"00"}})", "invalid type: bytes, expected struct Group"},
      {"object id reads as its extended document", R"({"$oid":"5df1f2a0c0ffee0000000001"})", "missing field `_id`"},
      {"datetime reads as its extended document", R"({"$date":{"$numberLong":"1"}})", "missing field `_id`"},
      {"array of every field", R"([{"$oid":"5df1f2a0c0ffee0000000001"},"g",null])", "ok"},
      {"array with more elements", R"([{"$oid":"5df1f2a0c0ffee0000000001"},"g",null,7])", "ok"},
      {"array ending early", R"([{"$oid":"5df1f2a0c0ffee0000000001"},"g"])",
       "invalid length 2, expected struct Group with 3 elements"},
      {"empty array", "[]", "invalid length 0, expected struct Group with 3 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(model_test::read_value<Group>(c.value)), c.want);
  }
  // A record without required fields reads every field absent from an ObjectId.
  auto address = model_test::read_value<Address>(R"({"$oid":"5df1f2a0c0ffee0000000001"})");
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, Address{});
}

TEST(ModelEncoding, RepeatedKeysKeepTheLaterValueOrAreRefused) {
  auto d = doc(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":5,"name":"second"})");
  auto kept = from_bson<Role>(*d);
  ASSERT_TRUE(kept) << kept.error().display();  // the earlier, wrong-typed value is never read
  EXPECT_EQ(kept->name, "second");
  // Refused, a repeated key fails even when both values are good.
  auto both_good = doc(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"first","name":"second"})");
  EXPECT_EQ(outcome(from_bson<Role>(*both_good, RepeatedKeys::Refuse)), "duplicate field `name`");

  // Optional keys too; unknown keys may repeat freely.
  auto twice = doc(connection_with("tev_id", R"({"$numberLong":"1"},"tev_id":{"$numberLong":"2"},"x":1,"x":2)"));
  auto later = from_bson<Connection>(*twice);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->tev_id, 2);
  EXPECT_EQ(outcome(from_bson<Connection>(*twice, RepeatedKeys::Refuse)), "duplicate field `tev_id`");
}

TEST(ModelEncoding, KeyOrderDoesNotMatter) {
  Members reversed(kConnectionMembers.rbegin(), kConnectionMembers.rend());
  auto a = from_bson<Connection>(*doc(render(kConnectionMembers)));
  auto b = from_bson<Connection>(*doc(render(reversed)));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

TEST(ModelEncoding, DateTimeDropsTheSubMillisecondPart) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1576137600) + nanoseconds(123456789));
  const DateTime dt = to_datetime(t);
  EXPECT_EQ(dt.time_since_epoch().count(), 1576137600123);
  EXPECT_EQ(dump_json(codec::json_value(dt)), R"({"$date":{"$numberLong":1576137600123}})");
  // Before the epoch the instant still rounds toward the past.
  EXPECT_EQ(to_datetime(system_clock::time_point(nanoseconds(-1))).time_since_epoch().count(), -1);
}

TEST(ModelEncoding, ObjectIdTextAndGeneration) {
  auto id = ObjectId::from_hex("5DF1F2A0C0FFEE0000000001");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_hex(), "5df1f2a0c0ffee0000000001");
  EXPECT_EQ(dump_json(codec::json_value(*id)), R"({"$oid":"5df1f2a0c0ffee0000000001"})");
  for (const char* bad : {"5df1f2a0c0ffee000000000", "5df1f2a0c0ffee00000000010", "5df1f2a0c0ffee000000000g", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ObjectId::from_hex(bad));
  }
}

TEST(ModelEncoding, ObjectIdLayoutAndConcurrentUniqueness) {
  using namespace std::chrono;
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const ObjectId a = ObjectId::generate();
  const ObjectId b = ObjectId::generate();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto secs = static_cast<std::int64_t>(a.bytes[0]) << 24 | a.bytes[1] << 16 | a.bytes[2] << 8 | a.bytes[3];
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_TRUE(std::equal(a.bytes.begin() + 4, a.bytes.begin() + 9, b.bytes.begin() + 4));  // same process part
  auto counter = [](const ObjectId& id) { return id.bytes[9] << 16 | id.bytes[10] << 8 | id.bytes[11]; };
  EXPECT_EQ((counter(a) + 1) & 0xFFFFFF, counter(b));

  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(ObjectId::generate().to_hex());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ModelEncoding, UuidTextForms) {
  const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* text : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    SCOPED_TRACE(text);
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->to_string(), want);
  }
  for (const char* bad : {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd-9cb-469f-a165-70867728950e",
                          "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "urn:uuid:0f8fad5bd9cb469fa16570867728950e", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Uuid::parse(bad));
  }
}

TEST(ModelEncoding, RandomUuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = Uuid::random().to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Update documents are built from values of any kind, literals included: a
// C string must be written as a string, not as the boolean a pointer converts to.
TEST(ModelEncoding, CStringValuesAreWrittenAsStrings) {
  BsonDocument update;
  codec::append(update.get(), "state", "OFFLINE");
  const char* text = "ONLINE";
  codec::append(update.get(), "other", text);
  EXPECT_EQ(model_test::canonical(update), R"({"state":"OFFLINE","other":"ONLINE"})");

  auto obj = nlohmann::ordered_json::object();
  codec::put(obj, "state", "OFFLINE");
  codec::put(obj, "other", text);
  EXPECT_EQ(dump_json(obj), R"({"state":"OFFLINE","other":"ONLINE"})");
}

TEST(ModelEncoding, JsonTextEscapesOnlyWhatJsonRequires) {
  const std::string text = std::string("q\" b\\ \b\t\n\f\r \x01\x1f / \xC3\xA9 \x7f");
  EXPECT_EQ(dump_json(nlohmann::ordered_json(text)), "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \xC3\xA9 \x7f\"");
  // Bytes that are not UTF-8 do not throw; they are replaced.
  EXPECT_EQ(dump_json(nlohmann::ordered_json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

}  // namespace

namespace {

TEST(ModelEncoding, MalformedBytesFailInsteadOfEndingEarly) {
  using namespace kiv_server::model;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5df1f2a0c0ffee0000000001");
  BsonDocument good(BCON_NEW("_id", BCON_OID(&oid), "name", BCON_UTF8("x"), "extra", BCON_UTF8("y")));
  ASSERT_TRUE(from_bson<Role>(*good));
  std::vector<std::uint8_t> bytes(bson_get_data(good.get()), bson_get_data(good.get()) + good.get()->len);
  // Element layout: type byte, key, NUL, then the string's 4-byte length: make it point past the end.
  const std::string key = "extra";
  auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
  ASSERT_NE(at, bytes.end());
  at[key.size() + 1] = 0x7f;
  bson_t corrupt;
  ASSERT_TRUE(bson_init_static(&corrupt, bytes.data(), bytes.size()));
  auto r = from_bson<Role>(corrupt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid value: malformed BSON, expected a well-formed document");
}

}  // namespace
