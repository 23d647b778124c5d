#pragma once
// The process-wide service cell: the four services the server starts once and
// that handlers, RPC procedures and the directory synchronisation then reach
// without being handed them. One reader-writer lock guards the whole record.
// The cell is created empty on first use, filled once by
// KivServer::start_services under the exclusive lock, and only read afterwards.
//
// Thread-safety: read() from any thread (shared lock, held while `f` runs, so
// `f` must not co_await); write() only from the server start.

#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "auth/token_service.hpp"
#include "services/account/account_service.hpp"
#include "services/event_service.hpp"
#include "services/tev_service.hpp"

namespace kiv_server::services {

struct Services {
  EventService event_service;
  auth::TokenService token_service;
  account::AccountService account_service;
  TevService tev_service;
};

class ServiceCell {
 public:
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&&, const Services&> {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const Services&>(services_));
  }

  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F&&, Services&> {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(services_);
  }

 private:
  mutable std::shared_mutex mutex_;
  Services services_;  // guarded by mutex_
};

// The one cell of the process, created on first use; never released.
ServiceCell& service_cell();

}  // namespace kiv_server::services
