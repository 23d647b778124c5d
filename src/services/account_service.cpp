/*
 * Starts the account service and words its errors. A start stores the context first, then succeeds
 * with an empty back-end when no directory is configured, or returns an error whose kind follows
 * the server type.
 */
#include "services/account_service.hpp"

namespace kiv_server::services {

std::string AccountError::display() const {
  switch (kind_) {
    case Kind::NotInitialized: return "Account service is not initialized" + (detail_.empty() ? "" : ": " + detail_);
    case Kind::AdAccountError: return "Active Directory error: " + detail_;
    case Kind::LdapAccountError: return "LDAP error: " + detail_;
    case Kind::NoAccountInterfaceConfigured: return "No account interface configured";
  }
  return detail_;
}

base::Result<void, AccountError> AccountService::start_synchronization(ServerContext ctx,
                                                                       boost::asio::any_io_executor) {
  // Read before the move below, which leaves ctx unfit for reading.
  auto type = ctx.config.ldap.server_type;
  context = std::move(ctx);
  if (type == config::LdapServerType::None) {
    backend = std::monostate{};
    return {};
  }
  // Any type but ActiveDirectory counts as LDAP here, None having returned above. The context
  // stays stored on this failure too.
  auto kind = type == config::LdapServerType::ActiveDirectory ? AccountError::Kind::AdAccountError
                                                              : AccountError::Kind::LdapAccountError;
  return base::Unexpected(AccountError(kind, "directory back-ends are not available in this build"));
}

}  // namespace kiv_server::services
