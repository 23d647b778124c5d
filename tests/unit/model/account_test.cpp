/*
 * Pins down how account records are written to JSON, read back from it and printed for
 * diagnostics. Most tests are tables whose rows are compared with exact text or with a hand-built
 * AccountUser, and refusals are compared with the full error message including its column.
 * full_account supplies the filled record for the writing, round-trip and diagnostic tests, so a
 * change to it alters several expected strings. The password is the exception running through
 * them: it can be read, but it is left out of the JSON and masked in the diagnostic text.
 */
#include "model/account.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace {

using namespace kiv_server::model;

// Sets every member, though the address keeps locality and region absent to show that gaps are
// handled inside a nested record. The quotes in the name exercise escaping, and the password is
// there so that tests can prove it does not leak into the output.
AccountUser full_account() {
  AccountUser u;
  u.user_id = "5df1f2a0c0ffee0000000001";
  u.username = "ada";
  u.given_name = "Ada";
  u.family_name = "Lovelace";
  u.name = "Ada \"the\" Countess";
  u.email = "ada@example.org";
  u.address = AccountAddress{"1 Main St", std::nullopt, std::nullopt, "N1", "UK"};
  u.phone_number = "+44 1";
  u.picture = "p.png";
  u.locale = "en_GB";
  u.groups = std::vector<AccountGroup>{{"g1", "ops"}, {"g2", "dev"}};
  u.password = "s3cret";
  u.provider = Provider::JumpCloud;
  return u;
}

// Absent members leave no key behind, but the provider is written even when it is None. An address
// or group list that is present and empty is different from an absent one: it comes out as {} or
// [].
TEST(ModelAccount, JsonForms) {
  AccountUser only_provider;
  only_provider.provider = Provider::ActiveDirectory;
  AccountUser empty_parts;
  empty_parts.address = AccountAddress{};
  empty_parts.groups = std::vector<AccountGroup>{};
  struct Case {
    const char* name;
    AccountUser user;
    const char* json;
  };
  const Case kCases[] = {
      {"nothing present", AccountUser{}, R"({"provider":{"type":"None"}})"},
      {"only the provider", only_provider, R"({"provider":{"type":"ActiveDirectory"}})"},
      {"empty address and groups", empty_parts, R"({"address":{},"groups":[],"provider":{"type":"None"}})"},
      // The password is never written.
      {"every field", full_account(),
       R"({"user_id":"5df1f2a0c0ffee0000000001","username":"ada","given_name":"Ada","family_name":"Lovelace",)"
       R"("name":"Ada \"the\" Countess","email":"ada@example.org","address":{"street_address":"1 Main St",)"
       R"("postal_code":"N1","country":"UK"},"phone_number":"+44 1","picture":"p.png","locale":"en_GB",)"
       R"("groups":[{"id":"g1","name":"ops"},{"id":"g2","name":"dev"}],"provider":{"type":"JumpCloud"}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.user.to_json(), c.json);
  }
  EXPECT_EQ(AccountAddress{}.to_json(), "{}");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The second position is the locality and the fifth the country.
  EXPECT_EQ((AccountAddress{std::nullopt, "Paris", std::nullopt, std::nullopt, "FR"}.to_json()),
            R"({"locality":"Paris","country":"FR"})");
  EXPECT_EQ((AccountGroup{"1", "a"}.to_json()), R"({"id":"1","name":"a"})");
}

TEST(ModelAccount, ReadsWhatItWrites) {
  AccountUser u = full_account();
  // The password is not written, so the record read back would lack it and the comparison would
  // fail if it stayed set here.
  u.password.reset();
  auto back = AccountUser::from_json(u.to_json());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, u);
}

// Builds the expected record for the many rows that carry the login name "a" and differ in the
// provider.
AccountUser with_username_and(Provider p) {
  AccountUser u;
  u.username = "a";
  u.provider = p;
  return u;
}

