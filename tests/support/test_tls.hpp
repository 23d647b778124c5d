#pragma once
// A throw-away PKI for TLS tests, made in memory with OpenSSL: a CA and a
// server certificate for "localhost" and 127.0.0.1 (or other names) signed by
// it, packed as a password-protected PKCS#12 archive and also given as PEM.
// Nothing touches the disk.
// Header-only: the test binaries that use it link OpenSSL already.

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace support {

struct TestPki {
  std::string ca_pem;          // trust this to accept the server
  std::string server_p12;      // server certificate, key and CA, as PKCS#12
  std::string p12_password;
  std::string server_cert_pem;  // the server certificate alone
  std::string server_key_pem;   // its private key, unencrypted PKCS#8

  // A fresh CA and server identity (EC P-256, valid for one day) for the
  // subject alternative names `server_names`. Throws std::runtime_error when
  // OpenSSL fails.
  static TestPki make(const char* server_names = "DNS:localhost,IP:127.0.0.1");
};

}  // namespace support

namespace support {

namespace test_tls_detail {

template <class T, void (*Free)(T*)>
using TlsPtr = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;
using TestKey = TlsPtr<EVP_PKEY, EVP_PKEY_free>;
using TestCert = TlsPtr<X509, X509_free>;

inline void tls_check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

inline TestKey tls_new_key() {
  TestKey key(EVP_EC_gen("P-256"));
  tls_check(key != nullptr, "EVP_EC_gen");
  return key;
}

inline void tls_add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  tls_check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline TestCert tls_new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
                             const char* names = nullptr) {
  TestCert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    tls_add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    tls_add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    tls_add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    tls_add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    tls_add_ext(cert.get(), signer, NID_subject_alt_name, names);
  }
  tls_check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

inline std::string tls_bio_string(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace test_tls_detail

inline TestPki TestPki::make(const char* server_names) {
  using namespace test_tls_detail;
  TestPki pki;
  pki.p12_password = "test-password";
  auto ca_key = tls_new_key();
  auto ca = tls_new_cert(ca_key.get(), "kiv test CA", nullptr, ca_key.get(), 1, true);
  auto key = tls_new_key();
  auto cert = tls_new_cert(key.get(), "localhost", ca.get(), ca_key.get(), 2, false, server_names);

  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
  tls_check(PEM_write_bio_X509(pem.get(), ca.get()) == 1, "PEM_write_bio_X509");
  pki.ca_pem = tls_bio_string(pem.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_pem(BIO_new(BIO_s_mem()), &BIO_free);
  tls_check(PEM_write_bio_X509(cert_pem.get(), cert.get()) == 1, "PEM_write_bio_X509");
  pki.server_cert_pem = tls_bio_string(cert_pem.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> key_pem(BIO_new(BIO_s_mem()), &BIO_free);
  tls_check(PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "PEM_write_bio_PrivateKey");
  pki.server_key_pem = tls_bio_string(key_pem.get());

  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, ca.get());
  PKCS12* p12 = PKCS12_create(pki.p12_password.c_str(), "server", key.get(), cert.get(), chain, 0, 0, 0, 0, 0);
  sk_X509_free(chain);
  tls_check(p12 != nullptr, "PKCS12_create");
  std::unique_ptr<BIO, decltype(&BIO_free)> der(BIO_new(BIO_s_mem()), &BIO_free);
  bool ok = i2d_PKCS12_bio(der.get(), p12) == 1;
  PKCS12_free(p12);
  tls_check(ok, "i2d_PKCS12_bio");
  pki.server_p12 = tls_bio_string(der.get());
  return pki;
}

}  // namespace support
