#include "model/machine.hpp"

#include <gtest/gtest.h>

#include "model_test_helpers.hpp"

namespace {

using namespace kiv_server::model;
using model_test::canonical;
using model_test::doc;
using model_test::outcome;

TEST(ModelMachine, Form) {
  const Machine m{*ObjectId::from_hex("5df1f2a0c0ffee0000000001"), "host-1", "-----BEGIN CERTIFICATE-----\n",
                  "5df1f2a0c0ffee0000000009", DateTime(std::chrono::milliseconds(7))};
  auto bson = to_bson(m);
  EXPECT_EQ(canonical(bson),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"machine_id":"host-1",)"
            R"("certificate":"-----BEGIN CERTIFICATE-----\n","user_id":"5df1f2a0c0ffee0000000009",)"
            R"("last_seen":{"$date":{"$numberLong":"7"}}})");
  auto back = from_bson<Machine>(*bson);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(ModelMachine, ReadingRules) {
  const std::string head = R"("_id":{"$oid":"5df1f2a0c0ffee0000000001"},"machine_id":"h","certificate":"c",)";
  const std::string seen = R"("last_seen":{"$date":{"$numberLong":"7"}})";
  struct Case {
    const char* name;
    std::string document;
    const char* want;
  };
  const Case kCases[] = {
      {"owner missing", "{" + head + seen + "}", "missing field `user_id`"},
      {"owner null", "{" + head + R"("user_id":null,)" + seen + "}", "invalid type: null, expected a string"},
      {"certificate and last_seen missing", R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"machine_id":"h","user_id":"u"})",
       "missing field `certificate`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(from_bson<Machine>(*doc(c.document))), c.want);
  }
  EXPECT_EQ(outcome(model_test::read_value<Machine>(R"([{"$oid":"5df1f2a0c0ffee0000000001"},"h","c","u"])")),
            "invalid length 4, expected struct Machine with 5 elements");
  EXPECT_EQ(outcome(model_test::read_value<Machine>("1.5")), "invalid type: floating point `1.5`, expected struct Machine");
}

TEST(ModelOrvoId, Forms) {
  const OrvoId without{std::nullopt, "123456", "0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt,
                       DateTime(std::chrono::milliseconds(9))};
  EXPECT_EQ(canonical(to_bson(without)),
            R"({"_id":null,"identity":"123456","token":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("_last_seen":{"$date":{"$numberLong":"9"}}})");
  OrvoId with = without;
  with.id = *ObjectId::from_hex("5df1f2a0c0ffee0000000001");
  with.user_id = "u1";
  EXPECT_EQ(canonical(to_bson(with)),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"identity":"123456",)"
            R"("token":"0f8fad5b-d9cb-469f-a165-70867728950e","user_id":"u1","_last_seen":{"$date":{"$numberLong":"9"}}})");
  for (const OrvoId& o : {without, with}) {
    auto back = from_bson<OrvoId>(*to_bson(o));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);
  }
}

TEST(ModelOrvoId, CreateDrawsAnIdAndTheTime) {
  const auto before = now_datetime();
  const OrvoId o = OrvoId::create("42", "tok", "u1");
  ASSERT_TRUE(o.id);
  EXPECT_EQ(o.identity, "42");
  EXPECT_EQ(o.token, "tok");
  EXPECT_EQ(o.user_id, "u1");
  EXPECT_GE(o.last_seen, before);
  EXPECT_LE(o.last_seen, now_datetime());
  EXPECT_NE(OrvoId::create("42", "tok", std::nullopt).id, o.id);

  for (const auto& [record, want] : {std::pair{o, 5u}, std::pair{OrvoId::create("42", "tok", std::nullopt), 4u}}) {
    auto bson = to_bson(record);
    EXPECT_EQ(bson_count_keys(bson.get()), want);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, bson.get(), "_id"));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
  }
}

TEST(ModelOrvoId, ReadingRules) {
  struct Case {
    const char* name;
    const char* document;
    const char* want;
  };
  const Case kCases[] = {
      {"id null", R"({"_id":null,"identity":"1","token":"t","_last_seen":{"$date":{"$numberLong":"1"}}})", "ok"},
      {"id missing", R"({"identity":"1","token":"t","_last_seen":{"$date":{"$numberLong":"1"}}})", "ok"},
      {"last seen missing", R"({"identity":"1","token":"t"})", "missing field `_last_seen`"},
      {"last seen without underscore", R"({"identity":"1","token":"t","last_seen":{"$date":{"$numberLong":"1"}}})",
       "missing field `_last_seen`"},
      {"last seen as text", R"({"identity":"1","token":"t","_last_seen":"2019-12-12"})",
       "invalid type: string \"2019-12-12\", expected a datetime"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = from_bson<OrvoId>(*doc(c.document));
    ASSERT_EQ(outcome(r), c.want);
    if (r) {
      EXPECT_FALSE(r->id);
      EXPECT_EQ(canonical(to_bson(*r)).substr(0, 11), R"({"_id":null)");
    }
  }
  struct ArrayCase {
    const char* array;
    const char* want;
  };
  const ArrayCase kArrays[] = {
      {R"([null,"1","t"])", "invalid length 4, expected struct OrvoId with 5 elements"},
      {R"([null,"1","t","u"])", "invalid length 4, expected struct OrvoId with 5 elements"},
      {R"([null,"1"])", "invalid length 2, expected struct OrvoId with 5 elements"},
      {R"([null,"1","t",null,{"$date":{"$numberLong":"1"}}])", "ok"},
  };
  for (const auto& c : kArrays) {
    SCOPED_TRACE(c.array);
    EXPECT_EQ(outcome(model_test::read_value<OrvoId>(c.array)), c.want);
  }
}

}  // namespace
