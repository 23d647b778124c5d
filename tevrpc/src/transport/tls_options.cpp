/*
 * Refuses options without any TLS identity, and marks the rest as meant for the accepting side.
 */
#include "tevrpc/transport/tls_options.hpp"

namespace tevrpc::transport {

TevRpcResult<TlsOptions> TlsOptions::build() && {
  if (!identity_ && !pem_identity_) return base::Unexpected(TevRpcError::internal("Missing tls identity, you need to set a certificate"));
  kind_ = TlsOptionsKind::Acceptor;
  return std::move(*this);
}

}  // namespace tevrpc::transport
