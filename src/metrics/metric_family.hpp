#pragma once
// MetricFamily: the values of one metric as a registry gathers them, ready for
// a text encoder. Plain values: a gathered family shares nothing with the live
// metric it came from.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv_server::metrics {

enum class MetricType { Counter, Gauge, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
};

// One cumulative histogram bucket: the number of observations <= upper_bound.
struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
};

// One sample set of a family: a counter or gauge value, or a histogram.
struct Metric {
  std::vector<LabelPair> labels{};
  double value = 0;                // counter, gauge
  std::vector<Bucket> buckets{};     // histogram, without the "+Inf" bucket
  std::uint64_t sample_count = 0;  // histogram; also its "+Inf" bucket
  double sample_sum = 0;           // histogram
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Metric> metrics;
};

}  // namespace kiv_server::metrics
