/*
 * Keeps the list of collectors behind a mutex and turns it into a sorted list of families for a
 * scrape. Registration refuses a name already present, and gathering works on a copy of the list.
 * The name checks used by collector constructors are here too, built on one shared character test.
 */
#include "metrics/registry.hpp"

#include <algorithm>

namespace kiv_server::metrics {

namespace {

bool is_name_char(char c, bool colon_allowed, bool digit_allowed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (digit_allowed && c >= '0' && c <= '9') return true;
  return colon_allowed && c == ':';
}

bool is_valid_name(std::string_view name, bool colon_allowed) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Digits are allowed from the second character on: "a9" passes and "9a" fails.
    if (!is_name_char(name[i], colon_allowed, i > 0)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_metric_name(std::string_view name) { return is_valid_name(name, true); }

bool is_valid_label_name(std::string_view name) { return is_valid_name(name, false) && !name.starts_with("__"); }

base::Result<void, RegistryError> Registry::register_collector(std::shared_ptr<const Collector> collector) {
  // The search and the insertion share one lock, so two threads cannot both register the same
  // name.
  std::lock_guard lock(mutex_);
  for (const auto& c : collectors_) {
    if (c->name() == collector->name()) {
      return base::Unexpected(RegistryError("Duplicate metrics collector registration attempted: " + c->name()));
    }
  }
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<MetricFamily> Registry::gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mutex_);
    // Copying the shared pointers keeps the collectors alive and lets collect() run without the
    // mutex, so a slow collector does not hold up registration.
    collectors = collectors_;
  }
  std::vector<MetricFamily> families;
  families.reserve(collectors.size());
  for (const auto& c : collectors) {
    auto family = c->collect();
    // A CounterVec without children yields no metrics and is dropped here.
    if (!family.metrics.empty()) families.push_back(std::move(family));
  }
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return families;
}

Registry& default_registry() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls get the
  // same registry.
  static Registry registry;
  return registry;
}

}  // namespace kiv_server::metrics
