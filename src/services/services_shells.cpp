// Bodies of the service shells held by the service cell.
#include "services/account.hpp"
#include "services/event.hpp"
#include "services/tev.hpp"

namespace kiv_server::services {

// NotInitialized leaves the detail out, while the other kinds end with it: SessionNotFound with
// "a1" gives "Session not found: a1".
std::string tev::TevServiceError::display() const {
  switch (kind_) {
    case Kind::NotInitialized: return "Tev service is not initialized";
    case Kind::SessionNotFound: return "Session not found: " + detail_;
    case Kind::TevRpcError: return "TevRpc error occurred " + detail_;
    case Kind::OperationFailed: return "Operation failed: " + detail_;
  }
  return detail_;
}

// Returns a clone, so the stored server stays in place for later calls; while none is set, callers
// get NotInitialized.
base::Result<kiv_server::tev::TevServer, tev::TevServiceError> tev::TevService::server() const {
  if (!tev_server) return base::Unexpected(tev::TevServiceError(tev::TevServiceError::Kind::NotInitialized, ""));
  return tev_server->clone();
}

}  // namespace kiv_server::services
