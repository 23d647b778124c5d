#pragma once
// Certificate signing requests and certificate checks for tests, made in
// memory with OpenSSL: a fresh key and a PEM CSR for a common name, the
// common name of a PEM certificate, and whether a certificate was signed by a
// PEM CA certificate. Header-only: the test binaries link OpenSSL already.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace support {

namespace test_csr_detail {

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

inline Owned<X509, X509_free> read_cert(const std::string& pem) {
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<X509, X509_free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace test_csr_detail

// A PEM CSR with subject CN=`common_name` for `key`, signed by it.
inline std::string make_csr(const std::string& common_name, EVP_PKEY* key) {
  using namespace test_csr_detail;
  Owned<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject");
  check(X509_REQ_set_pubkey(req.get(), key) == 1, "public key");
  check(X509_REQ_sign(req.get(), key, EVP_sha256()) > 0, "signature");
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509_REQ(bio.get(), req.get()) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A PEM CSR with subject CN=`common_name`, signed by a new EC P-256 key.
inline std::string make_csr(const std::string& common_name) {
  test_csr_detail::Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  test_csr_detail::check(key != nullptr, "key");
  return make_csr(common_name, key.get());
}

// The subject's common name of a PEM certificate; nothing when it is not one.
inline std::optional<std::string> certificate_common_name(const std::string& pem) {
  auto cert = test_csr_detail::read_cert(pem);
  if (!cert) return std::nullopt;
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// True when the PEM certificate `cert` carries a valid signature of the CA
// whose PEM certificate is `ca`.
inline bool signed_by(const std::string& cert, const std::string& ca) {
  auto c = test_csr_detail::read_cert(cert);
  auto issuer = test_csr_detail::read_cert(ca);
  if (!c || !issuer) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer.get());
  return key != nullptr && X509_verify(c.get(), key) == 1;
}

}  // namespace support
