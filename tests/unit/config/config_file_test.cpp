/*
 * Checks the reader of the JSON config file: read_config_text turns a whole document into a
 * Config, and read_config_file_members keeps only the part the loader uses. Two builders give
 * valid documents, one minimal and one full; small helpers change, drop or reorder members, and
 * the result is dumped to text and read back. Accepted documents are compared as whole values, so
 * a member that lands in a wrong field shows up; refused ones are compared by kind of error,
 * message and position. The last test leaves JSON aside and checks the range rules that
 * check_intervals applies to the two intervals of a Config.
 */
#include "config/config_file.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kiv_server::config {
namespace {

using nlohmann::ordered_json;

// The nine required members, each with a small valid value.
ordered_json required_only() {
  // The interval stands here as the pair [secs, nanos] and the mode as a plain string. The full
  // document below writes an interval as an object and the mode as {"OnPrem": null}, so between
  // them both spellings are read.
  return ordered_json::parse(R"({
    "mode": "Cloud", "audit_trails": false, "db_url": "mongodb://db:27017", "keys": {},
    "login_required": false,
    "ryl_relay": {"required": false, "tcp_url": "relay:8080", "http_url": "https://relay"},
    "kiv_router": {"listener_url": "ws://0.0.0.0:4491", "external_url": "ws://127.0.0.1:4491"},
    "morsk": {}, "ldap": {"server_type": "None", "sync_interval": [1800, 0]}})");
}

// Every member given, each with a value of its own, in declaration order.
ordered_json all_members() {
  // Keep this order when adding a member: as_array drops the names, so a member's place in this
  // text becomes its place in the array form. The text values carry their own number, which makes
  // two swapped fields visible in a failed comparison.
  return ordered_json::parse(R"({
    "api_key": "k0", "mode": {"OnPrem": null}, "audit_trails": true, "db_url": "d3", "log_config": "l4",
    "cert_path": "c5", "pkey_path": "p6", "twilio_ident": "t7", "twilio_secret": "t8", "xirsys_id": "x9",
    "xirsys_secret": "x10", "orvo_client_id": "o11", "varnu_url": "v12", "varnu_api_key": "v13",
    "varnu_realm": "v14", "keen_project_id": "k15", "keen_api_key": "k16",
    "keen_update_interval": {"secs": 17, "nanos": 5},
    "keys": {"kiv_private_key_file": "f1", "kiv_private_key_data": "d2", "kiv_public_key_file": "f3",
             "kiv_public_key_data": "d4"},
    "login_required": true,
    "ryl_relay": {"api_key": "r1", "required": true, "tcp_url": "r3", "http_url": "r4"},
    "kiv_router": {"listener_url": "a1", "external_url": "a2", "redis_host": "a3", "redis_password": "a4",
                   "nats_host": "a5", "nats_username": "a6", "nats_password": "a7"},
    "morsk": {"internal_url": "m1", "external_url": "m2", "authentication_key": "m3"},
    "ldap": {"server_type": "JumpCloud", "server_url": "s1", "username": "s2", "password": "s3",
             "user_group": "s4", "base_dn": "s5", "sync_interval": [60, 0]}})");
}

// The counterpart of all_members: a member added there needs its value here, or the whole-value
// comparisons fail.
Config expected_all_members() {
  Config c;
  c.api_key = "k0";
  c.mode = StartupMode::OnPrem;
  c.audit_trails = true;
  // The document has no log_level, so the reader has to leave the field at info; the comparison
  // covers it all the same.
  c.log_level = spdlog::level::info;
  c.db_url = "d3";
  c.log_config = "l4";
  c.cert_path = "c5";
  c.pkey_path = "p6";
  c.twilio_ident = "t7";
  c.twilio_secret = "t8";
  c.xirsys_id = "x9";
  c.xirsys_secret = "x10";
  c.orvo_client_id = "o11";
  c.varnu_url = "v12";
  c.varnu_api_key = "v13";
  c.varnu_realm = "v14";
  c.keen_project_id = "k15";
  c.keen_api_key = "k16";
  c.keen_update_interval = Duration{17, 5};
  // Filled by position, as are the records below: private key file, private key data, public key
  // file, public key data. Reordering the fields of the struct would change what this line means.
  c.keys = {"f1", "d2", "f3", "d4"};
  c.login_required = true;
  c.ryl_relay = {"r1", true, "r3", "r4"};
  c.kiv_router = {"a1", "a2", "a3", "a4", "a5", "a6", "a7"};
  c.morsk = {"m1", "m2", "m3"};
  c.ldap = {LdapServerType::JumpCloud, "s1", "s2", "s3", "s4", "s5", Duration{60, 0}};
  return c;
}

