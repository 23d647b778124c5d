#pragma once
// The completion handler of every co_spawn'ed task that nobody awaits:
//
//   net::co_spawn(ex, accept_loop(...), base::log_exceptions(log, "Accept loop"));
//
// An exception that ends the task (std::exception or anything else) is logged
// once, as an error naming the task, and goes no further: the runtime thread
// that ran the task goes on. A task with a result hands it to `next`, which is
// called in every case, after an exception with the value-initialised result
// co_spawn passes then:
//
//   base::log_exceptions(log, "Message processing", [](TevRpcResult<void> r) { ... });

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log.hpp"

namespace base {

// Logs `e` (not null) as "<task> ended by an exception: <what>", or "<task>
// ended by an unknown exception" for a throw of anything not derived from
// std::exception.
void log_task_exception(const LoggerPtr& log, std::string_view task, std::exception_ptr e);

namespace spawn_detail {
struct NoNext {};
}  // namespace spawn_detail

template <class Next = spawn_detail::NoNext>
class LogExceptions {
 public:
  LogExceptions(const LoggerPtr& log, std::string_view task, Next next)
      : log_(&log), task_(task), next_(std::move(next)) {}

  template <class... Results>
  void operator()(std::exception_ptr e, Results&&... results) {
    if (e) log_task_exception(*log_, task_, e);
    if constexpr (!std::is_same_v<Next, spawn_detail::NoNext>) std::move(next_)(std::forward<Results>(results)...);
  }

 private:
  const LoggerPtr* log_;  // loggers live as long as the process
  std::string_view task_;
  Next next_;
};

// `log` comes from base::logger() (it lives as long as the process); `task`
// names the task in the log line and must outlive it (a literal).
inline LogExceptions<> log_exceptions(const LoggerPtr& log, std::string_view task) {
  return LogExceptions<>(log, task, spawn_detail::NoNext{});
}
template <class Next>
LogExceptions<std::decay_t<Next>> log_exceptions(const LoggerPtr& log, std::string_view task, Next&& next) {
  return LogExceptions<std::decay_t<Next>>(log, task, std::forward<Next>(next));
}

}  // namespace base
