/*
 * Holds live numbers in relaxed atomics and turns them into MetricFamily snapshots on request.
 * Constructors check names and bucket bounds first, so a collector that exists has a valid name.
 * Updates touch only the atomics, while collect() starts from family() for the name, help and type
 * and then appends the values it loads. CounterVec adds a lock around its map of children, not
 * around their counts.
 */
#include "metrics/collectors.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "base/log.hpp"

namespace kiv_server::metrics {

namespace {

KIV_LOGGER(metrics_log, "kiv_server::metrics")

}  // namespace

NamedCollector::NamedCollector(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {
  // Tests the member, because the parameter has been moved from by the time the body runs.
  if (!is_valid_metric_name(name_)) throw std::invalid_argument("invalid metric name: " + name_);
}

MetricFamily NamedCollector::family(MetricType type) const {
  MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = type;
  return f;
}

MetricFamily IntGauge::collect() const {
  auto f = family(MetricType::Gauge);
  f.metrics.push_back(Metric{.value = static_cast<double>(get())});
  return f;
}

void Counter::inc_by(double v) {
  // Written as a negated comparison so that NaN, for which v >= 0 is false, is dropped along with
  // negative amounts.
  if (!(v >= 0)) return;
  value_.fetch_add(v, std::memory_order_relaxed);
}

CounterVec::CounterVec(std::string name, std::string help, std::string label_name, std::size_t max_values)
    : NamedCollector(std::move(name), std::move(help)), label_name_(std::move(label_name)), max_values_(max_values) {
  if (!is_valid_label_name(label_name_)) throw std::invalid_argument("invalid label name: " + label_name_);
}

Counter& CounterVec::with_label_value(std::string_view value) {
  {
    // Known values take only the shared lock, so threads counting existing labels do not block one
    // another.
    std::shared_lock lock(mutex_);
    if (auto it = children_.find(value); it != children_.end()) return *it->second;
  }
  std::unique_lock lock(mutex_);
  // Looks again because another thread may have added the value between the release of the shared
  // lock and this one.
  if (auto it = children_.find(value); it != children_.end()) return *it->second;
  if (children_.size() >= max_values_) {
    if (!overflowed_) {
      overflowed_ = true;
      metrics_log()->warn(
          "{}: more than {} distinct values of the label \"{}\"; further values are counted under \"{}\"", name(),
          max_values_, label_name_, kOverflowValue);
    }
    // The overflow child is created past the limit, so the map can hold max_values_ + 1 entries.
    // With a limit of 2 and children "a" and "b", the value "c" creates "other" as a third entry,
    // and a later "d" finds that entry here.
    value = kOverflowValue;
    if (auto it = children_.find(value); it != children_.end()) return *it->second;
  }
  // The map owns each Counter through a pointer and no entry is erased, which keeps returned
  // references valid.
  auto [it, inserted] = children_.emplace(std::string(value), std::make_unique<Counter>());
  return *it->second;
}

MetricFamily CounterVec::collect() const {
  auto f = family(MetricType::Counter);
  std::shared_lock lock(mutex_);
  f.metrics.reserve(children_.size());
  for (const auto& [value, counter] : children_) {
    f.metrics.push_back(Metric{.labels = {LabelPair{label_name_, value}}, .value = counter->get()});
  }
  return f;
}

const std::vector<double>& Histogram::default_buckets() {
  static const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> upper_bounds)
    : NamedCollector(std::move(name), std::move(help)),
      upper_bounds_(std::move(upper_bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(upper_bounds_.size() + 1)) {
  for (std::size_t i = 0; i < upper_bounds_.size(); ++i) {
    if (!std::isfinite(upper_bounds_[i]) || (i > 0 && upper_bounds_[i] <= upper_bounds_[i - 1])) {
      throw std::invalid_argument("histogram buckets must be finite and increasing: " + this->name());
    }
  }
}

void Histogram::observe(double v) {
  // The first bucket whose upper bound is >= v; NaN lands above every bound.
  std::size_t slot = upper_bounds_.size();
  // NaN needs its own path: every comparison with it is false, so lower_bound would return the
  // first bucket. With the default buckets, 0.05 goes to slot 3, 0.3 to slot 6 and 11 to slot 11,
  // the one past the bounds.
  if (!std::isnan(v)) {
    slot = static_cast<std::size_t>(std::lower_bound(upper_bounds_.begin(), upper_bounds_.end(), v) -
                                    upper_bounds_.begin());
  }
  counts_[slot].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::uint64_t Histogram::count() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= upper_bounds_.size(); ++i) total += counts_[i].load(std::memory_order_relaxed);
  return total;
}

MetricFamily Histogram::collect() const {
  auto f = family(MetricType::Histogram);
  Metric m;
  m.buckets.reserve(upper_bounds_.size());
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < upper_bounds_.size(); ++i) {
    // Slots are summed on the way up: counts of 2, 0 and 3 with two bounds give buckets 2 and 2
    // and a sample count of 5.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets.push_back(Bucket{upper_bounds_[i], cumulative});
  }
  // The count is the "+Inf" bucket, so the two never disagree in a scrape.
  m.sample_count = cumulative + counts_[upper_bounds_.size()].load(std::memory_order_relaxed);
  // Loaded separately from the slots, so during a concurrent observe() the sum and the count can
  // differ by that observation.
  m.sample_sum = sum();
  f.metrics.push_back(std::move(m));
  return f;
}

}  // namespace kiv_server::metrics
