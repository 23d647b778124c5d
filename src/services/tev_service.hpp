#pragma once
// TevService: the RPC-side service the REST controllers and RPC procedures use
// to reach peers: an optional copy of the server's own TevServer. Empty until
// the server start fills it; while empty every use gets NotInitialized.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::services {

class TevServiceError {
 public:
  enum class Kind { NotInitialized, SessionNotFound, TevRpcError, OperationFailed };
  TevServiceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

struct TevService {
  std::optional<tev::TevServer> tev_server;

  // A copy of the held TevServer, or NotInitialized.
  base::Result<tev::TevServer, TevServiceError> server() const;
};

}  // namespace kiv_server::services