// The same values as an array of the 24 members in order.
ordered_json as_array(const ordered_json& object) {
  // Only the top level turns into an array; records such as keys stay objects with named members.
  // It relies on ordered_json, which keeps insertion order, where plain json would sort the names
  // and shift every position.
  ordered_json array = ordered_json::array();
  for (const auto& [name, value] : object.items()) array.push_back(value);
  return array;
}

TEST(ConfigFile, ReadsEveryMemberIntoItsField) {
  const Config want = expected_all_members();
  // The indented dump puts blanks and line breaks between the tokens, while the array form below
  // is dumped without them.
  auto from_object = read_config_text(all_members().dump(2));
  ASSERT_TRUE(from_object) << from_object.error().display();
  EXPECT_EQ(*from_object, want);

  auto from_array = read_config_text(as_array(all_members()).dump());
  ASSERT_TRUE(from_array) << from_array.error().display();
  EXPECT_EQ(*from_array, want);

  // Members in another order read the same.
  ordered_json reversed = ordered_json::object();
  // Held in a variable because rbegin and rend must belong to the same object, and each call of
  // all_members builds a new one.
  auto items = all_members();
  for (auto it = items.rbegin(); it != items.rend(); ++it) reversed[it.key()] = it.value();
  auto from_reversed = read_config_text(reversed.dump());
  ASSERT_TRUE(from_reversed) << from_reversed.error().display();
  EXPECT_EQ(*from_reversed, want);
}

TEST(ConfigFile, RequiredMembersAloneLeaveOptionalOnesAbsent) {
  auto doc = required_only();
  doc["log_level"] = "trace";  // not a member of the file: skipped
  doc["Api_key"] = "x";        // names are case-sensitive: skipped
  // JSON's four white space characters are accepted before the document, and line breaks after it.
  auto config = read_config_text(" \t\r\n" + doc.dump() + "\n\n");
  ASSERT_TRUE(config) << config.error().display();
  Config want;
  want.mode = StartupMode::Cloud;
  want.db_url = "mongodb://db:27017";
  want.ryl_relay = {std::nullopt, false, "relay:8080", "https://relay"};
  // Names only the two required urls; the redis and nats fields left out keep their initial,
  // absent state.
  want.kiv_router = {"ws://0.0.0.0:4491", "ws://127.0.0.1:4491"};
  want.ldap = {.server_type = LdapServerType::None, .sync_interval = Duration{1800, 0}};
  want.log_level = spdlog::level::info;
  EXPECT_EQ(*config, want);
}

TEST(ConfigFile, ReadsSpecialValues) {
  {
    auto doc = required_only();
    // The inner pair starts with a string, so nlohmann builds the object {"Cloud": null}, the long
    // spelling of a variant without data.
    doc["mode"] = {{"Cloud", nullptr}};
    doc["keen_update_interval"] = nullptr;
    // A member that is skipped is still parsed. Counting the document's own object, this one goes
    // 103 levels deep (1 + 100 arrays + 2 objects), within the limit of 128; the case "nested too
    // deep" below reaches 129 with its 128 arrays.
    doc["unknown"] = ordered_json::parse(std::string(100, '[') + "{\"a\": {}}" + std::string(100, ']'));
    auto config = read_config_text(doc.dump());
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->mode, StartupMode::Cloud);
    EXPECT_EQ(config->keen_update_interval, std::nullopt);
  }
  {
    auto array = as_array(all_members());
    // Element 0 is api_key. The array form must have all 24 places, so null is how an optional
    // member is left out there.
    array[0] = nullptr;
    auto config = read_config_text(array.dump());
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->api_key, std::nullopt);
  }
}

// Takes the document by value and so changes a copy. An existing member keeps its place and gets
// the new value; a new one goes to the end.
std::string with(ordered_json doc, std::string_view member, ordered_json value) {
  doc[std::string(member)] = std::move(value);
  return doc.dump();
}
// Names that the document doesn't have are passed over by erase, so a misspelt name here would
// leave the document valid.
std::string without(ordered_json doc, std::initializer_list<std::string_view> members) {
  for (auto m : members) doc.erase(std::string(m));
  return doc.dump();
}
// Cuts elements from the end or pads with null until there are n. With 25, the first 24 are valid,
// so the refusal comes from the surplus element alone.
std::string array_of(std::size_t n) {
  auto array = as_array(all_members());
  while (array.size() > n) array.erase(array.size() - 1);
  while (array.size() < n) array.push_back(nullptr);
  return array.dump();
}

