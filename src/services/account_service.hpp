#pragma once
// AccountService: the directory-account service as the service cell holds it:
// a context copy and the directory back-end. With no directory configured the
// back-end is none and logins get NoAccountInterfaceConfigured. The directory
// back-ends are not available in this build yet: starting with one configured
// fails with a clear error.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "server_context.hpp"

namespace kiv_server::services {

class AccountError {
 public:
  enum class Kind { NotInitialized, AdAccountError, LdapAccountError, NoAccountInterfaceConfigured };
  AccountError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

struct AdAccount {};
struct LdapAccount {};
using Backend = std::variant<std::monostate, AdAccount, LdapAccount>;

struct AccountService {
  std::optional<ServerContext> context;
  Backend backend;

  // Stores the context copy, builds the configured back-end, runs the first
  // synchronisation and schedules the next ones on `executor`.
  base::Result<void, AccountError> start_synchronization(ServerContext context, boost::asio::any_io_executor executor);
};

}  // namespace kiv_server::services
