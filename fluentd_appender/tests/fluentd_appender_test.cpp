/*
 * Runs appenders against a local listener and checks the entries that reach it, parsed from JSON,
 * along with the lines the worker writes to the captured output. An append only hands the record
 * over, and delivery happens on the worker's thread, so the tests wait on the listener or on the
 * output before they compare. Tests that interrupt a working connection start from connected(),
 * whose first record counts in every later total.
 */
#include "fluentd_appender/fluentd_appender.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fluentd_listener.hpp"

namespace {

using base::log::Level;
using fluentd_appender::FluentdAppender;
using fluentd_appender::FluentdAppenderConfig;
using Json = nlohmann::ordered_json;

// Registers the pattern encoder alone, so that any other kind, such as `xml`, is unknown to the
// appender under test.
base::log::Kinds pattern_kinds() {
  base::log::Kinds k;
  k.encoders["pattern"] = [](const YAML::Node& c, const base::log::Kinds&)
      -> base::Result<base::log::EncoderPtr, base::log::Error> {
    auto e = base::log::PatternEncoder::make(c["pattern"].as<std::string>());
    if (!e) return base::Unexpected(e.error());
    return base::log::EncoderPtr(std::move(*e));
  };
  return k;
}

// Uses EXPECT because ASSERT needs a function returning void; the null pointer returned on failure
// lets the caller stop with its own ASSERT_TRUE.
std::unique_ptr<FluentdAppender> make_appender(FluentdAppenderConfig config,
                                               FluentdAppender::Options options = FluentdAppender::default_options()) {
  auto a = FluentdAppender::make(std::move(config), pattern_kinds(), options);
  EXPECT_TRUE(a) << a.error().display();
  return a ? std::move(*a) : nullptr;
}

// A failed ASSERT here leaves only this helper, and the calling test goes on.
void append(FluentdAppender& a, Level level, std::string_view target, std::string_view message) {
  auto r = a.append({level, target, message, std::chrono::system_clock::now(), 1});
  ASSERT_TRUE(r) << r.error().display();
}

// An appender that has delivered one record ("connected") to `listener`.
std::unique_ptr<FluentdAppender> connected(support::FluentdListener& listener,
                                           FluentdAppender::Options options = FluentdAppender::default_options()) {
  auto appender = make_appender({listener.addr(), "kiv", std::nullopt}, options);
  if (!appender) return nullptr;
  append(*appender, Level::Info, "t", "connected");
  // Waiting for the record proves that the worker is past its connecting phase, so a later stop()
  // hits an established connection and not a first attempt.
  EXPECT_EQ(listener.wait_for(1).size(), 1u);
  return appender;
}

std::vector<Json> parse(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const auto& l : lines) out.push_back(Json::parse(l));
  return out;
}

// The record is an array of [key, value] pairs in the order target, level, message, so [2][1] is
// the message's text.
std::string message_of(const Json& entry) { return entry["record"][2][1].get<std::string>(); }

TEST(FluentdAppender, DeliversRecordsAsMapsOfTargetLevelAndMessageUnderTheTag) {
  support::FluentdListener listener;
  auto appender = make_appender({listener.addr(), "kiv.test", std::nullopt});
  ASSERT_TRUE(appender);
  // Taken before the appends, so that it is a lower bound for the event times; both sides are cut
  // to whole seconds below, hence the comparison allows equality.
  auto before = std::chrono::system_clock::now();
  append(*appender, Level::Warn, "kiv_server::tev", "first");
  append(*appender, Level::Trace, "tevrpc::peer", "second");

  auto got = parse(listener.wait_for(2));
  ASSERT_EQ(got.size(), 2u);
  const std::pair<const char*, const char*> kWant[] = {{"kiv_server::tev", "WARN"}, {"tevrpc::peer", "TRACE"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& e = got[i];
    ASSERT_FALSE(e.contains("error")) << e.dump();
    EXPECT_EQ(e["tag"], "kiv.test");
    const auto& rec = e["record"];
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0], Json::array({"target", kWant[i].first}));
    EXPECT_EQ(rec[1], Json::array({"level", kWant[i].second}));
    EXPECT_EQ(rec[2][0], "message");
    // The default pattern: date, level, target, " - ", message, line end.
    std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}[+-]\d\d:\d\d )" + std::string(kWant[i].second) + " " +
                    kWant[i].first + " - " + (i == 0 ? "first" : "second") + "\n");
    // regex_match must cover the whole text, so the closing line end and the absence of anything
    // extra are checked too.
    EXPECT_TRUE(std::regex_match(message_of(e), line)) << message_of(e);
    // The event time travels beside the map, with nanoseconds.
    ASSERT_TRUE(e["time"].is_array());
    auto sec = e["time"][0].get<std::int64_t>();
    auto then = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(sec, then);
    EXPECT_LE(sec, then + 60);
    EXPECT_LT(e["time"][1].get<std::int64_t>(), 1'000'000'000);
  }
}

