#include "services/tev_service.hpp"

namespace kiv_server::services {

std::string TevServiceError::display() const {
  switch (kind_) {
    case Kind::NotInitialized: return "Tev service is not initialized";
    case Kind::SessionNotFound: return "Session not found: " + detail_;
    case Kind::TevRpcError: return "TevRpc error occurred " + detail_;
    case Kind::OperationFailed: return "Operation failed: " + detail_;
  }
  return detail_;
}

base::Result<tev::TevServer, TevServiceError> TevService::server() const {
  if (!tev_server) return base::Unexpected(TevServiceError(TevServiceError::Kind::NotInitialized, ""));
  return tev_server->clone();
}

}  // namespace kiv_server::services
