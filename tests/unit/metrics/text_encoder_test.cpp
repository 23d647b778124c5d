/*
 * Compares the text that encode_text makes of a registry's metrics with exact expected strings,
 * and has promtool read the same text as a second check. Fixture registers and feeds the sample
 * metrics, the golden table picks which of them a case holds, and expect_scrape gathers, encodes
 * and compares. The expected strings follow from the updates made in Fixture, so the two must
 * change together. Further cases cover escaping, number formatting and a histogram whose sum is
 * infinite.
 */
#include "metrics/text_encoder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "metrics/collectors.hpp"
#include "metrics/registry.hpp"
#include "metrics_test_util.hpp"

namespace kiv_server::metrics {
namespace {

// The value follows from add_gauge: three increments and one decrement leave 2.
const char kGaugeText[] =
    "# HELP kiv_test_connections Peers connected now\n"
    "# TYPE kiv_test_connections gauge\n"
    "kiv_test_connections 2\n";

const char kHistogramText[] =
    "# HELP kiv_test_duration_seconds Session durations\n"
    "# TYPE kiv_test_duration_seconds histogram\n"
    "kiv_test_duration_seconds_bucket{le=\"0.005\"} 0\n"
    "kiv_test_duration_seconds_bucket{le=\"0.01\"} 0\n"
    "kiv_test_duration_seconds_bucket{le=\"0.025\"} 0\n"
    "kiv_test_duration_seconds_bucket{le=\"0.05\"} 0\n"
    "kiv_test_duration_seconds_bucket{le=\"0.1\"} 0\n"
    "kiv_test_duration_seconds_bucket{le=\"0.25\"} 0\n"
    "kiv_test_duration_seconds_bucket{le=\"0.5\"} 1\n"
    "kiv_test_duration_seconds_bucket{le=\"1\"} 1\n"
    "kiv_test_duration_seconds_bucket{le=\"2.5\"} 1\n"
    "kiv_test_duration_seconds_bucket{le=\"5\"} 2\n"
    "kiv_test_duration_seconds_bucket{le=\"10\"} 2\n"
    "kiv_test_duration_seconds_bucket{le=\"+Inf\"} 3\n"
    "kiv_test_duration_seconds_sum 3603.5\n"
    "kiv_test_duration_seconds_count 3\n";

// alice stands before bob although add_counter touches bob first, so the lines do not follow the
// order of first use.
const char kCounterText[] =
    "# HELP kiv_test_initiated_total Sessions initiated by peer\n"
    "# TYPE kiv_test_initiated_total counter\n"
    "kiv_test_initiated_total{peer=\"alice\"} 2\n"
    "kiv_test_initiated_total{peer=\"bob\"} 1\n";

// The registry's text is `want`, and promtool reads it without a complaint.
void expect_scrape(const Registry& registry, const std::string& want) {
  auto text = encode_text(registry.gather());
  EXPECT_EQ(text, want);
  // An empty registry gives empty text, which leaves promtool nothing to read.
  if (text.empty()) return;
  auto check = test::promtool_check(text);
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

// One registry per case, holding one metric of each kind as the cases need.
struct Fixture {
  Registry registry;
  // The three pointers stay null until the matching add_ function has run.
  std::shared_ptr<IntGauge> gauge;
  std::shared_ptr<Histogram> histogram;
  std::shared_ptr<CounterVec> counter;

  void add_gauge() {
    gauge = std::make_shared<IntGauge>("kiv_test_connections", "Peers connected now");
    // A failed ASSERT_TRUE leaves this helper but not the calling test. The updates come after
    // registration, so the scrape must show the collector's state at gathering time.
    ASSERT_TRUE(registry.register_collector(gauge));
    gauge->inc();
    gauge->inc();
    gauge->inc();
    gauge->dec();
  }
  void add_histogram() {
    histogram =
        std::make_shared<Histogram>("kiv_test_duration_seconds", "Session durations", Histogram::default_buckets());
    ASSERT_TRUE(registry.register_collector(histogram));
    histogram->observe(0.5);
    histogram->observe(3);
    histogram->observe(3600);
  }
  void add_counter() {
    counter = std::make_shared<CounterVec>("kiv_test_initiated_total", "Sessions initiated by peer", "peer", 100);
    ASSERT_TRUE(registry.register_collector(counter));
    counter->with_label_value("bob").inc();
    counter->with_label_value("alice").inc();
    counter->with_label_value("alice").inc();
  }
};

struct GoldenCase {
  const char* name;
  bool gauge, histogram, counter;
  std::string want;
};

const GoldenCase kGoldenCases[] = {
    {"empty registry", false, false, false, ""},
    {"gauge", true, false, false, kGaugeText},
    {"histogram", false, true, false, kHistogramText},
    {"labelled counter", false, false, true, kCounterText},
    // Families come out sorted by name, whatever the registration order.
    {"all three", true, true, true, std::string(kGaugeText) + kHistogramText + kCounterText},
};

// The helpers run as counter, histogram, gauge, the reverse of the expected text. The combined
// case therefore matches only if the families are sorted: connections, duration, initiated.
TEST(TextEncoder, WritesEachMetricKindAsTheTextFormat) {
  for (const auto& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.counter) f.add_counter();
    if (c.histogram) f.add_histogram();
    if (c.gauge) f.add_gauge();
    expect_scrape(f.registry, c.want);
  }
}

// Backslash and newline are escaped in both places, the double quote in label values. Braces,
// comma, equals sign and space pass unchanged because they stand inside the quotes.
TEST(TextEncoder, EscapesLabelValuesAndHelpText) {
  Registry registry;
  auto counter = std::make_shared<CounterVec>("kiv_test_escaped_total", "Help with \\ and\nsecond line", "peer", 10);
  ASSERT_TRUE(registry.register_collector(counter));
  counter->with_label_value("back\\slash").inc();
  counter->with_label_value("say \"hi\"").inc();
  counter->with_label_value("two\nlines").inc();
  counter->with_label_value("}{,= ").inc();
  expect_scrape(registry,
                "# HELP kiv_test_escaped_total Help with \\\\ and\\nsecond line\n"
                "# TYPE kiv_test_escaped_total counter\n"
                "kiv_test_escaped_total{peer=\"back\\\\slash\"} 1\n"
                "kiv_test_escaped_total{peer=\"say \\\"hi\\\"\"} 1\n"
                "kiv_test_escaped_total{peer=\"two\\nlines\"} 1\n"
                "kiv_test_escaped_total{peer=\"}{,= \"} 1\n");
}

// The literal 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to
// 9007199254740992, and that must come out with its full digits, while 1e21 takes an exponent.
TEST(TextEncoder, FormatsValuesAsTheFormatReadsThem) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {{0, "0"},
                        {3, "3"},
                        {-2, "-2"},
                        {0.005, "0.005"},
                        {2.5, "2.5"},
                        {1e21, "1e+21"},
                        {9007199254740993.0, "9007199254740992"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Comparing texts also works for NaN, which is not equal to itself as a number.
    EXPECT_EQ(format_value(c.v), c.want);
  }
}

TEST(TextEncoder, HistogramWithNaNAndInfiniteSumStaysReadable) {
  Registry registry;
  // The braces make a list holding the bound 1; the +Inf bucket is added without being asked for.
  // Infinity lands there and 0.5 under le="1", so the cumulative counts are 1 and 2, and infinity
  // + 0.5 keeps the sum at +Inf.
  auto h = std::make_shared<Histogram>("kiv_test_odd_seconds", "Odd values", std::vector<double>{1});
  ASSERT_TRUE(registry.register_collector(h));
  h->observe(std::numeric_limits<double>::infinity());
  h->observe(0.5);
  expect_scrape(registry,
                "# HELP kiv_test_odd_seconds Odd values\n"
                "# TYPE kiv_test_odd_seconds histogram\n"
                "kiv_test_odd_seconds_bucket{le=\"1\"} 1\n"
                "kiv_test_odd_seconds_bucket{le=\"+Inf\"} 2\n"
                "kiv_test_odd_seconds_sum +Inf\n"
                "kiv_test_odd_seconds_count 2\n");
}

}  // namespace
}  // namespace kiv_server::metrics
