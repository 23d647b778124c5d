/*
 * Checks the reading of YAML log configurations by its effects. The fixture tests put files into a
 * fresh temporary directory and pass them to read_config_file; they then look at the error, or
 * install the resulting configuration and log through base::logger to see which output each record
 * reaches. Two tests also run a ConfigWatcher beside the logging thread and rewrite the file under
 * it. An installed configuration is process-wide, so each fixture test has to undo it before its
 * directory goes. The last test needs no files and calls the size and duration parsers directly.
 */
#include "logging/config_file.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/read_file.hpp"
#include "logging/appenders.hpp"
#include "logging/setup.hpp"
#include "support/fluentd_listener.hpp"

namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

class LogConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this must be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/kiv-logcfg-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    base::set_logger_factory(nullptr);  // drops the appenders (and closes their files) first
    fs::remove_all(dir_);
  }
  // Writes `yaml` with "DIR" standing for the test's directory; returns the path.
  std::string write(std::string yaml, std::string name = "log.yaml") {
    // Replaces each occurrence, since one configuration may name several paths: "DIR/logs/app.log"
    // becomes dir_ followed by "/logs/app.log".
    for (auto at = yaml.find("DIR"); at != std::string::npos; at = yaml.find("DIR")) yaml.replace(at, 3, dir_);
    auto path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned. Opening truncates an existing file, so a watcher can briefly
    // see it empty.
    std::ofstream(path) << yaml;
    return path;
  }
  std::string read(const std::string& name) {
    // A file that does not exist yet reads as an empty string, which lets logged_to poll for one
    // that a new configuration has still to create.
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A configuration re-read every 20 ms that logs to the file `name` of the test's directory.
  static std::string watched_config(const char* name) {
    // Doubled braces are fmt's escapes for single ones; only the lone {} takes `name`. With
    // "first.log" the path becomes DIR/first.log and the pattern "{m}{n}", and write() fills in
    // DIR later.
    return fmt::format(
        "refresh_rate: 20 ms\nappenders:\n  f: {{kind: file, path: DIR/{}, encoder: {{kind: pattern, pattern: "
        "\"{{m}}{{n}}\"}}}}\nroot: {{level: info, appenders: [f]}}\n",
        name);
  }
  // Logs through `log` until the file `name` holds something (bounded); whether it does.
  bool logged_to(const base::LoggerPtr& log, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The moment a watcher switches configurations is unknown, so one record would not do: probes
    // logged before the switch go to the old file. The target may end up with more than one probe,
    // so callers cannot expect exact contents.
    while (read(name).empty() && std::chrono::steady_clock::now() < deadline) {
      log->info("probe");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !read(name).empty();
  }
  std::string dir_;
};

TEST_F(LogConfigFile, ConsoleFileRollingFileAndFluentdAppendersWork) {
  support::FluentdListener listener;
  std::string yaml = R"(
appenders:
  stdout:
    kind: console
    encoder: {kind: pattern, pattern: "console {l} {t} {m}{n}"}
    filters: [{kind: threshold, level: warn}]
  file:
    kind: file
    path: DIR/logs/app.log
    append: false
    encoder: {kind: json}
  roll:
    kind: rolling_file
    path: DIR/roll.log
    encoder: {kind: pattern, pattern: "{m}{n}"}
    policy:
      kind: compound
      trigger: {kind: size, limit: 18 b}
      roller: {kind: fixed_window, pattern: "DIR/roll.{}.log", count: 2}
  fluent:
    kind: fluentd
    addr: ADDR
    tag: kiv.yaml
root:
  level: info
  appenders: [stdout, file]
loggers:
  kiv_server::tev:
    level: debug
    appenders: [fluent]
  kiv_server::roll:
    level: info
    appenders: [roll]
    additive: false
)";
  // The listener's address is known only at run time, so it is filled in here; write() replaces
  // only DIR.
  yaml.replace(yaml.find("ADDR"), 4, listener.addr());
  // Entries that cannot be built are reported on standard error without failing the read, so empty
  // output here shows that all four appenders and both loggers were accepted.
  testing::internal::CaptureStderr();
  auto file = kiv_server::logging::read_config_file(write(yaml), kiv_server::logging::file_kinds());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_FALSE(file->refresh_rate);
  // The configuration is moved out, so file->config must not be used after this.
  base::log::install(std::move(file->config));

  testing::internal::CaptureStdout();
  base::logger("kiv_server::config")->info("plain");
  base::logger("kiv_server::config")->warn("warned");
  base::logger("kiv_server::config")->debug("below the root");
  base::logger("kiv_server::tev")->debug("to fluent");
  // Each line takes 9 bytes with its newline ("r1-56789\n"), so two of them reach the 18 b limit
  // exactly and five lines spread over three files as 2, 2 and 1.
  for (int i = 1; i <= 5; ++i) base::logger("kiv_server::roll")->info("r{}-56789", i);
  base::logger("kiv_server::config")->flush();  // the console's lines are written by a thread of its own
  // Only "warned" passes: the appender's threshold filter drops "plain" and the DEBUG record
  // handed up from kiv_server::tev, while the root's level stops "below the root".
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "console WARN kiv_server::config warned\n");

  // The file: JSON lines of every record that reached the root's appenders.
  std::vector<std::pair<std::string, std::string>> got;
  std::istringstream lines(read("logs/app.log"));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    got.emplace_back(j["level"].get<std::string>(), j["message"].get<std::string>());
    EXPECT_TRUE(j.contains("time") && j.contains("target"));
  }
  // "to fluent" is here although the root is at info: the level of the logger it was sent to
  // decides, and the root's appenders then take it unchecked. The roll lines are missing because
  // that logger sets additive to false.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"INFO", "plain"}, {"WARN", "warned"}, {"DEBUG", "to fluent"}}));

  // The rolling file: rolled at 18 bytes, two old files kept, none passed on.
  EXPECT_EQ(read("roll.1.log"), "r1-56789\nr2-56789\n");
  // The lower index holds the newer lines: r3 and r4 are in 0, the older r1 and r2 in 1.
  EXPECT_EQ(read("roll.0.log"), "r3-56789\nr4-56789\n");
  EXPECT_EQ(read("roll.log"), "r5-56789\n");

  // Fluentd: the record under the tag, with the default pattern as message.
  auto entries = listener.wait_for(1);
  ASSERT_EQ(entries.size(), 1u);
  // The record is a list of name and value pairs, so checking by position also fixes their order.
  auto e = nlohmann::ordered_json::parse(entries[0]);
  EXPECT_EQ(e["tag"], "kiv.yaml");
  EXPECT_EQ(e["record"][0], nlohmann::ordered_json::array({"target", "kiv_server::tev"}));
  EXPECT_EQ(e["record"][1], nlohmann::ordered_json::array({"level", "DEBUG"}));
  // Only the end is compared; whatever the pattern puts before the level is left open.
  EXPECT_TRUE(e["record"][2][1].get<std::string>().ends_with(" DEBUG kiv_server::tev - to fluent\n"));
}

