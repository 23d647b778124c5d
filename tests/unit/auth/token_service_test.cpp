/*
 * Checks how a TokenService obtains its RSA key pair and signs compact tokens with it. Keys come
 * from files or inline PEM text, the public one loaded before the private one, and then serve to
 * create proof and session tokens. The tests split those tokens, decode the segments and compare
 * them with exact JSON text, and verify_rs256 confirms the signature with the matching public key.
 * Failures are compared by kind, and in many places by their exact wording. Each test builds its
 * own service, so no loaded key passes from one test to the next.
 */
#include "auth/token_service.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "auth/jwt.hpp"
#include "base/base64url.hpp"
#include "support/test_keys.hpp"

namespace kiv_server::auth {
namespace {

using Kind = TokenServiceError::Kind;
using support::rsa_key;

// The three segments of a compact token.
struct Parts {
  std::string header, claims, signature;
};
// Cuts at the first two dots: in "h.c.s" they sit at 1 and 3, giving "h", "c" and "s". The token
// must contain both. With no dot at all, the npos arithmetic wraps around and each part comes back
// as the whole text.
Parts split(const std::string& token) {
  auto a = token.find('.');
  auto b = token.find('.', a + 1);
  return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}
// Uses EXPECT because ASSERT is only possible in functions returning void. On a failed decode the
// test is marked as failed and continues with an empty string.
std::string decoded(const std::string& segment) {
  auto r = base::base64url_decode(segment);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string();
}

// Fills both keys straight from PEM text without the load functions, so the signing tests do not
// depend on key settings. The results are dereferenced unchecked, which requires that the PEM text
// of the test keys parses.
TokenService loaded_service(int key = 0) {
  TokenService s;
  s.private_key = *parse_private_key_pem(rsa_key(key).pkcs8_pem);
  s.public_key = *parse_public_key_pem(rsa_key(key).public_pem);
  return s;
}

class KeyFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate directories,
    // so that one test's TearDown cannot delete another's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kiv-keys-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // Binary mode keeps line endings as given. The temporary stream is closed at the end of this
    // statement, so the content is written out before the caller gets the path.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

// A configured file decides alone: if it is missing, valid inline data beside it is not used. A
// path that does not exist counts as a missing key, whereas one that exists but cannot be read is
// an IoError.
TEST_F(KeyFiles, LoadsPublicThenPrivateKeyFromFileOverDataWithExactErrors) {
  const auto& k = rsa_key(0);
  const auto& other = rsa_key(1);
  const auto pub_file = write("pub.pem", k.public_pem);
  // PKCS #1 in the file and PKCS #8 in the inline rows, so that both forms of a private key are
  // loaded.
  const auto priv_file = write("priv.pem", k.pkcs1_pem);
  const auto garbage = write("garbage.pem", "not a key");
  const auto missing = dir_ / "missing.pem";
  const auto unreadable = dir_;  // a directory exists but cannot be read as a file

  struct Case {
    std::string_view name;
    // The rows fill this in the order private file, private data, public file, public data.
    config::KeysSetting keys;
    std::optional<Kind> public_error;   // none: loaded
    std::optional<Kind> private_error;  // none: loaded; only tried after the public key loaded
    std::optional<std::filesystem::path> named = std::nullopt;  // the path the error's text names
  };
  // Where public_error is set, the private column stays at nullopt, but that does not mean the
  // private key loads: the loop never gets that far.
  const Case kCases[] = {
      {"files", {priv_file, std::nullopt, pub_file, std::nullopt}, std::nullopt, std::nullopt},
      {"inline data", {std::nullopt, k.pkcs8_pem, std::nullopt, k.public_pem}, std::nullopt, std::nullopt},
      {"file wins over data", {priv_file, "junk", pub_file, "junk"}, std::nullopt, std::nullopt},
      {"missing file loads nothing, data unused",
       {std::nullopt, k.pkcs8_pem, missing, k.public_pem},
       Kind::PublicKeyIsMissing,
       std::nullopt,
       missing},
      {"nothing configured", {}, Kind::PublicKeyIsMissing, std::nullopt},
      {"no private key", {std::nullopt, std::nullopt, pub_file, std::nullopt}, std::nullopt, Kind::PrivateKeyIsMissing},
      {"private file missing",
       {missing, k.pkcs8_pem, pub_file, std::nullopt},
       std::nullopt,
       Kind::PrivateKeyIsMissing,
       missing},
      {"unreadable public file",
       {priv_file, std::nullopt, unreadable, std::nullopt},
       Kind::IoError,
       std::nullopt,
       unreadable},
      {"unreadable private file",
       {unreadable, std::nullopt, pub_file, std::nullopt},
       std::nullopt,
       Kind::IoError,
       unreadable},
      {"garbage public key", {priv_file, std::nullopt, garbage, std::nullopt}, Kind::InvalidPublicKey, std::nullopt},
      {"garbage private key", {garbage, std::nullopt, pub_file, std::nullopt}, std::nullopt, Kind::InvalidPrivateKey},
      {"private key given as public",
       {priv_file, std::nullopt, std::nullopt, k.pkcs8_pem},
       Kind::InvalidPublicKey,
       std::nullopt},
      {"public key given as private",
       {std::nullopt, k.public_pem, pub_file, std::nullopt},
       std::nullopt,
       Kind::InvalidPrivateKey},
      {"another key pair", {std::nullopt, other.pkcs8_pem, std::nullopt, other.public_pem}, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new service for each row is essential, since a key left over from an earlier row would
    // hide a missing one.
    TokenService s;
    auto pub = s.load_public_key(c.keys);
    if (c.public_error) {
      ASSERT_FALSE(pub);
      EXPECT_EQ(pub.error().kind(), *c.public_error) << pub.error().display();
      if (c.named) {
        // Requires the path in the message, so that whoever reads it can tell which configured
        // file was meant.
        EXPECT_NE(pub.error().display().find(c.named->string()), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(pub) << pub.error().display();
    EXPECT_TRUE(s.public_key);
    auto priv = s.load_private_key(c.keys);
    if (c.private_error) {
      ASSERT_FALSE(priv);
      EXPECT_EQ(priv.error().kind(), *c.private_error) << priv.error().display();
      if (c.named) {
        EXPECT_NE(priv.error().display().find(c.named->string()), std::string::npos);
      }
    } else {
      ASSERT_TRUE(priv) << priv.error().display();
      EXPECT_TRUE(s.private_key);
    }
  }
}

TEST(TokenKeys, OnlyUnencryptedRsaKeysInTheirPemBlocksAreAccepted) {
  // The shared key owns the EVP_PKEY and releases it through EVP_PKEY_free once the last copy is
  // gone.
  support::SharedKey ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // Runs a PEM writer against a memory BIO and returns the text. BIO_get_mem_data hands out a
  // pointer into the BIO's own buffer, so the string has to be copied before the BIO is freed at
  // the end of the lambda.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    write(bio.get());
    char* d = nullptr;
    long n = BIO_get_mem_data(bio.get(), &d);
    return std::string(d, static_cast<std::size_t>(n));
  };
  const std::string ec_public = pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, ec.get()); });
  // No cipher is given, so this key is unencrypted and its refusal can only come from its type.
  const std::string ec_private = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, ec.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  // With neither a passphrase buffer nor a callback, OpenSSL takes the last argument as a
  // null-terminated passphrase. That parameter is a void*, hence the const_cast on the literal.
  // The key inside is RSA, which leaves the encryption as the reason for refusal.
  const std::string encrypted = pem([&](BIO* b) {
    PEM_write_bio_PKCS8PrivateKey(b, rsa_key(0).key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("pw"));
  });
  // "RSA PUBLIC KEY" (PKCS #1): the type-specific form of an RSA public key.
  const std::string rsa_public_pkcs1 = pem([&](BIO* b) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(rsa_key(0).key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr),
        &OSSL_ENCODER_CTX_free);
    // ASSERT_TRUE works here because the lambda returns void. A failure leaves only this lambda,
    // not the test around it.
    ASSERT_TRUE(encoder && OSSL_ENCODER_to_bio(encoder.get(), b) == 1);
  });
  EXPECT_EQ(parse_public_key_pem(ec_public).error().kind(), Kind::InvalidPublicKey);
  EXPECT_EQ(parse_private_key_pem(ec_private).error().kind(), Kind::InvalidPrivateKey);
  EXPECT_EQ(parse_private_key_pem(encrypted).error().kind(), Kind::InvalidPrivateKey);
  EXPECT_EQ(parse_public_key_pem(rsa_public_pkcs1).error().kind(), Kind::InvalidPublicKey);
  // Text around the block, and blocks of another kind before it, are passed over.
  EXPECT_TRUE(parse_public_key_pem("comment\n" + ec_private + rsa_key(0).public_pem));
  EXPECT_TRUE(parse_private_key_pem(rsa_key(0).public_pem + rsa_key(0).pkcs1_pem));
}