TEST(ConfigFile, RefusesInvalidDocumentsWithTheReadersError) {
  using Kind = json::Error::Kind;
  struct Case {
    std::string_view name;
    std::string doc;
    Kind kind;
    std::string want;  // the error's message, without the position
  };
  const std::string required = required_only().dump();
  // Lets a case go on with the object: text + ",}" ends it in a trailing comma, and text plus
  // another member and a brace gives a longer document.
  const std::string text = required.substr(0, required.size() - 1);  // without the closing brace
  // Some cases hold more than one fault and fix which is reported. Without both ldap and db_url,
  // db_url is named, as it comes first in declaration order. A repeated api_key is refused at the
  // repetition, although mode is missing too, because missing members are noticed only at the end
  // of the object.
  const Case kCases[] = {
      {"empty object", "{}", Kind::MissingField, "missing field `mode`"},
      {"empty text", "", Kind::Eof, "end of input while parsing a value"},
      {"white space only", " \n ", Kind::Eof, "end of input while parsing a value"},
      {"mode in other case", [&] {
         auto d = required_only();
         // The required name has to go as well: names are matched by case, so "Mode" is skipped as
         // unknown and doesn't stand in for "mode".
         d.erase("mode");
         d["Mode"] = "Cloud";
         return d.dump();
       }(),
       Kind::MissingField, "missing field `mode`"},
      {"lowest missing position named", without(required_only(), {"ldap", "db_url"}), Kind::MissingField,
       "missing field `db_url`"},
      {"last required member", without(required_only(), {"ldap"}), Kind::MissingField, "missing field `ldap`"},
      {"repeated after null", R"({"api_key": null, "api_key": "k"})", Kind::DuplicateField,
       "duplicate field `api_key`"},
      {"command-line mode spelling", with(required_only(), "mode", "onprem"), Kind::UnknownVariant,
       "unknown variant `onprem`, expected one of `OnPrem`, `Cloud`"},
      {"record as null", with(required_only(), "keys", nullptr), Kind::InvalidType,
       "invalid type: null, expected struct KeysSetting"},
      {"flag as null", with(required_only(), "login_required", nullptr), Kind::InvalidType,
       "invalid type: null, expected a boolean"},
      {"db_url as null", with(required_only(), "db_url", nullptr), Kind::InvalidType,
       "invalid type: null, expected a string"},
      {"optional text as number", with(required_only(), "varnu_realm", 3), Kind::InvalidType,
       "invalid type: integer `3`, expected a string"},
      {"bad interval", with(required_only(), "keen_update_interval", "15s"), Kind::InvalidType,
       "invalid type: string, expected struct Duration"},
      {"bad value inside a record", with(required_only(), "ldap", {{"server_type", "none"}}),
       Kind::UnknownVariant, "unknown variant `none`, expected one of `ActiveDirectory`, `JumpCloud`, `None`"},
      {"malformed unknown member", text + R"(, "extra": [1 2]})", Kind::Syntax, "expected `,` or `]`"},
      {"comment", "// settings\n" + required, Kind::Syntax, "expected value"},
      {"trailing comma in object", text + ",}", Kind::TrailingComma, "trailing comma"},
      {"23 elements", array_of(23), Kind::InvalidLength, "invalid length 23, expected struct Config with 24 elements"},
      {"empty array", "[]", Kind::InvalidLength, "invalid length 0, expected struct Config with 24 elements"},
      {"25 elements", array_of(25), Kind::TrailingCharacters, "trailing characters"},
      {"trailing comma in array", [] {
         auto a = array_of(24);
         // Drops the closing bracket and puts it back after a comma. The comma is reported as
         // such, not as the start of a 25th element.
         return a.substr(0, a.size() - 1) + ",]";
       }(),
       Kind::TrailingComma, "trailing comma"},
      {"array cut after 24", [] {
         auto a = array_of(24);
         // All 24 members are read here, yet the list has no end, so the document as a whole is
         // refused.
         return a.substr(0, a.size() - 1);
       }(),
       Kind::Eof, "end of input while parsing a list"},
      {"null mode in array", [] {
         auto a = as_array(all_members());
         // Element 1 is mode. It is required, so null isn't taken as absent but as a value of the
         // wrong type.
         a[1] = nullptr;
         return a.dump();
       }(),
       Kind::InvalidType, "invalid type: null, expected variant identifier"},
      {"top-level string", R"("config")", Kind::InvalidType, "invalid type: string, expected struct Config"},
      {"top-level number", "24", Kind::InvalidType, "invalid type: integer `24`, expected struct Config"},
      {"text after the object", required + " x", Kind::TrailingCharacters, "trailing characters"},
      {"second document", required + required, Kind::TrailingCharacters, "trailing characters"},
      {"nested too deep", with(required_only(), "extra",
                               ordered_json::parse(std::string(128, '[') + std::string(128, ']'))),
       Kind::NestingLimit, "nesting deeper than 128 levels"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = read_config_text(c.doc);
    // Fatal on purpose: asking a successful result for its error isn't allowed, so the test ends
    // at the first document that is wrongly accepted.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), c.kind);
    EXPECT_EQ(config.error().message(), c.want);
  }
}

TEST(ConfigFile, ReportsWhereReadingStopped) {
  const std::string doc = "{\n  \"mode\": \"Cloud\",\n  \"audit_trails\": \"yes\"\n}";
  auto config = read_config_text(doc);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), "invalid type: string, expected a boolean at line 3 column 23");
}

