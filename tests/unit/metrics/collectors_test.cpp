/*
 * Checks the metric collectors by updating them and comparing what collect() or their getters then
 * return. The tests cover the bound on label values, the bucket limits, the refusal of bad names
 * and bounds, and updates from several threads. Most build their own collectors, so they share no
 * counts with the process-wide metrics.
 */
#include "metrics/collectors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/server_metrics.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::metrics {
namespace {

// Returns -1 when no series has the label value; a counter never goes below zero, so this cannot
// be mistaken for a count.
double value_of(const MetricFamily& f, const std::string& label_value) {
  for (const auto& m : f.metrics) {
    if (m.labels.at(0).value == label_value) return m.value;
  }
  return -1;
}

TEST(CounterVec, CountsFurtherValuesUnderOtherBeyondTheBound) {
  support::LogCapture logs;
  CounterVec v("kiv_test_peers_total", "by peer", "peer", kMaxPeerLabelValues);
  // Fills the bound exactly, which must not warn yet; the next new value is the first one too
  // many.
  for (std::size_t i = 0; i < kMaxPeerLabelValues; ++i) v.with_label_value("peer-" + std::to_string(i)).inc();
  EXPECT_TRUE(logs.lines_with("other").empty());

  v.with_label_value("peer-10000").inc();
  v.with_label_value("peer-10001").inc();
  v.with_label_value("peer-0").inc();  // a value already kept still counts on its own

  auto f = v.collect();
  // The extra series is "other", which holds both values past the bound.
  EXPECT_EQ(f.metrics.size(), kMaxPeerLabelValues + 1);
  EXPECT_EQ(value_of(f, "other"), 2);
  EXPECT_EQ(value_of(f, "peer-0"), 2);
  EXPECT_EQ(value_of(f, "peer-10000"), -1);
  auto warnings = logs.lines_with("kiv_test_peers_total");
  // Two values went over the bound but only one warning is logged, so a flood of new peers does
  // not flood the log.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "kiv_server::metrics warning kiv_test_peers_total: more than 10000 distinct values of the label \"peer\"; "
            "further values are counted under \"other\"");
}

TEST(Counter, NeverGoesDown) {
  Counter c;
  c.inc_by(2.5);
  c.inc_by(-1);
  // NaN must be ignored like a negative amount: once added, it would turn the total into NaN for
  // good.
  c.inc_by(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(c.get(), 2.5);
}

TEST(Histogram, BucketsHoldValuesUpToTheirBoundInclusive) {
  Histogram h("kiv_test_h", "h", {1, 2});
  for (double v : {0.0, 1.0, 1.5, 2.0, 2.0001}) h.observe(v);
  auto m = h.collect().metrics.at(0);
  ASSERT_EQ(m.buckets.size(), 2u);
  // Counts are cumulative: 0 and 1 fall in the first bucket, 1.5 and 2 bring the second to 4, and
  // 2.0001 appears only in sample_count.
  EXPECT_EQ(m.buckets[0].cumulative_count, 2u);
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);
  EXPECT_EQ(m.sample_count, 5u);
  EXPECT_DOUBLE_EQ(m.sample_sum, 6.5001);
}

TEST(Histogram, RefusesBucketsThatDoNotIncrease) {
  // Equal neighbours are refused as well as falling ones.
  EXPECT_THROW(Histogram("kiv_test_h", "h", {1, 1}), std::invalid_argument);
  EXPECT_THROW(Histogram("kiv_test_h", "h", {2, 1}), std::invalid_argument);
  EXPECT_THROW(IntGauge("bad name", "h"), std::invalid_argument);
  EXPECT_THROW(CounterVec("kiv_test_c", "h", "__reserved", 1), std::invalid_argument);
}

TEST(Registry, RefusesASecondCollectorOfTheSameName) {
  Registry r;
  ASSERT_TRUE(r.register_collector(std::make_shared<IntGauge>("kiv_test_g", "one")));
  // The name alone decides; a different object with another help text is still a duplicate.
  auto again = r.register_collector(std::make_shared<IntGauge>("kiv_test_g", "two"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Duplicate metrics collector registration attempted: kiv_test_g");
}

// Updates from several threads at once are all counted.
TEST(Collectors, UpdatesFromManyThreadsAreNotLost) {
  IntGauge g("kiv_test_g", "g");
  Histogram h("kiv_test_h", "h", Histogram::default_buckets());
  CounterVec c("kiv_test_c", "c", "peer", 100);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        g.inc();
        // Every odd round takes its increment back, so each thread adds 10000 net and four give
        // 40000.
        if (i % 2) g.dec();
        h.observe(1);
        c.with_label_value("peer-" + std::to_string(i % 3)).inc();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.get(), kThreads * kEach / 2);
  EXPECT_EQ(h.count(), std::uint64_t{kThreads * kEach});
  // Whole numbers this small add up exactly in a double, so the sum is 80000 in whatever order the
  // threads run.
  EXPECT_EQ(h.sum(), double{kThreads * kEach});
  double total = 0;
  for (const auto& m : c.collect().metrics) total += m.value;
  EXPECT_EQ(total, double{kThreads * kEach});
}

}  // namespace
}  // namespace kiv_server::metrics
