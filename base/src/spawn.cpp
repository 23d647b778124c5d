/*
 * Rethrows a stored exception to find its type and logs its message with the task's name. The
 * pointer must not be null.
 */
#include "base/spawn.hpp"

namespace base {

void log_task_exception(const LoggerPtr& log, std::string_view task, std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    log->error("{} ended by an exception: {}", task, ex.what());
  } catch (...) {
    log->error("{} ended by an unknown exception", task);
  }
}

}  // namespace base
