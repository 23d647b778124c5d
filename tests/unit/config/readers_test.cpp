/*
 * Feeds small JSON documents to the configuration readers and checks both the values they accept
 * and the errors they refuse with. Accepted input is compared with the parsed value, refused input
 * with the complete error text, line and column included, so even a change of spacing in a
 * document can change what is expected. read_doc runs one reader over a document, outcome_of wraps
 * a reader so that readers with unlike result types fit one table, and expect_refusals walks such
 * a table. Durations, plain values and enumerations come first, then the settings records built
 * from them.
 */
#include "config/readers.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/values.hpp"

namespace kiv_server::config {
namespace {

using json::read_bool;
using json::read_optional_path;
using json::read_optional_string;
using json::read_path;
using json::read_string;

// Returns what json::read_document returns: a result that is tested as a bool, then dereferenced
// for the value or asked for error().
template <class F>
auto read_doc(std::string_view doc, F read) {
  return json::read_document(doc, [&](json::Reader& r) { return read(r); });
}

// Runs a reader over a whole document: "" when accepted, else the error's
// display text.
using Outcome = std::function<std::string(std::string_view)>;
// Erases the reader's result type: only success or the error text survives, which lets a duration
// reader and an optional duration reader stand in the same table.
template <class F>
Outcome outcome_of(F read) {
  // The reader is captured by value because the returned Outcome outlives this call; a reference
  // to the parameter would dangle.
  return [read](std::string_view doc) {
    auto r = read_doc(doc, read);
    return r ? std::string() : r.error().display();
  };
}

// One document that a reader must refuse. The views point at string literals, which live as long
// as the program, so the tables may hold them without copying.
struct ReaderRefusalCase {
  std::string_view name;
  Outcome read;
  std::string_view doc;
  std::string_view want;  // the error's display text
};

void expect_refusals(std::span<const ReaderRefusalCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.doc));
    // An accepted document yields "", which differs from the non-empty texts in the tables, so a
    // reader that wrongly accepts a document fails here too.
    EXPECT_EQ(c.read(c.doc), c.want);
  }
}

