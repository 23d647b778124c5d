/*
 * Checks how read_fluentd_appender_config turns a YAML node into a configuration or an error. A
 * table of entries drives the first test: each row goes through the reader and is compared either
 * with the values it should yield or with the exact text of its error. The second test looks at
 * what stays in the encoder's own node after its kind has been read.
 */
#include "fluentd_appender/config.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string_view name;
  std::string_view yaml;
  // On success:
  std::string_view addr = {};
  // Optional, so that a row can tell an absent tag from an empty one: `tag: ~` expects nullopt,
  // `tag: ''` expects "".
  std::optional<std::string_view> tag = {};
  std::optional<std::string_view> encoder_kind = {};
  // On failure:
  std::string_view error = {};
};

// Rows are filled by position, so a failing row puts {} for addr, tag and encoder_kind to reach
// error. The two rows with several faults pin the order of checks: a faulty addr wins over a
// faulty tag even when tag comes first in the text, yet a faulty tag is reported before a missing
// addr.
const Case kCases[] = {
    {"addr alone", "addr: 127.0.0.1:24224", "127.0.0.1:24224"},
    {"all three", "addr: h:1\ntag: app\nencoder: {kind: json}", "h:1", "app", "json"},
    {"order in the file does not matter", "tag: app\naddr: h:1", "h:1", "app"},
    {"quoted number is a text", "addr: \"8080\"", "8080"},
    {"address without port is accepted", "addr: collector", "collector"},
    {"null tag and encoder are absent", "addr: h:1\ntag: ~\nencoder: null", "h:1"},
    {"empty tag is kept", "addr: h:1\ntag: ''", "h:1", ""},
    {"unknown members are skipped", "addr: h:1\nextra: [1, {x: 2}]\nmore: {a: {b: c}}\nn: 5", "h:1"},
    {"number keys name the members", "0: h:1\n1: app\n2: {kind: pattern, pattern: '{m}'}", "h:1", "app", "pattern"},
    {"missing addr", "tag: app", {}, {}, {}, "Missing field addr"},
    {"capitalised addr", "Addr: h:1", {}, {}, {}, "Missing field addr"},
    {"misspelt addr", "adr: h:1", {}, {}, {}, "Missing field addr"},
    {"empty entry", "{}", {}, {}, {}, "Missing field addr"},
    {"null addr", "addr: ~", {}, {}, {}, "Invalid type null. Expected a string"},
    {"port alone", "addr: 24224", {}, {}, {}, "Invalid type integer `24224`. Expected a string"},
    {"addr as a map", "addr: {host: h}", {}, {}, {}, "Invalid type map. Expected a string"},
    {"number tag", "addr: h:1\ntag: 5", {}, {}, {}, "Invalid type integer `5`. Expected a string"},
    {"boolean tag", "addr: h:1\ntag: true", {}, {}, {}, "Invalid type boolean `true`. Expected a string"},
    {"key beyond the members", "addr: h:1\n3: x", {}, {}, {},
     "Invalid value integer `3`. Expected field index 0 <= i < 3"},
    {"boolean key", "addr: h:1\ntrue: x", {}, {}, {}, "Invalid type boolean `true`. Expected field identifier"},
    {"negative key", "addr: h:1\n-1: x", {}, {}, {}, "Invalid type integer `-1`. Expected field identifier"},
    {"addr by name and by number", "addr: h:1\n0: g:2", {}, {}, {}, "Duplicate field addr"},
    {"faulty addr and tag: addr is reported", "tag: 6\naddr: 5", {}, {}, {},
     "Invalid type integer `5`. Expected a string"},
    {"no addr and faulty tag: tag is reported", "tag: 6", {}, {}, {}, "Invalid type integer `6`. Expected a string"},
    {"encoder that is no map", "addr: h:1\nencoder: 5", {}, {}, {},
     "Invalid type integer `5`. Expected an encoder configuration (a map with `kind`)"},
    {"encoder without kind", "addr: h:1\nencoder: {pattern: x}", {}, {}, {}, "Missing field kind"},
};

TEST(FluentdAppenderConfig, ReadsEntries) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = fluentd_appender::read_fluentd_appender_config(YAML::Load(std::string(c.yaml)));
    // An empty error marks a row that must succeed, so a failing row has to name its text.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->addr, c.addr);
    EXPECT_EQ(r->tag, c.tag ? std::optional<std::string>(*c.tag) : std::nullopt);
    // Stops the test on a mismatch, because the encoder is dereferenced below on the strength of
    // the row alone.
    ASSERT_EQ(r->encoder.has_value(), c.encoder_kind.has_value());
    if (c.encoder_kind) {
      EXPECT_EQ(r->encoder->kind, *c.encoder_kind);
    }
  }
}

TEST(FluentdAppenderConfig, KeepsTheEncodersOwnMembers) {
  auto r = fluentd_appender::read_fluentd_appender_config(
      YAML::Load("addr: h:1\nencoder: {kind: pattern, pattern: '{l} {m}'}"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->encoder);
  // A key that is not in the map gives a node that tests false, so this shows that `kind` was
  // taken out while `pattern` stayed.
  EXPECT_FALSE(r->encoder->config["kind"]);
  EXPECT_EQ(r->encoder->config["pattern"].as<std::string>(), "{l} {m}");
}

}  // namespace
