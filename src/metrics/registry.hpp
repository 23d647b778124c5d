#pragma once
// Registry: the set of metrics a scrape reads. A metric registers itself once
// as a Collector; gather() asks every collector for its current values.
//
// Thread-safety: register_collector() and gather() may be called from any
// thread at once; collectors read their own atomics while gathering.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "metrics/metric_family.hpp"

namespace kiv_server::metrics {

// A source of one metric family.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& name() const = 0;
  virtual MetricFamily collect() const = 0;
};

class RegistryError {
 public:
  explicit RegistryError(std::string text) : text_(std::move(text)) {}
  const std::string& display() const { return text_; }

 private:
  std::string text_;
};

class Registry {
 public:
  // Fails when a collector of the same name is registered already.
  base::Result<void, RegistryError> register_collector(std::shared_ptr<const Collector> collector);

  // Every registered family that has at least one sample, sorted by name.
  std::vector<MetricFamily> gather() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Collector>> collectors_;  // guarded by mutex_
};

// The process-wide registry that "/metrics" renders; created on first use.
Registry& default_registry();

// Name rules of the exposition format: metric names [a-zA-Z_:][a-zA-Z0-9_:]*,
// label names [a-zA-Z_][a-zA-Z0-9_]* not starting with "__".
bool is_valid_metric_name(std::string_view name);
bool is_valid_label_name(std::string_view name);

}  // namespace kiv_server::metrics
