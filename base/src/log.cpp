#include "base/log.hpp"

#include <map>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace base {
namespace {

struct Registry {
  std::mutex mutex;
  LoggerFactory factory;                              // guarded by mutex
  std::map<std::string, LoggerPtr, std::less<>> by_target;  // guarded by mutex; entries never erased
};

Registry& registry() {
  static Registry r;
  return r;
}

LoggerPtr default_logger(const std::string& target) {
  static auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto l = std::make_shared<spdlog::logger>(target, sink);
  l->set_level(spdlog::level::info);
  return l;
}

}  // namespace

const LoggerPtr& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_target.find(target);
  if (it != r.by_target.end()) return it->second;
  std::string name(target);
  auto made = r.factory ? r.factory(name) : default_logger(name);
  return r.by_target.emplace(std::move(name), std::move(made)).first->second;
}

void set_logger_factory(LoggerFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.factory = std::move(factory);
  for (auto& [target, held] : r.by_target) {
    // Loggers are held by reference in statics: update them in place.
    auto fresh = r.factory ? r.factory(target) : default_logger(target);
    held->sinks() = fresh->sinks();
    held->set_level(fresh->level());
    held->flush_on(fresh->flush_level());
  }
}

}  // namespace base