TEST_F(LogConfigFile, EntriesThatCannotBeBuiltAreLeftOutWithOneLineEach) {
  auto path = write(R"(
appenders:
  out: {kind: console, encoder: {kind: pattern, pattern: "{l} {m}{n}"}}
  bad_fluent: {kind: fluentd, adr: "127.0.0.1:1"}
  weird: {kind: xml}
  bad_encoder: {kind: fluentd, addr: "127.0.0.1:1", encoder: {kind: xml}}
root: {level: info, appenders: [out]}
loggers:
  a: {level: info, appenders: [missing]}
  b: {level: loud}
)");
  testing::internal::CaptureStderr();
  auto file = kiv_server::logging::read_config_file(path, kiv_server::logging::file_kinds());
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file) << file.error().display();
  // The exact comparison also fixes the order: appenders first, then loggers, each as they stand
  // in the file. The misspelt `adr` shows up as the missing `addr`.
  EXPECT_EQ(err,
            "log configuration: appender `bad_fluent` left out: Missing field addr\n"
            "log configuration: appender `weird` left out: no appender deserializer for kind `xml` registered\n"
            "log configuration: appender `bad_encoder` left out: no encoder deserializer for kind `xml` registered\n"
            "log configuration: logger `a` left out: it names a nonexistent appender `missing`\n"
            "log configuration: logger `b` left out: unknown level `loud`\n");
  ASSERT_EQ(file->config.appenders.size(), 1u);
  EXPECT_TRUE(file->config.loggers.empty());
  base::log::install(std::move(file->config));
  testing::internal::CaptureStdout();
  // Logger `a` was left out as a whole, so its records fall to the root, which is at info and
  // writes to `out`.
  base::logger("a")->info("the console works");
  base::logger("a")->flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO the console works\n");
}