TEST(FluentdAppender, UsesTheEmptyTagTheConfiguredEncoderAndReplacesInvalidUtf8) {
  support::FluentdListener listener;
  auto encoder = base::log::yaml_value::read_encoder_config(YAML::Load("{kind: pattern, pattern: '<{m}>'}"));
  ASSERT_TRUE(encoder);
  auto appender = make_appender({listener.addr(), std::nullopt, *encoder});
  ASSERT_TRUE(appender);
  // The literal is split because `b` is a hexadecimal digit and would otherwise be read as part of
  // the \xff escape. The lone byte 0xFF is never valid UTF-8 and must arrive as U+FFFD, the bytes
  // EF BF BD.
  append(*appender, Level::Info, "t", "a\xff" "b");

  auto got = parse(listener.wait_for(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["tag"], "");
  EXPECT_EQ(message_of(got[0]), "<a\xEF\xBF\xBD" "b>");
}

TEST(FluentdAppender, TwoAppendersSendUnderTheirOwnTags) {
  support::FluentdListener listener;
  auto one = make_appender({listener.addr(), "one", std::nullopt});
  auto two = make_appender({listener.addr(), "two", std::nullopt});
  ASSERT_TRUE(one && two);
  append(*one, Level::Info, "t", "from one");
  append(*two, Level::Info, "t", "from two");
  // The two workers may deliver in either order, so the tags are compared as a multiset, which
  // also fails if one tag came twice.
  std::multiset<std::string> tags;
  for (const auto& e : parse(listener.wait_for(2))) {
    tags.insert(e["tag"].get<std::string>());
    EXPECT_NE(message_of(e).find("from " + e["tag"].get<std::string>()), std::string::npos);
  }
  EXPECT_EQ(tags, (std::multiset<std::string>{"one", "two"}));
}

TEST(FluentdAppender, SurvivesTheCollectorGoingAwayAndComingBack) {
  support::FluentdListener listener;
  auto appender = connected(listener);
  ASSERT_TRUE(appender);

  listener.stop();
  append(*appender, Level::Info, "t", "while away");
  listener.restart();
  append(*appender, Level::Info, "t", "after");

  // Three entries: the one sent by connected(), the one appended during the outage and the one
  // after it, expected in the order of appending.
  auto got = parse(listener.wait_for(3));
  ASSERT_EQ(got.size(), 3u);
  const char* kWant[] = {"connected", "while away", "after"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(message_of(got[i]).find(std::string(" - ") + kWant[i]), std::string::npos) << message_of(got[i]);
  }
}

TEST(FluentdAppender, RecordsQueuedWhileConnectingAreForwardedOnceConnected) {
  support::FluentdListener listener;
  listener.stop();  // the worker's first attempts are refused
  // Made only after the listener has stopped, unlike in the test above, so the record has to wait
  // in the channel until the first connection succeeds.
  auto appender = make_appender({listener.addr(), "kiv", std::nullopt});
  ASSERT_TRUE(appender);
  append(*appender, Level::Info, "t", "early");
  listener.restart();
  auto got = parse(listener.wait_for(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(message_of(got[0]).find(" - early"), std::string::npos);
}

// Adds up all reports, since the channel resets its count whenever the worker takes a record and
// one outage may be reported in parts: lines with 3 and 20 give 23.
std::uint64_t dropped_reported(const std::string& out) {
  static const std::regex kLine("Fluentd appender dropped (\\d+) log records");
  std::uint64_t sum = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), kLine), end; it != end; ++it) sum += std::stoull((*it)[1]);
  return sum;
}

TEST(FluentdAppender, DropsTheOldestPastItsBoundAndReportsTheirNumberWhenTheCollectorIsBack) {
  support::FluentdListener listener;
  support::CapturedOutput out;
  auto options = FluentdAppender::default_options();
  // Both bounds are small, so that 30 records overflow them while the collector is away.
  options.channel_limit = 5;
  options.client.queue_limit = 5;
  auto appender = connected(listener, options);
  ASSERT_TRUE(appender);

  listener.stop();
  constexpr int kSent = 30;
  for (int i = 0; i < kSent; ++i) append(*appender, Level::Info, "t", fmt::format("record {}", i));
  listener.restart();

  auto text = out.wait_for("Fluentd appender dropped");
  auto dropped = dropped_reported(text);
  ASSERT_GT(dropped, 0u) << text;
  ASSERT_LT(dropped, static_cast<std::uint64_t>(kSent));
  // The record from connected() plus those not dropped: with 20 dropped, 1 + 30 - 20 = 11 entries.
  auto got = parse(listener.wait_for(1 + kSent - dropped));
  // Read again after the arrivals, because a further report would mean that the expected number
  // was worked out from too small a count.
  EXPECT_EQ(dropped_reported(out.text()), dropped);
  ASSERT_EQ(got.size(), 1 + kSent - dropped);
  // What arrives is the newest records, in order.
  EXPECT_NE(message_of(got.back()).find(fmt::format("record {}", kSent - 1)), std::string::npos);
}

