#pragma once
// The router listener's TLS identity, read from its certificate and key files
// and checked at start, so that a bad file stops the start instead of leaving
// a listener without TLS. Thread-safe: a plain function (it reads files).

#include <string>

#include "base/result.hpp"
#include "tevrpc/transport/tls_options.hpp"

namespace kiv_server::router {

// The identity, or a one-line reason: a file that cannot be read or is too
// large for a key or a certificate, no PEM certificate or usable PEM private
// key, or a key that does not match the certificate.
base::Result<tevrpc::transport::TlsOptions, std::string> load_tls_identity(const std::string& cert_path,
                                                                const std::string& key_path);

}  // namespace kiv_server::router