// Loads from inline data first, then points the settings at a file that does not exist. The same
// settings on an empty service give PublicKeyIsMissing, so the outcome depends on whether the
// service holds a key after the attempt, not on whether this load found one.
TEST(TokenKeys, ALoadedKeyStaysWhenTheNextLoadFindsNoFile) {
  TokenService s;
  config::KeysSetting keys;
  keys.kiv_public_key_data = rsa_key(0).public_pem;
  ASSERT_TRUE(s.load_public_key(keys));
  auto held = s.public_key;
  keys.kiv_public_key_file = "/nonexistent/kiv/pub.pem";
  ASSERT_TRUE(s.load_public_key(keys));
  // Compares with the copy taken before the second load to show that the key was neither cleared
  // nor replaced.
  EXPECT_EQ(s.public_key, held);
}

// display gives a sentence for people, debug the name of the kind with any inner error nested in
// it. Both are compared to the letter, so a change of wording shows up here.
TEST(TokenServiceError, DisplayAndDebugForms) {
  EXPECT_EQ(TokenServiceError(Kind::InvalidToken).display(), "Invalid token");
  EXPECT_EQ(TokenServiceError(Kind::InvalidToken).debug(), "InvalidToken");
  EXPECT_EQ(TokenServiceError(Kind::PrivateKeyIsMissing).display(), "Private key is missing");
  EXPECT_EQ(TokenServiceError(Kind::PublicKeyIsMissing).display(), "Public key is missing");
  EXPECT_EQ(TokenServiceError(Kind::InvalidPrivateKey).display(), "Invalid private key");
  EXPECT_EQ(TokenServiceError(Kind::InvalidPublicKey).display(), "Invalid public key");
  auto io = TokenServiceError::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.display(), "Io error: Permission denied");
  // Carries the system's number and message for the error; 13 is the value of
  // errc::permission_denied on Linux.
  EXPECT_EQ(io.debug(), "IoError(Os { code: 13, message: \"Permission denied\" })");
  auto token = TokenServiceError::token(JwtError(JwtError::Kind::InvalidSignature, ""));
  EXPECT_EQ(token.display(), "Token error: invalid signature");
  EXPECT_EQ(token.debug(), "TokenError(InvalidSignature)");
}

