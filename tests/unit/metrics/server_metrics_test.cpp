#include "metrics/server_metrics.hpp"

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/message.hpp"
#include "metrics_test_util.hpp"

namespace kiv_server::metrics {
namespace {

bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

TEST(ServerMetrics, FirstUseFromManyThreadsMakesOneObject) {
  std::vector<std::thread> threads;
  std::vector<const void*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &kiv_server_session_initiate_count(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u);
}

// The three metrics under their fixed names, help texts and kinds, rendered by
// the "/metrics" handler into the REST framework's response.
TEST(ServerMetrics, MetricsResponseRendersTheThreeMetrics) {
  auto& gauge = kiv_router_current_connections();
  auto before = gauge.get();
  gauge.inc();  // a peer joins
  http::Request req;
  http::Response res;
  res.body = "stale";
  res.headers.set("content-type", "application/json");
  metrics_response(req, res);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(res.headers.fields().size(), 1u);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(
      has_line(res.body, "# HELP KivRouter_CurrentConnections Current number of peer connected to the router"));
  EXPECT_TRUE(has_line(res.body, "# TYPE KivRouter_CurrentConnections gauge"));
  EXPECT_TRUE(has_line(res.body, "KivRouter_CurrentConnections " + std::to_string(before + 1)));

  gauge.dec();  // and leaves: the gauge stays in the output
  kiv_server_session_duration().observe(3);
  // The metrics live as long as the process: an earlier run of this test
  // counted too.
  auto& initiated = kiv_server_session_initiate_count().with_label_value("kiv-test-peer");
  const auto initiated_before = static_cast<long long>(initiated.get());
  initiated.inc();
  metrics_response(req, res);
  const auto& body = res.body;
  EXPECT_TRUE(has_line(body, "KivRouter_CurrentConnections " + std::to_string(before)));
  EXPECT_TRUE(has_line(body, "# HELP KivServer_Session_Duration Observation of every session duration time"));
  EXPECT_TRUE(has_line(body, "# TYPE KivServer_Session_Duration histogram"));
  EXPECT_TRUE(has_line(body,
                       "# HELP KivServer_SessionInitiate_Count Time based count of the number of session "
                       "initiated on Kiv-Server by peer"));
  EXPECT_TRUE(has_line(body, "# TYPE KivServer_SessionInitiate_Count counter"));
  EXPECT_TRUE(has_line(body, "KivServer_SessionInitiate_Count{peer=\"kiv-test-peer\"} " +
                                 std::to_string(initiated_before + 1)));
  EXPECT_EQ(body.find("stale"), std::string::npos);

  // The fixed names are not in the style promtool's linter prefers; nothing
  // else may be reported, and the text must parse.
  auto check = test::promtool_check(body);
  EXPECT_NE(check.exit_code, 1) << check.output;
  std::istringstream lines(check.output);
  for (std::string l; std::getline(lines, l);) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(l.find("should be written in 'snake_case' not 'camelCase'") != std::string::npos ||
                l.find("counter metrics should have \"_total\" suffix") != std::string::npos);
  }
}

// One 3-second session in a histogram made like the server's.
TEST(ServerMetrics, SessionDurationBucketsOfOneThreeSecondSession) {
  Histogram h("KivServer_Session_Duration", "Observation of every session duration time", Histogram::default_buckets());
  h.observe(3);
  auto m = h.collect().metrics.at(0);
  for (const auto& b : m.buckets) {
    SCOPED_TRACE(b.upper_bound);
    EXPECT_EQ(b.cumulative_count, b.upper_bound >= 5 ? 1u : 0u);
  }
  EXPECT_EQ(m.sample_count, 1u);
  EXPECT_EQ(m.sample_sum, 3);
}

}  // namespace
}  // namespace kiv_server::metrics
