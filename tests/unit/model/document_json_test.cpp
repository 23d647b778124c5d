/*
 * Checks the JSON text that document_json makes of a stored BSON document, and that values without
 * a JSON form are refused. Rows are given as canonical extended JSON, which from_json turns into
 * BSON so that the integer, date and id types are exact.
 */
#include "model/document_json.hpp"

#include <gtest/gtest.h>

#include "model/record_codec.hpp"

namespace kiv_server::model {
namespace {

BsonDocument from_json(const std::string& json) {
  bson_error_t error;
  bson_t* d =
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(d, nullptr) << error.message;
  return BsonDocument(d ? d : bson_new());
}

TEST(DocumentJson, StoredDocumentsInTheirJsonForm) {
  struct Case {
    std::string_view name;
    std::string extended_json;  // canonical extended JSON, keeping the BSON types
    std::string want;           // nothing: refused
  };
  // Order is kept, 9007199254740993 stays exact though it exceeds 2^53, and ids come out in lower
  // case. An empty want can mark refusal because an empty document still gives "{}".
  const Case kCases[] = {
      {"empty", "{}", "{}"},
      {"members in stored order",
       R"({"z": {"$numberInt": "1"}, "a": {"$numberLong": "9007199254740993"}, "m": "t\"x\u00e9", "b": true, "n": null})",
       R"({"z":1,"a":9007199254740993,"m":"t\"xé","b":true,"n":null})"},
      {"ids and dates", R"({"_id": {"$oid": "5F1E0C9A2B3C4D5E6F708192"}, "at": {"$date": {"$numberLong": "-1"}}})",
       R"({"_id":{"$oid":"5f1e0c9a2b3c4d5e6f708192"},"at":{"$date":{"$numberLong":-1}}})"},
      {"nested", R"({"d": {"e": [{"$numberInt": "1"}, "x", {"f": []}]}, "g": {"$numberDouble": "1.5"}})",
       R"({"d":{"e":[1,"x",{"f":[]}]},"g":1.5})"},
      {"binary", R"({"ok": "a", "bin": {"$binary": {"base64": "AA==", "subType": "00"}}})", ""},
      {"not a number", R"({"x": {"$numberDouble": "NaN"}})", ""},
      {"nested regular expression", R"({"x": [{"$regularExpression": {"pattern": "a", "options": ""}}]})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = from_json(c.extended_json);
    auto text = document_json(*doc);
    if (c.want.empty()) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind(), RecordError::Kind::NoJsonForm) << text.error().display();
      EXPECT_NE(text.error().display().find("has no JSON form"), std::string::npos) << text.error().display();
    } else {
      ASSERT_TRUE(text) << text.error().display();
      EXPECT_EQ(*text, c.want);
    }
  }
}

}  // namespace
}  // namespace kiv_server::model
