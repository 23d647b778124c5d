/*
 * Turns members of JSON Web Keys into text the key discovery can use. Modulus and exponent pass
 * from base64url to raw bytes, to OpenSSL big numbers, to a key object and last to PEM; a step
 * that fails ends the path with nothing. No state is kept between calls, and the OpenSSL objects
 * sit in owning pointers so that early returns free them.
 */
#include "morsk/jwk.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace kiv_server::morsk {
namespace jwk_detail {

int sextet(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '-') return 62;
  if (ch == '_') return 63;
  return -1;
}

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Reads the bytes as big-endian. An empty string gives the number zero, which the caller rejects.
std::unique_ptr<BIGNUM, BnFree> big_number(const std::string& bytes) {
  return std::unique_ptr<BIGNUM, BnFree>(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace jwk_detail

std::optional<std::string> base64url_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // A character holds 6 bits, so a single one left over cannot fill a byte: 5 characters are 30
  // bits, 3 bytes and 6 stray bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = jwk_detail::sextet(ch);
    if (v < 0) return std::nullopt;
    // "AQAB" gives the values 0, 16, 0, 1. After "Q" there are 12 bits: 8 go out as 0x01 and 4
    // stay; the next two characters complete 0x00 and 0x01. Bits already written move up and are
    // masked off.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> rsa_public_key_pem(std::string_view n_text, std::string_view e_text) {
  using namespace jwk_detail;
  auto n_bytes = base64url_decode(n_text);
  auto e_bytes = base64url_decode(e_text);
  if (!n_bytes || !e_bytes) return std::nullopt;
  auto n = big_number(*n_bytes);
  auto e = big_number(*e_bytes);
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return std::nullopt;

  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return std::nullopt;
  }
  // The builder only refers to the two numbers until this call copies them, so both must still be
  // alive here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return std::nullopt;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return std::nullopt;
  std::unique_ptr<EVP_PKEY, KeyFree> key(raw);

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return std::nullopt;
  char* data = nullptr;
  // `data` points into the memory of `bio`, so the text is copied before that is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string member_text_form(const nlohmann::ordered_json& value, std::string_view name) {
  std::string text = "null";
  if (value.is_object()) {
    auto it = value.find(std::string(name));
    if (it != value.end()) text = it->dump();
  }
  // A text of quotes alone, as an empty JSON string gives, ends as an empty string.
  auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

std::optional<std::string> member_string(const nlohmann::ordered_json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(name));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kiv_server::morsk