TEST(FluentdAppender, CollectorDownAtStartEndsTheWorkerAndLaterAppendsFail) {
  support::FluentdListener listener;
  listener.stop();  // its port stays held, and refuses connections, while the listener lives
  const std::string addr = listener.addr();
  support::CapturedOutput out;
  auto options = FluentdAppender::default_options();
  // Pauses of 50, 100, 200, 400 and 800 ms: the last one is cut short so that
  // the worker keeps trying for the whole time-out.
  options.client.connect_timeout = std::chrono::milliseconds(1500);
  auto made = std::chrono::steady_clock::now();
  auto appender = make_appender({addr, "kiv", std::nullopt}, options);
  ASSERT_TRUE(appender);
  append(*appender, Level::Info, "t", "queued while connecting");

  auto text = out.wait_for("Fluentd worker pool can't be created: ");
  // The first four pauses add up to 750 ms, which leaves 750 of the 1500 for the fifth. A worker
  // that gave up because 800 does not fit would end too early and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - made, options.client.connect_timeout) << "gave up early";
  EXPECT_TRUE(text.starts_with("Fluentd worker pool can't be created: connect to " + addr + ": ")) << text;
  // Calls the appender directly, since the append() helper asserts success. This relies on the
  // receiver being closed by the time the message appears; from then on RecordChannel::send
  // refuses records.
  auto r = appender->append({Level::Info, "t", "later", std::chrono::system_clock::now(), 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sending on a closed channel");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(FluentdAppender, DroppingTheAppenderEndsItsWorkerAfterForwardingWhatWasQueued) {
  support::FluentdListener listener;
  support::CapturedOutput out;
  auto appender = connected(listener);
  ASSERT_TRUE(appender);
  constexpr int kQueued = 50;
  for (int i = 0; i < kQueued; ++i) append(*appender, Level::Info, "t", fmt::format("queued {}", i));
  // RecordChannel::recv reports the end only once its queue is empty, so records still waiting
  // when the sender goes are handed out first. The total of 51 below also shows that none was
  // dropped.
  appender.reset();  // as when a new configuration replaces this one
  auto text = out.wait_for("Can't receive new log record: receiving on a closed channel\n");
  EXPECT_NE(text.find("Can't receive new log record: receiving on a closed channel\n"), std::string::npos) << text;
  auto got = parse(listener.wait_for(1 + kQueued));
  ASSERT_EQ(got.size(), 1u + kQueued);
  EXPECT_NE(message_of(got.back()).find(fmt::format("queued {}", kQueued - 1)), std::string::npos);
}

TEST(FluentdAppender, UnregisteredEncoderKindFailsTheBuild) {
  auto encoder = base::log::yaml_value::read_encoder_config(YAML::Load("{kind: xml}"));
  // Reading the configuration accepts a kind that nobody registered; the lookup, and so the
  // failure, belongs to make(). No listener is needed.
  ASSERT_TRUE(encoder);
  auto a = FluentdAppender::make({"127.0.0.1:1", "kiv", *encoder}, pattern_kinds());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "no encoder deserializer for kind `xml` registered");
}

TEST(FluentdAppender, RegisteringTwiceKeepsOneEntryTheLaterBuilder) {
  base::log::Kinds kinds;
  kinds.appenders["fluentd"] = [](const YAML::Node&, const base::log::Kinds&)
      -> base::Result<base::log::AppenderPtr, base::log::Error> { return base::Unexpected(base::log::Error("old")); };
  fluentd_appender::register_fluentd_appender(kinds);
  fluentd_appender::register_fluentd_appender(kinds);
  ASSERT_EQ(kinds.appenders.size(), 1u);
  // Leaving out addr makes the fluentd builder fail while reading its entry, which identifies it
  // without any connection.
  auto built = kinds.appenders.at("fluentd")(YAML::Load("{tag: x}"), kinds);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "Missing field addr");  // the fluentd reader, not the old builder
}

}  // namespace
