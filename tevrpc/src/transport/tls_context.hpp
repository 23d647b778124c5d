#pragma once
// OpenSSL contexts of the TLS transports: a server context from a PKCS#12
// identity, a verifying client context, and the per-connection host check.
// TLS 1.2 is the lowest version either side accepts.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "tevrpc/error.hpp"
#include "tevrpc/transport/tls_options.hpp"

namespace tevrpc::transport::detail {

using SslContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// Transport/TlsError "Unable to load tls identity: <cause>" when the archive
// does not open with its password or holds no certificate and key.
TevRpcResult<SslContextPtr> make_server_context(const TlsOptions& options);

// Verifies the server's chain against the system trust store plus
// `extra_ca_pem` (PEM, may be empty).
TevRpcResult<SslContextPtr> make_client_context(std::string_view extra_ca_pem);

// Sets the server name (SNI, names only) and the name or IP address that the
// server certificate must match. Returns false when OpenSSL refuses it.
bool set_expected_host(SSL* ssl, const std::string& host);

// The text of the last OpenSSL errors (clears the queue).
std::string openssl_error_text();

}  // namespace tevrpc::transport::detail
