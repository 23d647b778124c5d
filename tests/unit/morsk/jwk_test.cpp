/*
 * Checks the way from a published RSA key to its PEM text, base64url decoding included, and how a
 * JSON member is turned into text. Input that cannot be used gives an empty optional.
 */
#include "morsk/jwk.hpp"

#include <gtest/gtest.h>

#include "support/test_jwk.hpp"

namespace kiv_server::morsk {
namespace {

// For "-_8" the characters stand for 62, 63 and 60: 18 bits, of which the first 16 make fb ff. A
// single character carries 6 bits and cannot fill a byte. Empty text is valid and decodes to an
// empty string.
TEST(Base64Url, DecodesWithOrWithoutPaddingAndRefusesOtherAlphabets) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The explicit lengths matter: the first value contains a zero byte, at which a plain C string
  // would end.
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
  using support::base64url;
  auto key = support::make_jwk();
  EXPECT_EQ(rsa_public_key_pem(key.n, key.e), key.pem);
  EXPECT_EQ(rsa_public_key_pem(base64url(key.n_bytes, true), base64url(key.e_bytes, true)), key.pem);
}

// One bad part is enough to give no key. Replacing the first character of the modulus keeps its
// length, so only the alphabet is wrong.
TEST(RsaPublicKeyPem, UnusableMaterialGivesNoKey) {
  auto n = support::make_jwk().n;
  EXPECT_FALSE(rsa_public_key_pem(n, "AQ*B"));
  EXPECT_FALSE(rsa_public_key_pem("+" + n.substr(1), "AQAB"));
  EXPECT_FALSE(rsa_public_key_pem("", "AQAB"));
  EXPECT_FALSE(rsa_public_key_pem(n, "AA"));  // a zero exponent
}

// Quotes are trimmed from both ends of the serialised value, not just one pair: the text "\"a\""
// loses its last two and ends in a backslash. A missing member, or a document that is no object,
// gives the text null, while member_string accepts strings only.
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
