// Bodies of the service shells held by the service cell.
#include "services/account.hpp"
#include "services/event.hpp"
#include "services/tev.hpp"
#include "services/token.hpp"

namespace kiv_server::services {

base::Result<void, token::TokenServiceError> token::TokenService::load_public_key(const config::KeysSetting&) {
  return base::Unexpected(token::TokenServiceError(token::TokenServiceError::Kind::PublicKeyIsMissing,
                                                   "loading token keys is not available in this build"));
}

base::Result<void, token::TokenServiceError> token::TokenService::load_private_key(const config::KeysSetting&) {
  return base::Unexpected(token::TokenServiceError(token::TokenServiceError::Kind::PrivateKeyIsMissing,
                                                   "loading token keys is not available in this build"));
}

std::string account::AccountError::display() const {
  switch (kind_) {
    case Kind::NotInitialized: return "Account service is not initialized" + (detail_.empty() ? "" : ": " + detail_);
    case Kind::AdAccountError: return "Active Directory error: " + detail_;
    case Kind::LdapAccountError: return "LDAP error: " + detail_;
    case Kind::NoAccountInterfaceConfigured: return "No account interface configured";
  }
  return detail_;
}

base::Result<void, account::AccountError> account::AccountService::start_synchronization(
    ServerContext ctx, boost::asio::any_io_executor) {
  auto type = ctx.config.ldap.server_type;
  context = std::move(ctx);
  if (type == config::LdapServerType::None) {
    backend = std::monostate{};
    return {};
  }
  auto kind = type == config::LdapServerType::ActiveDirectory ? account::AccountError::Kind::AdAccountError
                                                              : account::AccountError::Kind::LdapAccountError;
  return base::Unexpected(account::AccountError(kind, "directory back-ends are not available in this build"));
}

std::string tev::TevServiceError::display() const {
  switch (kind_) {
    case Kind::NotInitialized: return "Tev service is not initialized";
    case Kind::SessionNotFound: return "Session not found: " + detail_;
    case Kind::TevRpcError: return "TevRpc error occurred " + detail_;
    case Kind::OperationFailed: return "Operation failed: " + detail_;
  }
  return detail_;
}

base::Result<kiv_server::tev::TevServer, tev::TevServiceError> tev::TevService::server() const {
  if (!tev_server) return base::Unexpected(tev::TevServiceError(tev::TevServiceError::Kind::NotInitialized, ""));
  return tev_server->clone();
}

}  // namespace kiv_server::services
