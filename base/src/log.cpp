#include "base/log.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <spdlog/sinks/sink.h>

namespace base {
namespace log_facade {

// What the installed configuration does with the records of one logger: the
// level and the sinks are swapped together, so that each record is judged
// and delivered by one and the same configuration.
struct SinkList {
  spdlog::level::level_enum level = spdlog::level::off;
  std::vector<spdlog::sink_ptr> sinks;
};

// The one sink of every facade logger: forwards to the sinks of the installed
// configuration, which are swapped as a whole while other threads log. (A
// mutex held only to copy the pointer: GCC 12's atomic<shared_ptr> uses a
// lock of its own that ThreadSanitizer cannot see.)
class RouteSink final : public spdlog::sinks::sink {
 public:
  void route(std::shared_ptr<const SinkList> sinks) {
    std::lock_guard lock(mutex_);
    sinks_.swap(sinks);
  }  // the old list goes here, outside the lock

  void log(const spdlog::details::log_msg& msg) override {
    auto sinks = current();
    // The logger's own level may still be the previous configuration's.
    if (!sinks || msg.level < sinks->level) return;
    for (const auto& s : sinks->sinks) {
      if (s->should_log(msg.level)) s->log(msg);
    }
  }
  void flush() override {
    auto sinks = current();
    if (!sinks) return;
    for (const auto& s : sinks->sinks) s->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<const SinkList> current() {
    std::lock_guard lock(mutex_);
    return sinks_;
  }
  std::mutex mutex_;
  std::shared_ptr<const SinkList> sinks_;  // guarded by mutex_
};

struct Held {
  LoggerPtr logger;
  std::shared_ptr<RouteSink> sink;
};

struct Registry {
  std::mutex mutex;
  LoggerFactory factory;                               // guarded by mutex
  std::map<std::string, Held, std::less<>> by_target;  // guarded by mutex; entries never erased
};

Registry& registry() {
  static Registry r;
  return r;
}

// Points `held` at what the factory makes for its target (nothing without one).
void reroute(const LoggerFactory& factory, const std::string& target, Held& held) {
  if (!factory) {
    held.logger->set_level(spdlog::level::off);
    held.sink->route(nullptr);
    return;
  }
  auto fresh = factory(target);
  held.sink->route(std::make_shared<const SinkList>(SinkList{fresh->level(), fresh->sinks()}));
  held.logger->flush_on(fresh->flush_level());
  held.logger->set_level(fresh->level());
}

}  // namespace log_facade

const LoggerPtr& logger(std::string_view target) {
  auto& r = log_facade::registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_target.find(target);
  if (it != r.by_target.end()) return it->second.logger;
  std::string name(target);
  log_facade::Held held;
  held.sink = std::make_shared<log_facade::RouteSink>();
  held.logger = std::make_shared<spdlog::logger>(name, held.sink);
  log_facade::reroute(r.factory, name, held);
  return r.by_target.emplace(std::move(name), std::move(held)).first->second.logger;
}

void set_logger_factory(LoggerFactory factory) {
  auto& r = log_facade::registry();
  LoggerFactory old;
  {
    std::lock_guard lock(r.mutex);
    old = std::exchange(r.factory, std::move(factory));
    for (auto& [target, held] : r.by_target) log_facade::reroute(r.factory, target, held);
  }
  // `old` (and the configuration it holds) goes here, outside the lock.
}

}  // namespace base