// Claims are compared as text and not as parsed JSON, so member order, spacing and escaping are
// all part of what is fixed.
TEST(PopToken, GoldenHeaderAndClaims) {
  auto service = loaded_service();
  struct Case {
    std::string_view name;
    std::string sub;
    std::optional<std::string> user;
    std::string_view claims;
  };
  // cnf is a string that itself contains JSON, so it is escaped twice. For the user a"b, the inner
  // text is {"user":"a\"b"}; placing it in the outer string escapes its quotes and its backslash
  // again, which gives a\\\"b. Without a user the inner object is empty, but cnf is still present.
  const Case kCases[] = {
      {"without user", "client-7", std::nullopt, R"({"iss":"rudurar","sub":"client-7","cnf":"{}"})"},
      {"with user", "123456", "5f1e0c9a2b3c4d5e6f708192",
       R"({"iss":"rudurar","sub":"123456","cnf":"{\"user\":\"5f1e0c9a2b3c4d5e6f708192\"}"})"},
      {"quote in user escaped twice", "s", "a\"b", R"({"iss":"rudurar","sub":"s","cnf":"{\"user\":\"a\\\"b\"}"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto token = create_pop_token(service, c.sub, c.user);
    ASSERT_TRUE(token) << token.error().display();
    auto parts = split(*token);
    EXPECT_EQ(parts.header, "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
    EXPECT_EQ(decoded(parts.header), R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(decoded(parts.claims), c.claims);
    EXPECT_EQ(parts.claims, base::base64url_encode(c.claims));
    // None of the three segments may contain padding or the two symbols that the base64url
    // alphabet replaces.
    for (const auto& p : {parts.header, parts.claims, parts.signature}) {
      EXPECT_EQ(p.find_first_of("=+/"), std::string::npos) << p;
    }
    // The signature verifies with the matching public key.
    auto verified = verify_rs256(*token, service.public_key.get());
    ASSERT_TRUE(verified) << verified.error().display();
    EXPECT_EQ(verified->claims, c.claims);
  }
}

TEST(SessionToken, GoldenClaimsExpireAfter120Seconds) {
  auto service = loaded_service();
  // Given in upper case on purpose: the claim below must show the id in lower case.
  auto id = *model::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  // The 999 ms must be dropped and not rounded up, so iat is 1700000000 and exp is 1700000000 +
  // 120 = 1700000120.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(999));
  auto token = create_session_token(service, id, "src-1", "tgt-2", now);
  ASSERT_TRUE(token) << token.error().display();
  auto parts = split(*token);
  EXPECT_EQ(decoded(parts.header), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(decoded(parts.claims),
            R"({"kiv_session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","kiv_source_id":"src-1",)"
            R"("kiv_target_id":"tgt-2","iat":1700000000,"exp":1700000120})");
  EXPECT_TRUE(verify_rs256(*token, service.public_key.get()));

  // With the real clock: exp - iat is 120 and iat is now.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  auto live = create_session_token(service, id, "a", "b");
  ASSERT_TRUE(live);
  auto claims = nlohmann::ordered_json::parse(decoded(split(*live).claims));
  EXPECT_EQ(claims["exp"].get<std::uint64_t>() - claims["iat"].get<std::uint64_t>(), 120u);
  EXPECT_GE(claims["iat"].get<std::int64_t>(), before);
  // Five seconds of slack allow for a slow run between the two readings of the clock.
  EXPECT_LE(claims["iat"].get<std::int64_t>(), before + 5);
}

TEST(TokenSigning, FailsWithoutPrivateKeyOrWithTextThatIsNotUtf8) {
  // A default-constructed service holds no key, so both kinds of token must fail before anything
  // is signed.
  TokenService empty;
  auto pop = create_pop_token(empty, "s", std::nullopt);
  ASSERT_FALSE(pop);
  EXPECT_EQ(pop.error().display(), "Private key is missing");
  auto session = create_session_token(empty, model::Uuid{}, "a", "b");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), Kind::PrivateKeyIsMissing);

  auto service = loaded_service();
  // The byte 0xff never occurs in UTF-8, and 0xc3 below is a lead byte without its continuation.
  // The second goes in through the user, so the JSON nested in cnf has to report the failure as
  // well.
  auto bad = create_pop_token(service, "s\xff", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::JsonError);
  auto bad_user = create_pop_token(service, "s", std::string("\xc3"));
  ASSERT_FALSE(bad_user);
  EXPECT_EQ(bad_user.error().kind(), Kind::JsonError);

  // Five seconds before the epoch would make iat negative. The call must fail instead of wrapping
  // it into a huge unsigned number.
  auto before_epoch = create_session_token(service, model::Uuid{}, "a", "b",
                                           std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(before_epoch.error().display(), "Token error: UNIX EPOCH should be in the past");
}

}  // namespace
}  // namespace kiv_server::auth
