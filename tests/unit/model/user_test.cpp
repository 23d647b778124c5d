/*
 * Checks how a user record is written as JSON and BSON and read back, down to the exact text of
 * the output and of the errors. Most tests walk a table whose rows pair an input with the text it
 * must give, and SCOPED_TRACE names the row that failed. The writing tests start from the two
 * builders below; the reading tests turn hand-written JSON text into BSON through the shared
 * helpers and pass it to the readers. A result is compared as "ok" or as its error text, so the
 * wording of an error is part of what is fixed here.
 */
#include "model/user.hpp"

#include <gtest/gtest.h>

#include "model_test_helpers.hpp"

namespace {

using namespace kiv_server::model;
using model_test::canonical;
using model_test::doc;
using model_test::outcome;

constexpr const char* kId = "5df1f2a0c0ffee0000000001";
constexpr const char* kRole = "000000000000000000000000";

// Leaves everything but id, username and locale at its default, so a user built here is written
// with provider None and without any optional field. Tests that need one more field start from
// this and add it.
User minimal_user() {
  User u;
  u.id = *ObjectId::from_hex(kId);
  u.username = "ada";
  u.locale = "en_US";
  return u;
}

// Fills the optional fields of the user but leaves the third member of the address out, so the
// "every field" row also shows that an absent address member is skipped rather than written as
// null.
User full_user() {
  User u = minimal_user();
  u.account_id = "acc-1";
  u.given_name = "Ada";
  u.family_name = "Lovelace";
  u.name = "Ada Lovelace";
  u.email = "ada@example.org";
  u.address = Address{"1 Main St", "London", std::nullopt, "N1", "UK"};
  u.phone_number = "+44 1";
  u.picture = "https://example.org/a.png";
  u.role_id = *ObjectId::from_hex(kRole);
  // The trailing 123 ms would be lost by rounding to whole seconds, which both expected texts and
  // the round trip would then show.
  u.deleted_at = DateTime(std::chrono::milliseconds(1576137600123));
  u.provider = Provider::JumpCloud;
  return u;
}

// Compares whole texts, so the order of members counts too. The two expected forms of a row differ
// only where a date is present: plain JSON writes the milliseconds as a number, the canonical BSON
// text writes them as a string.
TEST(ModelUser, Forms) {
  User with_empty_address = minimal_user();
  // A present address without members is not the same as no address: it is written as {} and must
  // come back present and empty, or the comparison with the original user fails.
  with_empty_address.address = Address{};
  struct Case {
    const char* name;
    User user;
    const char* json;
    const char* bson;
  };
  const Case kCases[] = {
      {"optional fields absent", minimal_user(),
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"username":"ada","locale":"en_US","provider":{"type":"None"}})",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"username":"ada","locale":"en_US","provider":{"type":"None"}})"},
      {"address without members", with_empty_address,
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"username":"ada","address":{},"locale":"en_US","provider":{"type":"None"}})",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"username":"ada","address":{},"locale":"en_US","provider":{"type":"None"}})"},
      {"every field", full_user(),
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"username":"ada","account_id":"acc-1","given_name":"Ada",)"
       R"("family_name":"Lovelace","name":"Ada Lovelace","email":"ada@example.org","address":{"street_address":"1 Main St",)"
       R"("locality":"London","postal_code":"N1","country":"UK"},"phone_number":"+44 1","picture":"https://example.org/a.png",)"
       R"("locale":"en_US","role_id":{"$oid":"000000000000000000000000"},"deleted_at":{"$date":{"$numberLong":1576137600123}},)"
       R"("provider":{"type":"JumpCloud"}})",
       R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"username":"ada","account_id":"acc-1","given_name":"Ada",)"
       R"("family_name":"Lovelace","name":"Ada Lovelace","email":"ada@example.org","address":{"street_address":"1 Main St",)"
       R"("locality":"London","postal_code":"N1","country":"UK"},"phone_number":"+44 1","picture":"https://example.org/a.png",)"
       R"("locale":"en_US","role_id":{"$oid":"000000000000000000000000"},"deleted_at":{"$date":{"$numberLong":"1576137600123"}},)"
       R"("provider":{"type":"JumpCloud"}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.user), c.json);
    auto bson = to_bson(c.user);
    EXPECT_EQ(canonical(bson), c.bson);
    auto back = from_bson<User>(*bson);
    // Stops the test here on an error, since the next line reads the value out of the result.
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.user);
  }
}

// Elements are joined by a bare comma, without spaces, and an empty list still gives a complete
// array. An array and a vector are both accepted.
TEST(ModelUser, ListIsAJsonArray) {
  const User users[] = {minimal_user(), minimal_user()};
  const std::string one = to_json(minimal_user());
  EXPECT_EQ(to_json_array(users), "[" + one + "," + one + "]");
  EXPECT_EQ(to_json_array(std::vector<User>{}), "[]");
}

