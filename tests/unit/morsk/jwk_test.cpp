#include "morsk/jwk.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kiv_server::morsk {
namespace {

std::string base64url(const std::string& bytes, bool pad) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    auto v = std::uint8_t(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (bytes.size() - i == 2) {
    auto v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

struct TestKey {
  std::string n, e, pem;
};

// A fresh RSA key: its modulus and exponent as big-endian bytes and its PEM.
TestKey make_key() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  auto bytes = [](BIGNUM* b) {
    std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(b);
    return out;
  };
  TestKey t{bytes(n), bytes(e), {}};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  t.pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return t;
}

TEST(Base64Url, DecodesWithOrWithoutPaddingAndRefusesOtherAlphabets) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"AQAB", std::string("\x01\x00\x01", 3)},
      {"-_8", std::string("\xfb\xff", 2)},
      {"-_8=", std::string("\xfb\xff", 2)},
      {"YQ", std::string("a")},
      {"YQ==", std::string("a")},
      {"", std::string()},
      {"+/8=", std::nullopt},  // the standard alphabet
      {"YQ*", std::nullopt},
      {"Y", std::nullopt},  // no encoding has one character left over
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_decode(c.text), c.want);
  }
}

TEST(RsaPublicKeyPem, RebuildsTheKeyFromItsModulusAndExponent) {
  auto key = make_key();
  EXPECT_EQ(rsa_public_key_pem(base64url(key.n, false), base64url(key.e, false)), key.pem);
  EXPECT_EQ(rsa_public_key_pem(base64url(key.n, true), base64url(key.e, true)), key.pem);
}

TEST(RsaPublicKeyPem, UnusableMaterialGivesNoKey) {
  auto key = make_key();
  auto n = base64url(key.n, false);
  EXPECT_FALSE(rsa_public_key_pem(n, "AQ*B"));
  EXPECT_FALSE(rsa_public_key_pem("+" + n.substr(1), "AQAB"));
  EXPECT_FALSE(rsa_public_key_pem("", "AQAB"));
  EXPECT_FALSE(rsa_public_key_pem(n, "AA"));  // a zero exponent
}

TEST(MemberTextForm, WritesTheValueWithoutSurroundingQuotes) {
  auto doc = nlohmann::ordered_json::parse(R"({"s":"https://h/x","n":42,"q":"\"a\"","o":{"k":1}})");
  EXPECT_EQ(member_text_form(doc, "s"), "https://h/x");
  EXPECT_EQ(member_text_form(doc, "n"), "42");
  EXPECT_EQ(member_text_form(doc, "q"), R"(\"a\)");
  EXPECT_EQ(member_text_form(doc, "o"), R"({"k":1})");
  EXPECT_EQ(member_text_form(doc, "missing"), "null");
  EXPECT_EQ(member_text_form(nlohmann::ordered_json::array(), "s"), "null");
  EXPECT_EQ(member_string(doc, "s"), "https://h/x");
  EXPECT_FALSE(member_string(doc, "n"));
}

}  // namespace
}  // namespace kiv_server::morsk
