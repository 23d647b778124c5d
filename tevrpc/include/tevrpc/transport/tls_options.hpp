#pragma once
// TlsOptions: the TLS settings of a listener, a PKCS#12 identity (server
// certificate, private key, optional chain) and the password that opens it.
//
//   auto opts = TlsOptions::new_().set_identity(p12_bytes, password).build();
//
// Or, in place of the archive, the certificate (with any chain after it) and
// its private key as PEM texts, handed to OpenSSL as they are:
//
//   auto opts = TlsOptions::new_().set_pem_identity(cert_pem, key_pem).build();
//
// The password and the key are held only in memory and never shown (debug forms omit it).
// Values: movable and copyable, safe to move between threads.

#include <string>
#include <utility>
#include <vector>
#include <optional>

#include "tevrpc/error.hpp"

namespace tevrpc::transport {

enum class TlsOptionsKind { Connector = 0, Acceptor = 1 };

struct TlsIdentity {
  std::string pkcs12;    // archive bytes
  std::string password;  // never logged
};

struct TlsPemIdentity {
  std::string certificate_chain;  // the certificate, then any chain certificates
  std::string private_key;        // never logged
};

class TlsOptions {
 public:
  // No identity, no extra certificates, kind Connector.
  static TlsOptions new_() { return TlsOptions(); }
  // Copies the archive and the password; replaces an identity set before.
  TlsOptions set_identity(std::string pkcs12, std::string password) && {
    identity_ = TlsIdentity{std::move(pkcs12), std::move(password)};
    pem_identity_.reset();
    return std::move(*this);
  }
  // Copies the PEM texts; replaces an identity set before.
  TlsOptions set_pem_identity(std::string certificate_chain, std::string private_key) && {
    pem_identity_ = TlsPemIdentity{std::move(certificate_chain), std::move(private_key)};
    identity_.reset();
    return std::move(*this);
  }
  // Without an identity: Internal "Missing tls identity, you need to set a
  // certificate". Otherwise the same options with kind Acceptor. The archive is
  // opened only when a listener is built.
  TevRpcResult<TlsOptions> build() &&;

  const std::optional<TlsIdentity>& identity() const { return identity_; }
  const std::optional<TlsPemIdentity>& pem_identity() const { return pem_identity_; }
  const std::vector<std::string>& extra_certificates() const { return extra_certificates_; }
  TlsOptionsKind kind() const { return kind_; }

 private:
  TlsOptions() = default;

  std::optional<TlsIdentity> identity_;
  std::optional<TlsPemIdentity> pem_identity_;
  std::vector<std::string> extra_certificates_;
  TlsOptionsKind kind_ = TlsOptionsKind::Connector;
};

}  // namespace tevrpc::transport