// Missing and null are separate cases. A missing provider becomes None while a null one is an
// error; role, deletion time and address take null as absent; id, username and locale are
// required. With both id and username missing, the error names the id.
TEST(ModelUser, ReadingRules) {
  const std::string id = R"("_id":{"$oid":"5df1f2a0c0ffee0000000001"})";
  struct Case {
    const char* name;
    std::string document;
    const char* want;
  };
  const Case kCases[] = {
      {"provider missing", "{" + id + R"(,"username":"a","locale":"en"})", "ok"},
      {"locale missing", "{" + id + R"(,"username":"a"})", "missing field `locale`"},
      {"id and username missing", R"({"locale":"en"})", "missing field `_id`"},
      {"username null", "{" + id + R"(,"username":null,"locale":"en"})", "invalid type: null, expected a string"},
      {"provider null", "{" + id + R"(,"username":"a","locale":"en","provider":null})",
       "invalid type: null, expected internally tagged enum Provider"},
      {"role and deletion null", "{" + id + R"(,"username":"a","locale":"en","role_id":null,"deleted_at":null})", "ok"},
      {"address null", "{" + id + R"(,"username":"a","locale":"en","address":null})", "ok"},
      {"address member of wrong type", "{" + id + R"(,"username":"a","locale":"en","address":{"region":1}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = from_bson<User>(*doc(c.document));
    // Ends the test on a mismatch, so the checks below run only for rows meant to succeed. Those
    // rows give no role, deletion time or address and no usable provider, hence one set of
    // expectations fits them.
    ASSERT_EQ(outcome(r), c.want);
    if (r) {
      EXPECT_EQ(r->provider, Provider::None);
      EXPECT_FALSE(r->role_id);
      EXPECT_FALSE(r->deleted_at);
      EXPECT_FALSE(r->address);
    }
  }
}

// Each value is placed in an otherwise valid user, so an error can only come from the provider.
// The type may stand anywhere among other members or be the first element of an array, and its
// text is matched with case.
TEST(ModelUser, ProviderReading) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;  // the provider's text, or the error
  };
  const Case kCases[] = {
      {"type only", R"({"type":"ActiveDirectory"})", "ActiveDirectory"},
      {"other members before and after", R"({"a":1,"type":"JumpCloud","b":{"c":[]}})", "JumpCloud"},
      {"type as utf-8 binary", R"({"type":{"$binary":{"base64":"Tm9uZQ==","subType":"00"}}})", "None"},
      {"array, first element", R"(["ActiveDirectory","ignored",5])", "ActiveDirectory"},
      {"lower case", R"({"type":"jumpcloud"})",
       "unknown variant `jumpcloud`, expected one of `None`, `ActiveDirectory`, `JumpCloud`"},
      {"empty document", "{}", "missing field `type`"},
      {"empty array", "[]", "missing field `type`"},
      {"plain string", R"("JumpCloud")", "invalid type: string \"JumpCloud\", expected internally tagged enum Provider"},
      {"type not a string", R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto holder = doc(std::string(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"username":"a","locale":"en","provider":)") +
                      c.value + "}");
    auto r = from_bson<User>(*holder);
    EXPECT_EQ(r ? std::string(enum_text(r->provider)) : r.error().display(), c.want);
  }
  // With a repeated key the last value wins by default: None is read first and then replaced. The
  // same document is an error when repeated keys are refused.
  auto twice = doc(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"username":"a","locale":"en",)"
                   R"("provider":{"type":"None","type":"JumpCloud"}})");
  auto later = from_bson<User>(*twice);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->provider, Provider::JumpCloud);
  EXPECT_EQ(outcome(from_bson<User>(*twice, RepeatedKeys::Refuse)), "duplicate field `type`");
  EXPECT_EQ(fmt::format("{}", Provider::ActiveDirectory), "ActiveDirectory");
}

// An array is read by position: id, username, eight optional fields, locale, role, then deletion
// time and provider, which may be cut off. The length in an error is the index of the first
// required position not reached, not the size of the array: five values skip over the missing
// optional fields and fail at the locale, index 10. Unlike in a document, the role's position must
// be present here.
TEST(ModelUser, ArrayForm) {
  // Only _id, username, locale and role_id must be reached.
  const std::string head = R"({"$oid":"5df1f2a0c0ffee0000000001"},"ada",null,null,null,null,null,null,null,null,"en")";
  struct Case {
    const char* name;
    std::string array;
    const char* want;
  };
  const Case kCases[] = {
      {"twelve values", "[" + head + R"(,{"$oid":"000000000000000000000000"}])", "ok"},
      {"eleven values", "[" + head + "]", "invalid length 11, expected struct User with 14 elements"},
      {"five values", R"([{"$oid":"5df1f2a0c0ffee0000000001"},"ada",null,null,null])",
       "invalid length 10, expected struct User with 14 elements"},
      {"one value", R"([{"$oid":"5df1f2a0c0ffee0000000001"}])", "invalid length 1, expected struct User with 14 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = model_test::read_value<User>(c.array);
    ASSERT_EQ(outcome(r), c.want);
    if (r) {
      EXPECT_EQ(r->locale, "en");
      EXPECT_TRUE(r->role_id);
      EXPECT_FALSE(r->deleted_at);
      EXPECT_EQ(r->provider, Provider::None);
    }
  }
  // An address in array form needs all five positions, although its members are optional in a
  // document.
  EXPECT_EQ(outcome(model_test::read_value<Address>(R"(["a","b","c","d"])")),
            "invalid length 4, expected struct Address with 5 elements");
}

// An address can be read and written without a user around it, and an empty document is a valid
// one. Appending a provider or an address under a key gives the same nested shape as in a whole
// user, so a partial update stores what a full write would.
TEST(ModelUser, AddressAloneAsUpdateValue) {
  auto empty = from_bson<Address>(*doc("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Address{});
  Address a{std::nullopt, "Paris", std::nullopt, std::nullopt, "FR"};
  EXPECT_EQ(canonical(to_bson(a)), R"({"locality":"Paris","country":"FR"})");
  BsonDocument update;
  codec::append(update.get(), "provider", Provider::ActiveDirectory);
  codec::append(update.get(), "address", a);
  EXPECT_EQ(canonical(update), R"({"provider":{"type":"ActiveDirectory"},"address":{"locality":"Paris","country":"FR"}})");
}

}  // namespace