TEST(ConfigFile, KeepsTheMembersTheLoaderTakes) {
  auto members = read_config_file_members(all_members().dump());
  ASSERT_TRUE(members) << members.error().display();
  // In field order: mode, certificate and key path, the twilio pair, the keen pair and the keen
  // interval. The other members of the full document are read and checked, then dropped.
  EXPECT_EQ(*members, (FileMembers{StartupMode::OnPrem, "c5", "p6", "t7", "t8", "k15", "k16", Duration{17, 5}}));

  auto absent = read_config_file_members(required_only().dump());
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, FileMembers{.mode = StartupMode::Cloud});

  // A document that is invalid anywhere gives nothing, even where the members
  // the loader takes were read.
  auto invalid = read_config_file_members(with(required_only(), "cert_path", "c") + " ,");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), json::Error::Kind::TrailingCharacters);
  auto only_cert = read_config_file_members(R"({"cert_path": "c"})");
  ASSERT_FALSE(only_cert);
  // Column 18 is the closing brace: only there does the reader know that mode won't follow.
  EXPECT_EQ(only_cert.error().display(), "missing field `mode` at line 1 column 18");
}

TEST(ConfigIntervals, RefusesZeroAndOverlongIntervalsNamingTheSetting) {
  // 1500 ms split into 1 whole second and a rest of 500 ms, which is 500,000,000 ns.
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_minutes(5), (Duration{300, 0}));
  EXPECT_EQ(Duration::from_minutes(UINT64_MAX).secs, UINT64_MAX);  // saturates, never wraps

  struct Case {
    std::string_view name;
    std::optional<Duration> keen;
    Duration sync;
    std::string want;  // "" when accepted
  };
  const std::string too_long = fmt::format("the interval is longer than {} seconds", kMaxIntervalSecs);
  // Each refused case has one bad interval beside a good one, so the message can name only that
  // setting. In "minutes overflowing seconds", UINT64_MAX / 60 + 1 is 307445734561825861 minutes;
  // times 60 this passes 2^64, and a wrapped product would be a harmless-looking 44 seconds.
  // Saturation keeps it too long. "just too long" exceeds the bound by a single nanosecond, so the
  // nanoseconds count in the comparison.
  const Case kCases[] = {
      {"defaults", Duration{15, 0}, Duration{1800, 0}, ""},
      {"no analytics interval", std::nullopt, Duration{1800, 0}, ""},
      {"nanoseconds only", Duration{0, 1}, Duration{0, 1}, ""},
      {"longest", Duration{kMaxIntervalSecs, 0}, Duration{1, 0}, ""},
      {"zero analytics interval", Duration{0, 0}, Duration{1800, 0},
       "Invalid keen_update_interval: the interval must be greater than zero"},
      {"zero sync interval", Duration{15, 0}, Duration::from_minutes(0),
       "Invalid ldap.sync_interval: the interval must be greater than zero"},
      {"minutes overflowing seconds", Duration{15, 0}, Duration::from_minutes(UINT64_MAX / 60 + 1),
       "Invalid ldap.sync_interval: " + too_long},
      {"just too long", Duration{kMaxIntervalSecs, 1}, Duration{1, 0}, "Invalid keen_update_interval: " + too_long},
      {"largest file value", Duration{15, 0}, Duration{UINT64_MAX, 999'999'999},
       "Invalid ldap.sync_interval: " + too_long},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from a Config with nothing else filled in: the check needs only the two intervals.
    Config config;
    config.keen_update_interval = c.keen;
    config.ldap.sync_interval = c.sync;
    auto ok = check_intervals(config);
    EXPECT_EQ(ok ? std::string() : ok.error(), c.want);
  }
  // What passes the check converts to a timer duration without overflow.
  const auto longest = Duration{kMaxIntervalSecs, 0}.to_chrono();
  // The bound must leave room for the clock's present value as well, since timers add the interval
  // to it; a sum beyond the clock's range would not come out later than now.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GT(now + longest, now);
}

}  // namespace
}  // namespace kiv_server::config