TEST_F(LogConfigFile, RefusesFilesThatAreNoLogConfiguration) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string_view yaml;
    std::string_view error_start;
  };
  // The wrong extensions come with contents that are not at fault, so the name alone must cause
  // the refusal. "log.yml" fails on its contents, which shows that this extension is accepted.
  const Case kCases[] = {
      {"json extension", "log.json", "{}", "unsupported file format `json`"},
      {"toml extension", "log.toml", "", "unsupported file format `toml`"},
      {"no extension", "log", "", "the file `"},
      {"broken YAML", "log.yml", "appenders: [", "invalid YAML in `"},
      {"misspelt member", "log.yaml", "apenders: {}", "unknown field `apenders` in the log configuration"},
      {"appenders as a list", "log.yaml", "appenders: [a]", "Invalid type sequence. Expected a map of appenders"},
      {"root level unknown", "log.yaml", "root: {level: loud}", "unknown level `loud`"},
      {"refresh rate unknown", "log.yaml", "refresh_rate: soon", "invalid duration `soon`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = kiv_server::logging::read_config_file(write(std::string(c.yaml), std::string(c.file)),
                                                   kiv_server::logging::file_kinds());
    ASSERT_FALSE(r);
    // Only the start is compared, because some messages go on with a path or the YAML parser's own
    // words.
    EXPECT_TRUE(r.error().display().starts_with(c.error_start)) << r.error().display();
  }
}

TEST_F(LogConfigFile, AFileThatOpensButCannotBeReadIsRefused) {
  // A directory opens, and its first read fails.
  auto path = dir_ + "/folder.yaml";
  // The .yaml ending gets the directory past the extension check, so the refusal comes from the
  // read itself.
  fs::create_directory(path);
  auto r = kiv_server::logging::read_config_file(path, kiv_server::logging::file_kinds());
  ASSERT_FALSE(r) << "an empty configuration would be installed";
  EXPECT_EQ(r.error().display(), "error reading `" + path + "`: Is a directory");
  // The watcher's reading of the same: no text to compare or install.
  EXPECT_FALSE(kiv_server::logging::read_text(path));
}

// A file past the bound, even a valid configuration followed by comment
// lines, and one without an end (a link to /dev/zero): refused, for the
// watcher too, and reading stops at the bound.
TEST_F(LogConfigFile, AFileLongerThanTheBoundIsRefused) {
  // The text starts with a valid configuration, so a reader that merely cut it at the bound would
  // succeed. Each round adds 1003 bytes until the size is past the bound.
  std::string padded = "root: {level: info}\n";
  while (padded.size() <= base::kMaxStartupFileBytes) padded += "# " + std::string(1000, '-') + "\n";
  const auto endless = dir_ + "/endless.yaml";
  // TearDown's remove_all deletes the link itself and does not follow it.
  fs::create_symlink("/dev/zero", endless);
  for (const auto& path : {write(padded), endless}) {
    SCOPED_TRACE(path);
    auto r = kiv_server::logging::read_config_file(path, kiv_server::logging::file_kinds());
    ASSERT_FALSE(r) << "a partial configuration would be installed";
    EXPECT_EQ(r.error().display(), "error reading `" + path + "`: File too large");
    EXPECT_FALSE(kiv_server::logging::read_text(path));
  }
}

