#pragma once
// RSA keys for tests of the identity service's key set: a fresh key (or a
// given one) as the PEM SubjectPublicKeyInfo that OpenSSL writes and as the
// base64url modulus and exponent of a JSON Web Key. Header-only; made in memory.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace support {

inline std::string base64url(const std::string& bytes, bool pad = false) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char ch : bytes) {
    acc = (acc << 8) | ch;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

struct TestJwk {
  std::string pem;  // PEM SubjectPublicKeyInfo
  std::string n;    // base64url modulus, no padding
  std::string e;    // base64url exponent, no padding
  std::string n_bytes, e_bytes;

  // {"kty":"RSA","kid":kid,"n":n,"e":e} as JSON text (no "kid" when empty).
  std::string json(const std::string& kid = "") const {
    std::string out = R"({"kty":"RSA",)";
    if (!kid.empty()) out += R"("kid":")" + kid + R"(",)";
    return out + R"("n":")" + n + R"(","e":")" + e + R"("})";
  }
};

// The public half of `key` (an RSA key) as a JSON Web Key.
inline TestJwk jwk_of(EVP_PKEY* key) {
  auto bytes = [&](const char* param) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key, param, &b);
    std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(b);
    return out;
  };
  TestJwk t;
  t.n_bytes = bytes(OSSL_PKEY_PARAM_RSA_N);
  t.e_bytes = bytes(OSSL_PKEY_PARAM_RSA_E);
  t.n = base64url(t.n_bytes);
  t.e = base64url(t.e_bytes);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  t.pem.assign(data, static_cast<std::size_t>(len));
  return t;
}

inline TestJwk make_jwk() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("RSA key generation failed");
  return jwk_of(key.get());
}

}  // namespace support
