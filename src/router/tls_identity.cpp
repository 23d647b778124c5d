/*
 * Turns two PEM files into TLS options in three stages: read both texts, parse and match them with
 * OpenSSL, then build the options from the same texts. The parsed objects serve only the checks
 * and are freed on return. Each stage returns at its first failure, so a later message implies
 * that the earlier checks passed.
 */
#include "router/tls_identity.hpp"

#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "auth/openssl.hpp"
#include "auth/token_service.hpp"
#include "base/quoted.hpp"

namespace kiv_server::router {
namespace {

// The whole file, or none when it cannot be read or is too large for a key or
// a certificate.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // The last, short read fails but still delivers bytes, hence the gcount() test: 5000 bytes come
  // as 4096, then 904, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked per chunk, so an endless or huge file is dropped at most one buffer past the limit.
    if (text.size() > auth::kMaxKeyFileSize) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

base::Result<tevrpc::transport::TlsOptions, std::string> load_tls_identity(const std::string& cert_path,
                                                                const std::string& key_path) {
  auto cert = read_small_file(cert_path);
  if (!cert) return base::Unexpected("cannot read the certificate file " + base::quoted(cert_path));
  auto key = read_small_file(key_path);
  if (!key) return base::Unexpected("cannot read the key file " + base::quoted(key_path));
  auto cert_bio = auth::memory_bio(*cert);
  auto key_bio = auth::memory_bio(*key);
  if (!cert_bio || !key_bio) return base::Unexpected(auth::take_openssl_error());
  // Reads the first certificate in the file, so the one belonging to the key must come before any
  // intermediates.
  auth::X509Ptr x509(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!x509) return base::Unexpected("the certificate file holds no PEM certificate: " + auth::take_openssl_error());
  // The callback gives an empty passphrase; without it OpenSSL would prompt on the terminal for an
  // encrypted key and hold up the start.
  auth::PkeyPtr pkey(PEM_read_bio_PrivateKey(
      key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!pkey) return base::Unexpected("the key file holds no usable PEM private key: " + auth::take_openssl_error());
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    (void)auth::take_openssl_error();
    return base::Unexpected(std::string("the key does not match the certificate"));
  }
  auto built = tevrpc::transport::TlsOptions::new_().set_pem_identity(std::move(*cert), std::move(*key)).build();
  if (!built) return base::Unexpected(built.error().display());
  return std::move(built).value();
}

}  // namespace kiv_server::router