TEST(ConfigReaders, ReadsDurationInBothFormsAndNormalises) {
  struct Case {
    std::string_view doc;
    Duration want;
  };
  // Members may come in either order, and an array means secs, then nanos. Whole seconds in nanos
  // are carried over: 1 s and 2500000000 ns become 3 s and 500000000 ns. The largest u64 seconds
  // still pass with 999999999 ns, because nothing is carried.
  const Case kCases[] = {
      {R"({"secs": 1800, "nanos": 0})", {1800, 0}},
      {R"({"nanos": 0, "secs": 1800})", {1800, 0}},
      {"[1800, 0]", {1800, 0}},
      {R"({"secs": 1, "nanos": 2500000000})", {3, 500'000'000}},
      {"[0, 4294967295]", {4, 294'967'295}},
      {"[18446744073709551615, 999999999]", {UINT64_MAX, 999'999'999}},
      {"[0, 0]", {0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    auto d = read_doc(c.doc, read_duration);
    // Must be an assertion that stops the test: the next line dereferences the result, which holds
    // no value after an error.
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(*d, c.want);
  }
}

TEST(ConfigReaders, RefusesBadDurations) {
  const auto dur = outcome_of(read_duration);
  // Unlike the settings records below, a duration refuses unknown members. Unknown and repeated
  // names are reported at the colon after the name, before the value is read; a missing member is
  // reported at the closing brace. In the carry case both numbers fit their types, but 1000000000
  // ns adds one second to the u64 maximum, so the error appears only at the closing bracket,
  // column 34.
  const ReaderRefusalCase kCases[] = {
      {"only secs", dur, R"({"secs": 1})", "missing field `nanos` at line 1 column 11"},
      {"empty object", dur, "{}", "missing field `secs` at line 1 column 2"},
      {"unknown member", dur, R"({"secs": 1, "nanos": 0, "millis": 5})",
       "unknown field `millis`, expected one of `secs`, `nanos` at line 1 column 33"},
      {"repeated member", dur, R"({"secs": 1, "secs": 2})", "duplicate field `secs` at line 1 column 19"},
      {"no element", dur, "[]", "invalid length 0, expected struct Duration at line 1 column 2"},
      {"one element", dur, "[5]", "invalid length 1, expected struct Duration at line 1 column 3"},
      {"third element", dur, "[5, 0, 0]", "trailing characters at line 1 column 7"},
      {"negative secs", dur, "[-1, 0]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"fraction secs", dur, "[1.5, 0]", "invalid type: number `1.5`, expected u64 at line 1 column 4"},
      {"string secs", dur, R"({"secs": "10", "nanos": 0})", "invalid type: string, expected u64 at line 1 column 13"},
      {"nanos over u32", dur, "[0, 4294967296]",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 14"},
      {"carry past u64", dur, "[18446744073709551615, 1000000000]",
       "invalid value: seconds overflow, expected a duration of at most 18446744073709551615 seconds at line 1 "
       "column 34"},
      {"a number", dur, "30", "invalid type: integer `30`, expected struct Duration at line 1 column 2"},
      {"null", dur, "null", "invalid type: null, expected struct Duration at line 1 column 4"},
      {"optional: not null", outcome_of(read_optional_duration), "nil", "invalid literal at line 1 column 2"},
      {"optional: cut null", outcome_of(read_optional_duration), "nu",
       "end of input while parsing a value at line 1 column 2"},
      {"optional: end of text", outcome_of(read_optional_duration), " ",
       "end of input while parsing a value at line 1 column 1"},
  };
  expect_refusals(kCases);
  // The star unwraps the read result, so the comparison is with the optional inside it: null is a
  // successful read of no duration, not an error.
  EXPECT_EQ(*read_doc("null", read_optional_duration), std::nullopt);
  EXPECT_EQ(*read_doc("[2, 0]", read_optional_duration), (Duration{2, 0}));
}

TEST(ConfigReaders, ReadsTextsPathsAndBooleans) {
  // The JSON escape for U+00E9 must come out as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(*read_doc(R"("a\u00e9")", read_string), "a\xc3\xa9");
  // Null and the empty string stay distinct: null gives no value, while "" gives a value that
  // happens to be empty.
  EXPECT_EQ(*read_doc("null", read_optional_string), std::nullopt);
  EXPECT_EQ(*read_doc(R"("")", read_optional_string), std::optional<std::string>(""));
  // A path is taken as written: nothing is resolved or normalised.
  EXPECT_EQ(read_doc(R"("./keys/../k.pem")", read_path)->native(), "./keys/../k.pem");
  EXPECT_EQ(*read_doc("null", read_optional_path), std::nullopt);
  EXPECT_TRUE(*read_doc("true", read_bool));
  // Blanks around the value are skipped and do not count as trailing characters.
  EXPECT_FALSE(*read_doc(" false ", read_bool));

  // Wrong scalars are reported at their last character, as with false at column 5, but arrays and
  // objects at their opening bracket, column 1. Optional readers let null through and otherwise
  // expect the same type as the plain ones. "True" is no JSON literal, so it fails as a missing
  // value instead of a wrong type.
  const ReaderRefusalCase kCases[] = {
      {"string", outcome_of(read_string), "1", "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"optional string", outcome_of(read_optional_string), "false",
       "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {"path", outcome_of(read_path), "[]", "invalid type: array, expected path string at line 1 column 1"},
      {"optional path", outcome_of(read_optional_path), "{}",
       "invalid type: object, expected path string at line 1 column 1"},
      {"bool", outcome_of(read_bool), R"("true")", "invalid type: string, expected a boolean at line 1 column 6"},
      {"bool literal", outcome_of(read_bool), "True", "expected value at line 1 column 1"},
      {"bool null", outcome_of(read_bool), "null", "invalid type: null, expected a boolean at line 1 column 4"},
  };
  expect_refusals(kCases);
}

// An enumerator is written either as its name in a string or as an object whose single member has
// that name and the value null.
TEST(ConfigReaders, ReadsEnumerationsInBothForms) {
  EXPECT_EQ(*read_doc(R"("ActiveDirectory")", read_ldap_server_type), LdapServerType::ActiveDirectory);
  EXPECT_EQ(*read_doc(R"({"JumpCloud": null})", read_ldap_server_type), LdapServerType::JumpCloud);
  EXPECT_EQ(*read_doc(R"( { "None" : null } )", read_ldap_server_type), LdapServerType::None);
  EXPECT_EQ(*read_doc(R"({"OnPrem": null})", read_startup_mode), StartupMode::OnPrem);
  EXPECT_EQ(*read_doc(R"("Cloud")", read_startup_mode), StartupMode::Cloud);

  const auto type = outcome_of(read_ldap_server_type);
  const auto mode = outcome_of(read_startup_mode);
  // Names must match exactly, including case. In the object form the name is checked first, so
  // LDAP fails at the colon in column 8 and its null is never reached. After the null only a
  // closing brace may follow, hence the error at the comma in column 19 when a second member is
  // given.
  const ReaderRefusalCase kCases[] = {
      {"lower case", type, R"("jumpcloud")",
       "unknown variant `jumpcloud`, expected one of `ActiveDirectory`, `JumpCloud`, `None` at line 1 column 11"},
      {"object, unknown name", type, R"({"LDAP": null})",
       "unknown variant `LDAP`, expected one of `ActiveDirectory`, `JumpCloud`, `None` at line 1 column 8"},
      {"object, value not null", type, R"({"JumpCloud": 1})",
       "invalid type: integer `1`, expected unit at line 1 column 15"},
      {"object, two members", type, R"({"JumpCloud": null, "None": null})", "expected `}` at line 1 column 19"},
      {"empty object", type, "{}", "invalid value: empty object, expected variant identifier at line 1 column 2"},
      {"a number", type, "2", "invalid type: integer `2`, expected variant identifier at line 1 column 1"},
      {"null", type, "null", "invalid type: null, expected variant identifier at line 1 column 4"},
      {"array", type, R"(["None"])", "invalid type: array, expected variant identifier at line 1 column 1"},
      {"command-line spelling", mode, R"("onprem")",
       "unknown variant `onprem`, expected one of `OnPrem`, `Cloud` at line 1 column 8"},
  };
  expect_refusals(kCases);
}

TEST(ConfigReaders, ReadsLdapSetting) {
  const Duration kHalfHour{1800, 0};
  struct Case {
    std::string_view doc;
    LdapSetting want;
  };
  // Only server_type and sync_interval are required; a null optional member equals an absent one.
  // Unknown members are skipped, even when repeated like x, and server_url is kept as text without
  // being checked as a URL. The array form follows the field order of the struct, with
  // sync_interval last. Expected values that leave out server_type rely on its default being None.
  const Case kCases[] = {
      {R"({"server_type": "None", "sync_interval": [1800, 0]})", {.sync_interval = kHalfHour}},
      {R"({"sync_interval": {"secs": 1800, "nanos": 0}, "username": null, "server_type": {"JumpCloud": null}})",
       {.server_type = LdapServerType::JumpCloud, .sync_interval = kHalfHour}},
      {R"({"server_type": "ActiveDirectory", "username": "", "x": 1, "x": {"y": [2]}, "sync_interval": [0, 0],
           "server_url": "not a url", "password": "p", "user_group": "g", "base_dn": "dc=a"})",
       {LdapServerType::ActiveDirectory, "not a url", "", "p", "g", "dc=a", Duration{0, 0}}},
      {R"(["None", null, null, null, null, null, [1800, 0]])", {.sync_interval = kHalfHour}},
      {R"(["JumpCloud", "u", "n", "w", "g", "b", [60, 0]])",
       {LdapServerType::JumpCloud, "u", "n", "w", "g", "b", Duration{60, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    auto s = read_doc(c.doc, read_ldap_setting);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, c.want);
  }

  const auto ldap = outcome_of(read_ldap_setting);
  // A member given as null still counts as seen, so a second username is a duplicate. With both
  // required members absent, server_type is named first. The array form needs exactly seven
  // elements: null may fill an optional place, but not the first one. A skipped member must still
  // be valid JSON, so [1,] fails although x is unknown.
  const ReaderRefusalCase kCases2[] = {
      {"username twice", ldap, R"({"username": null, "username": "a"})",
       "duplicate field `username` at line 1 column 30"},
      {"neither required member", ldap, R"({"username": "a"})", "missing field `server_type` at line 1 column 17"},
      {"no sync_interval", ldap, R"({"server_type": "None"})", "missing field `sync_interval` at line 1 column 23"},
      {"six elements", ldap, R"(["None", null, null, null, null, null])",
       "invalid length 6, expected struct LdapSetting with 7 elements at line 1 column 38"},
      {"eight elements", ldap, R"(["None", null, null, null, null, null, [1, 0], null])",
       "trailing characters at line 1 column 47"},
      {"required member null", ldap, R"([null, null, null, null, null, null, [1, 0]])",
       "invalid type: null, expected variant identifier at line 1 column 5"},
      {"a string", ldap, R"("None")", "invalid type: string, expected struct LdapSetting at line 1 column 6"},
      {"a number", ldap, "7", "invalid type: integer `7`, expected struct LdapSetting at line 1 column 1"},
      {"bad value of a skipped member", ldap, R"({"x": [1,]})", "trailing comma at line 1 column 10"},
  };
  expect_refusals(kCases2);
}

TEST(ConfigReaders, ReadsSettingsRecords) {
  // With no required members, an empty object and an array of nulls both give a default record.
  EXPECT_EQ(*read_doc("{}", read_keys_setting), KeysSetting{});
  EXPECT_EQ(*read_doc("[null, null, null, null]", read_keys_setting), KeysSetting{});
  EXPECT_EQ(*read_doc(R"(["/k/priv.pem", "PRIV", "pub.pem", null])", read_keys_setting),
            (KeysSetting{"/k/priv.pem", "PRIV", "pub.pem", std::nullopt}));
  EXPECT_EQ(*read_doc("{}", read_morsk_setting), MorskSetting{});
  // An empty key text is stored as a present value, so it must not compare equal to the default
  // record above.
  EXPECT_EQ(*read_doc(R"({"authentication_key": ""})", read_morsk_setting),
            (MorskSetting{std::nullopt, std::nullopt, ""}));
  // The document order differs from the field order on purpose: members are placed by name, so "t"
  // lands before "h" in the struct.
  EXPECT_EQ(*read_doc(R"({"http_url": "h", "required": false, "tcp_url": "t"})", read_ryl_relay_setting),
            (RylRelaySetting{std::nullopt, false, "t", "h"}));
  EXPECT_EQ(*read_doc(R"(["k", true, "t", "h"])", read_ryl_relay_setting), (RylRelaySetting{"k", true, "t", "h"}));
  // The nested unknown value has to be skipped as a whole, and its repeated name is no duplicate,
  // before nats_password can be read. The null redis_host ends up like the members that are not
  // given.
  EXPECT_EQ(*read_doc(R"({"external_url": "e", "redis_host": null, "listener_url": "l",
                          "unknown": {"a": [[], {}]}, "unknown": 2, "nats_password": "np"})",
                      read_kiv_router_setting),
            (KivRouterSetting{"l", "e", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "np"}));
  EXPECT_EQ(*read_doc(R"(["l", "e", "rh", "rp", "nh", "nu", "np"])", read_kiv_router_setting),
            (KivRouterSetting{"l", "e", "rh", "rp", "nh", "nu", "np"}));
}

TEST(ConfigReaders, RefusesBadSettingsRecords) {
  const auto keys = outcome_of(read_keys_setting);
  const auto morsk = outcome_of(read_morsk_setting);
  const auto ryl = outcome_of(read_ryl_relay_setting);
  const auto router = outcome_of(read_kiv_router_setting);
  // Missing members are reported one at a time in field order: the first three rows each supply
  // one more member and move the error from required to tcp_url to http_url. Listener_url counts
  // as an unknown name and is skipped, so the lower-case member is reported missing at the closing
  // brace. An empty array is refused even for a record that accepts an empty object, because
  // optional places in an array must be filled with null.
  const ReaderRefusalCase kCases[] = {
      {"ryl empty", ryl, "{}", "missing field `required` at line 1 column 2"},
      {"ryl only required", ryl, R"({"required": true})", "missing field `tcp_url` at line 1 column 18"},
      {"ryl without http_url", ryl, R"({"required": true, "tcp_url": "t"})",
       "missing field `http_url` at line 1 column 34"},
      {"ryl required as text", ryl, R"({"required": "true"})",
       "invalid type: string, expected a boolean at line 1 column 19"},
      {"ryl array null flag", ryl, R"([null, null, "t", "h"])",
       "invalid type: null, expected a boolean at line 1 column 11"},
      {"router empty", router, "{}", "missing field `listener_url` at line 1 column 2"},
      {"router only listener", router, R"({"listener_url": "l"})",
       "missing field `external_url` at line 1 column 21"},
      {"router name in other case", router, R"({"Listener_url": "l", "external_url": "e"})",
       "missing field `listener_url` at line 1 column 42"},
      {"router listener null", router, R"({"listener_url": null})",
       "invalid type: null, expected a string at line 1 column 21"},
      {"router repeated after null", router, R"({"redis_host": null, "redis_host": "h"})",
       "duplicate field `redis_host` at line 1 column 34"},
      {"keys three values", keys, "[null, null, null]",
       "invalid length 3, expected struct KeysSetting with 4 elements at line 1 column 18"},
      {"keys five values", keys, "[null, null, null, null, null]", "trailing characters at line 1 column 25"},
      {"keys trailing comma", keys, "[null, null, null, null,]", "trailing comma at line 1 column 25"},
      {"keys file as number", keys, R"({"kiv_public_key_file": 1})",
       "invalid type: integer `1`, expected path string at line 1 column 25"},
      {"morsk empty array", morsk, "[]",
       "invalid length 0, expected struct MorskSetting with 3 elements at line 1 column 2"},
      {"morsk null", morsk, "null", "invalid type: null, expected struct MorskSetting at line 1 column 4"},
      {"morsk string", morsk, R"("m")", "invalid type: string, expected struct MorskSetting at line 1 column 3"},
      {"router number", router, "4491",
       "invalid type: integer `4491`, expected struct KivRouterSetting at line 1 column 4"},
  };
  expect_refusals(kCases);
}

}  // namespace
}  // namespace kiv_server::config
