#pragma once
// The metric kinds the server uses: an integer gauge, a float counter, a
// vector of float counters by one label, and a float histogram. Each is
// created as a shared object and registered in a Registry as a Collector.
//
// Thread-safety: every update is an atomic operation on the metric itself, so
// metrics are updated from any thread without a lock; a scrape concurrent with
// an update sees each value either before or after it. CounterVec takes a
// lock only to find or add a child.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.hpp"

namespace kiv_server::metrics {

// Name and help text of one family. The constructor throws
// std::invalid_argument on a name the exposition format does not allow (a
// programming error: the server's metric names are fixed).
class NamedCollector : public Collector {
 public:
  NamedCollector(std::string name, std::string help);
  const std::string& name() const override { return name_; }
  const std::string& help() const { return help_; }

 protected:
  MetricFamily family(MetricType type) const;

 private:
  std::string name_;
  std::string help_;
};

class IntGauge final : public NamedCollector {
 public:
  using NamedCollector::NamedCollector;
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void dec() { value_.fetch_sub(1, std::memory_order_relaxed); }
  void add(std::int64_t v) { value_.fetch_add(v, std::memory_order_relaxed); }
  std::int64_t get() const { return value_.load(std::memory_order_relaxed); }
  MetricFamily collect() const override;

 private:
  std::atomic<std::int64_t> value_{0};
};

// A monotonic float counter.
class Counter {
 public:
  // Adds `v`; a negative or NaN amount is ignored (a counter never goes down).
  void inc_by(double v);
  void inc() { inc_by(1.0); }
  double get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Counters by the value of one label. The number of distinct values is
// bounded: once `max_values` children exist, every further new value is
// counted under the value kOverflowValue (and a warning is logged once), so a
// label whose values come from outside cannot grow memory or the scrape
// without end.
class CounterVec final : public NamedCollector {
 public:
  static constexpr std::string_view kOverflowValue = "other";

  CounterVec(std::string name, std::string help, std::string label_name, std::size_t max_values);

  // The child of `value`, created at 0 on first use. The reference stays
  // valid for the life of the vector.
  Counter& with_label_value(std::string_view value);

  MetricFamily collect() const override;

 private:
  std::string label_name_;
  std::size_t max_values_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> children_;  // guarded by mutex_
  bool overflowed_ = false;                                                // guarded by mutex_
};

class Histogram final : public NamedCollector {
 public:
  // The default bucket upper bounds of Prometheus clients.
  static const std::vector<double>& default_buckets();

  // `upper_bounds` must be strictly increasing and finite (std::invalid_argument
  // otherwise); the "+Inf" bucket is implicit.
  Histogram(std::string name, std::string help, std::vector<double> upper_bounds);

  void observe(double v);
  // Observations so far, and their sum.
  std::uint64_t count() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

  MetricFamily collect() const override;

 private:
  std::vector<double> upper_bounds_;
  // counts_[i]: observations that fell in bucket i (not cumulative); the last
  // entry counts those above every bound.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

}  // namespace kiv_server::metrics
