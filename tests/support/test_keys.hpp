#pragma once
// RSA keys and X.509 certificates made by the tests at run time (nothing is
// committed): key pairs in the PEM forms the server reads, self-signed
// certificates with a chosen validity period, and RS256/SHA-256 signatures.
// Header-only: the test binaries that use it link OpenSSL already.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace support {

using SharedKey = std::shared_ptr<EVP_PKEY>;

struct RsaKeyPair {
  SharedKey key;
  std::string pkcs8_pem;   // "PRIVATE KEY"
  std::string pkcs1_pem;   // "RSA PRIVATE KEY"
  std::string public_pem;  // "PUBLIC KEY"
};

namespace test_keys_detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test keys: ") + what);
}

template <class Write>
std::string pem_of(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace test_keys_detail

inline RsaKeyPair make_rsa_key(unsigned bits = 2048) {
  using namespace test_keys_detail;
  RsaKeyPair pair;
  pair.key = SharedKey(EVP_RSA_gen(bits), EVP_PKEY_free);
  check(pair.key != nullptr, "EVP_RSA_gen");
  EVP_PKEY* k = pair.key.get();
  pair.pkcs8_pem = pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  pair.pkcs1_pem = pem_of([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  pair.public_pem = pem_of([&](BIO* b) { return PEM_write_bio_PUBKEY(b, k); });
  return pair;
}

// Key pairs made once per test binary (2048-bit generation is slow): index 0,
// 1, 2 are three different keys.
inline const RsaKeyPair& rsa_key(int index) {
  static const RsaKeyPair keys[3] = {make_rsa_key(), make_rsa_key(), make_rsa_key()};
  return keys[index];
}

// A self-signed certificate of `key`, valid from now + not_before to now +
// not_after (negative offsets lie in the past), as PEM.
inline std::string make_certificate_pem(EVP_PKEY* key, std::chrono::seconds not_before, std::chrono::seconds not_after,
                                        const char* cn = "machine-1") {
  using namespace test_keys_detail;
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");
  return pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

// The raw SHA-256 signature of `data` with `key` (PKCS#1 v1.5 for RSA).
inline std::string sign_sha256(EVP_PKEY* key, std::string_view data) {
  using namespace test_keys_detail;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t n = 0;
  check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1, "DigestSignInit");
  check(EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
        "DigestSign");
  std::string sig(n, '\0');
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
        "DigestSign");
  sig.resize(n);
  return sig;
}

}  // namespace support