TEST_F(LogConfigFile, ReReadsTheFileWhenItChangesAndKeepsItOnAFailedReRead) {
  auto path = write(watched_config("first.log"));
  auto file = kiv_server::logging::read_config_file(path, kiv_server::logging::file_kinds());
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_EQ(file->refresh_rate, std::chrono::milliseconds(20));
  EXPECT_EQ(file->text, *kiv_server::logging::read_text(path));  // what the watcher compares with
  base::log::install(std::move(file->config));
  // This one handle is used throughout, so the test also requires a logger obtained earlier to
  // follow configurations installed later.
  const auto& log = base::logger("kiv_server");
  log->info("one");
  EXPECT_EQ(read("first.log"), "one\n");

  {
    // Declared before the watcher and so destroyed after it: the capture is still in place while
    // the watcher shuts down.
    support::CapturedOutput err(2);
    // The third argument is the text that counts as already installed; a re-read is due only when
    // the file differs from it.
    kiv_server::logging::ConfigWatcher watcher(path, *file->refresh_rate, *kiv_server::logging::read_text(path));
    write(watched_config("second.log"));
    ASSERT_TRUE(logged_to(log, "second.log")) << "the new configuration did not take over";

    write("appenders: [");  // broken: the second configuration stays
    auto text = err.wait_for("log configuration: re-reading");
    // Matching from the very start also shows that the successful switch to second.log printed
    // nothing.
    EXPECT_TRUE(text.starts_with("log configuration: re-reading `" + path + "` failed: invalid YAML")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "reported once: " << text;

    write("root: {level: loud}");  // broken in another way: a re-read of its own, reported too
    text = err.wait_for("unknown level `loud`", std::chrono::seconds(5));
    EXPECT_NE(text.find("re-reading `" + path + "` failed: unknown level `loud`\n"), std::string::npos) << text;
  }
  // The number of probes in the file varies, so its contents are noted first. The watcher ended
  // with the block above, so nothing can replace the configuration between these lines.
  auto before = read("second.log");
  log->info("still here");
  EXPECT_EQ(read("second.log"), before + "still here\n");
}

// A file rewritten in place is empty for a while, on a busy machine for more
// than a period: that is no configuration to take (it would log nothing and
// end the watching). The installed one goes on, and so does the watching.
TEST_F(LogConfigFile, PassesOverAnEmptiedFileAndTakesWhatIsWrittenNext) {
  auto path = write(watched_config("first.log"));
  auto file = kiv_server::logging::read_config_file(path, kiv_server::logging::file_kinds());
  ASSERT_TRUE(file) << file.error().display();
  base::log::install(std::move(file->config));
  const auto& log = base::logger("kiv_server");

  support::CapturedOutput err(2);
  kiv_server::logging::ConfigWatcher watcher(path, *file->refresh_rate, *kiv_server::logging::read_text(path));
  write("");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten periods pass with the file empty
  log->info("kept");
  // The exact match shows that the first configuration is still installed after the empty periods.
  EXPECT_EQ(read("first.log"), "kept\n");
  write(watched_config("second.log"));
  ASSERT_TRUE(logged_to(log, "second.log")) << "the rewritten file was not taken";
  // Neither the empty file nor the later switch counts as a failure to report.
  EXPECT_EQ(err.text(), "");
}

TEST(LogConfigTexts, SizesAndDurations) {
  // Units are powers of 1024, in either case and with or without a space: "512kb" is 524288. The
  // ull suffix matters, as 2 << 30 does not fit a 32-bit int.
  const std::pair<std::string_view, std::uint64_t> kSizes[] = {
      {"1024", 1024}, {"20 b", 20}, {"512kb", 512 * 1024}, {"10 mb", 10ull << 20}, {"2 GiB", 2ull << 30}};
  for (const auto& [text, want] : kSizes) {
    SCOPED_TRACE(text);
    auto r = kiv_server::logging::parse_size(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
  }
  // The last text is well formed but too large: 99999999999 times 2^40 is about 1.1e23, beyond the
  // 1.8e19 that 64 bits hold.
  for (std::string_view bad : {"", "mb", "5 parsecs", "-1", "99999999999 tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kiv_server::logging::parse_size(bad));
  }
  // A number without a unit counts as seconds, so "30" gives 30000 ms.
  const std::pair<std::string_view, std::chrono::milliseconds> kDurations[] = {
      {"30", std::chrono::seconds(30)}, {"30 seconds", std::chrono::seconds(30)},
      {"500 ms", std::chrono::milliseconds(500)}, {"2 minutes", std::chrono::minutes(2)}};
  for (const auto& [text, want] : kDurations) {
    SCOPED_TRACE(text);
    auto r = kiv_server::logging::parse_duration(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
  }
  EXPECT_FALSE(kiv_server::logging::parse_duration("soon"));
}

}  // namespace