// Keys are matched by exact case, so "Username" counts as unknown and is skipped with its value,
// however deeply nested. A null optional member reads as absent, and a missing provider reads as
// None. An array is also accepted, with values taken by position: the address is seventh, the
// groups eleventh, the password twelfth and the provider thirteenth. The provider may be left off
// the end, which is why twelve values pass.
TEST(ModelAccount, ReadingAccepts) {
  AccountUser groups_empty;
  groups_empty.groups = std::vector<AccountGroup>{};
  AccountUser from_array;
  from_array.user_id = "1";
  from_array.address = AccountAddress{"s", std::nullopt, "r", std::nullopt, std::nullopt};
  from_array.groups = std::vector<AccountGroup>{{"g", "n"}};
  from_array.password = "pw";
  // Copied after the other members are set, so the two array rows expect the same record apart
  // from the provider. The longer row writes the address and group as objects inside the array,
  // showing that the two forms can be mixed.
  AccountUser from_array_with_provider = from_array;
  from_array_with_provider.provider = Provider::ActiveDirectory;
  struct Case {
    const char* name;
    const char* body;
    AccountUser want;
  };
  const Case kCases[] = {
      {"empty object", "{}", AccountUser{}},
      {"login name and provider", R"({"username":"a","provider":{"type":"JumpCloud"}})",
       with_username_and(Provider::JumpCloud)},
      {"members in another order", R"( {"provider":{"type":"JumpCloud"} , "username":"a"} )",
       with_username_and(Provider::JumpCloud)},
      {"null members are absent", R"({"user_id":null,"address":null,"groups":null,"username":"a"})",
       with_username_and(Provider::None)},
      {"unknown keys, any value", R"({"Username":"x","extra":{"a":[1,{"b":null}]},"more":[],"username":"a"})",
       with_username_and(Provider::None)},
      {"provider with other members", R"({"username":"a","provider":{"x":1,"type":"JumpCloud","y":[2]}})",
       with_username_and(Provider::JumpCloud)},
      {"provider as array", R"({"username":"a","provider":["JumpCloud",5,{}]})", with_username_and(Provider::JumpCloud)},
      {"empty group list", R"({"groups":[]})", groups_empty},
      {"white space after the body", "{\"username\":\"a\"} \t\r\n", with_username_and(Provider::None)},
      {"array of twelve", R"(["1",null,null,null,null,null,["s",null,"r",null,null],null,null,null,[["g","n"]],"pw"])",
       from_array},
      {"array of thirteen",
       R"(["1",null,null,null,null,null,{"region":"r","street_address":"s"},null,null,null,[{"name":"n","id":"g"}],)"
       R"("pw",{"type":"ActiveDirectory"}])",
       from_array_with_provider},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = AccountUser::from_json(c.body);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
}

// The expected column tells where reading stopped. A bad null or number is reported at its last
// character: in {"provider":null} the null covers columns 13 to 16, giving 16. A repeated key is
// reported at the colon after it, a missing field at the closing brace, and a surplus array
// element at the comma before it. Changing the spacing of a body shifts these numbers.
TEST(ModelAccount, ReadingRefuses) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Null is refused for the provider and for a group's id, unlike for the optional members, where
  // it means absent. Eleven values fail because the password position is missing as well, while a
  // fourteenth value is reported as trailing characters and not as a wrong length.
  const Case kCases[] = {
      {"provider null", R"({"provider":null})",
       "invalid type: null, expected internally tagged enum Provider at line 1 column 16"},
      {"provider plain string", R"({"provider":"JumpCloud"})",
       "invalid type: string, expected internally tagged enum Provider at line 1 column 23"},
      {"provider in lower case", R"({"provider":{"type":"jumpcloud"}})",
       "unknown variant `jumpcloud`, expected one of `None`, `ActiveDirectory`, `JumpCloud` at line 1 column 31"},
      {"provider without type", R"({"provider":{"a":1}})", "missing field `type` at line 1 column 19"},
      {"provider with type twice", R"({"provider":{"type":"None","type":"None"}})",
       "duplicate field `type` at line 1 column 34"},
      {"provider empty array", R"({"provider":[]})", "missing field `type` at line 1 column 14"},
      {"email a number", R"({"email":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"email twice", R"({"email":"a","email":"b"})", "duplicate field `email` at line 1 column 21"},
      {"not an object", R"("ada")", "invalid type: string, expected struct AccountUser at line 1 column 5"},
      {"array of eleven", R"([null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected struct AccountUser with 13 elements at line 1 column 56"},
      {"array of fourteen",
       R"([null,null,null,null,null,null,null,null,null,null,null,null,{"type":"None"},null])",
       "trailing characters at line 1 column 77"},
      {"group without name", R"({"groups":[{"id":"1"}]})", "missing field `name` at line 1 column 21"},
      {"group without members", R"({"groups":[{}]})", "missing field `id` at line 1 column 13"},
      {"group id null", R"({"groups":[{"id":null,"name":"n"}]})",
       "invalid type: null, expected a string at line 1 column 21"},
      {"group repeats a key", R"({"groups":[{"id":"1","id":"2","name":"n"}]})",
       "duplicate field `id` at line 1 column 26"},
      {"group a string", R"({"groups":["g"]})", "invalid type: string, expected struct AccountGroup at line 1 column 14"},
      {"group array of one", R"({"groups":[["1"]]})",
       "invalid length 1, expected struct AccountGroup with 2 elements at line 1 column 16"},
      {"group array of three", R"({"groups":[["1","n","x"]]})", "trailing characters at line 1 column 20"},
      {"groups an object", R"({"groups":{}})", "invalid type: object, expected a sequence at line 1 column 11"},
      {"groups trailing comma", R"({"groups":[{"id":"1","name":"n"},]})", "trailing comma at line 1 column 34"},
      {"groups missing separator", R"({"groups":[{"id":"1","name":"n"} {"id":"2","name":"m"}]})",
       "expected `,` or `]` at line 1 column 34"},
      {"address array of four", R"({"address":["a","b","c","d"]})",
       "invalid length 4, expected struct AccountAddress with 5 elements at line 1 column 28"},
      {"address array of six", R"({"address":["a","b","c","d","e","f"]})", "trailing characters at line 1 column 32"},
      {"address a string", R"({"address":"x"})",
       "invalid type: string, expected struct AccountAddress at line 1 column 14"},
      {"second object after the body", R"({"username":"a"}{})", "trailing characters at line 1 column 17"},
      {"unfinished body", R"({"username":"a")", "end of input while parsing an object at line 1 column 15"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = AccountUser::from_json(c.body);
    // Must stop the test here, because the next line asks for the error of a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.want);
  }
}

// The member reader of "groups", on its own.
TEST(ModelAccount, GroupsFieldReader) {
  using Groups = std::optional<std::vector<AccountGroup>>;
  // For a refused value the want member is not looked at; the error text alone decides the row.
  struct Case {
    const char* name;
    const char* value;
    Groups want;
    const char* error;  // "" when accepted
  };
  // Null gives no list, while [] gives a list without elements, and the two must stay distinct.
  // One bad element refuses the whole list: in the last row the second group ends at column 21
  // without a name, and the good first group is not returned.
  const Case kCases[] = {
      {"null", " null", std::nullopt, ""},
      {"empty array", "[]", std::vector<AccountGroup>{}, ""},
      {"two groups in order", R"([["1","a"],{"name":"b","id":"2"}])",
       std::vector<AccountGroup>{{"1", "a"}, {"2", "b"}}, ""},
      {"an object", "{}", std::nullopt, "invalid type: object, expected a sequence at line 1 column 1"},
      {"a failing element", R"([["1","a"],{"id":"2"}])", std::nullopt, "missing field `name` at line 1 column 21"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The field reader runs on the bare value, so columns count from the start of that value and
    // not from an enclosing account.
    auto r = kiv_server::json::read_document(c.value, read_account_groups_field);
    // Looks at the first character, which is the terminating zero when the text is empty.
    if (*c.error != 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Optional members print as Some(...) or None, whereas the provider prints its bare variant name.
// In the empty account the last None is therefore a provider value and the others mark absent
// members.
TEST(ModelAccount, DiagnosticText) {
  EXPECT_EQ(fmt::format("{}", AccountUser{}),
            "AccountUser { user_id: None, username: None, given_name: None, family_name: None, name: None, "
            "email: None, address: None, phone_number: None, picture: None, locale: None, groups: None, "
            "password: None, provider: None }");
  EXPECT_EQ(fmt::format("{}", full_account()),
            "AccountUser { user_id: Some(\"5df1f2a0c0ffee0000000001\"), username: Some(\"ada\"), "
            "given_name: Some(\"Ada\"), family_name: Some(\"Lovelace\"), name: Some(\"Ada \\\"the\\\" Countess\"), "
            "email: Some(\"ada@example.org\"), address: Some(AccountAddress { street_address: Some(\"1 Main St\"), "
            "locality: None, region: None, postal_code: Some(\"N1\"), country: Some(\"UK\") }), "
            "phone_number: Some(\"+44 1\"), picture: Some(\"p.png\"), locale: Some(\"en_GB\"), "
            "groups: Some([AccountGroup { id: \"g1\", name: \"ops\" }, AccountGroup { id: \"g2\", name: \"dev\" }]), "
            "password: Some(<redacted>), provider: JumpCloud }");
  AccountUser odd;
  odd.username = "a\\b\nc";
  // The raw string holds two backslashes before b and a backslash followed by the letter n, so
  // both characters must appear escaped in the output.
  EXPECT_NE(fmt::format("{}", odd).find(R"(username: Some("a\\b\nc"))"), std::string::npos);
  // Searches the whole text, so the password may not turn up under another member either.
  EXPECT_EQ(fmt::format("{}", full_account()).find("s3cret"), std::string::npos);
}

}  // namespace
