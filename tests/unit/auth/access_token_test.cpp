/*
 * Tests how access tokens are read and judged: the claims reader on bare JSON, full validation of
 * signed tokens, and the lookup of the key id in a token's header. Validation tests build claims
 * text, sign it with a numbered test key and pass it on with a public key and a fixed time, so no
 * result depends on the real clock. Error kinds tell the stages apart: TokenError for a bad
 * signature, key or token form, JsonError for claims of the wrong shape, InvalidToken for times
 * that do not fit. Most tests are tables whose case name is traced on failure.
 */
#include "auth/access_token.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "auth/jwt.hpp"
#include "base/base64url.hpp"
#include "support/test_keys.hpp"

namespace kiv_server::auth {
namespace {

using Kind = TokenServiceError::Kind;
using support::rsa_key;

// One instant in two forms: the number goes into claims, the time point into the validator.
// Keeping them equal is what makes the one-second boundary cases exact.
constexpr std::uint64_t kNow = 1700000000;
const auto kNowTime = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

// The text ends with the object's closing brace and has no nbf member; the not-before test relies
// on both when it inserts one. The iat lies 10000 s before kNow.
std::string claims_with_exp(std::uint64_t exp) {
  return R"({"iss":"https://morsk","sub":"5f1e0c9a2b3c4d5e6f708192","iat":1699990000,"exp":)" + std::to_string(exp) +
         R"(,"aud":"kiv web","scope":"openid profile","usr":"alice"})";
}

// Header and claims are signed as given, even when they are not valid JSON, so a case can put
// malformed text under a genuine signature.
std::string rs256(std::string_view header, std::string_view claims, int key = 0) {
  auto t = sign_rs256(header, claims, rsa_key(key).key.get());
  EXPECT_TRUE(t);
  return *t;
}

constexpr std::string_view kHeader = R"({"alg":"RS256","typ":"JWT"})";

// The defaults fit a token signed by key 0 and judged at kNow, so a test names only what it
// varies. An empty optional as the key means that no key is available.
base::Result<AccessTokenClaims, TokenServiceError> validate(const std::string& token,
                                                             std::optional<std::string> key = rsa_key(0).public_pem,
                                                             std::chrono::system_clock::time_point now = kNowTime) {
  return validate_access_token(TokenService{}, token, key, now);
}

TEST(AccessTokenClaims, ReaderTable) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string_view error;  // empty: readable
    // Runs only after a successful read; without it the case just asks that the text is readable.
    std::function<void(const AccessTokenClaims&)> check = nullptr;
  };
  // The seven required members without braces, so that a case can add members before or after
  // them. Its exp of 2 is long past, which does not matter here because the reader does not look
  // at the clock.
  const std::string base = R"("iss":"i","sub":"s","iat":1,"exp":2,"aud":"a","scope":"s","usr":"u")";
  const Case kCases[] = {
      {"all members", R"({"iss":"i","sub":"s","obj":"o","iat":1,"exp":18446744073709551615,"aud":"a b","scope":"x",)"
                      R"("usr":"u","roles":["admin",7,{"k":[1]}]})",
       "",
       [](const AccessTokenClaims& c) {
         EXPECT_EQ(c.obj, "o");
         // The largest 64-bit value, 2^64 - 1. Reading it through a double would round it, so it
         // has to be parsed as an integer.
         EXPECT_EQ(c.exp, 18446744073709551615u);
         EXPECT_EQ(c.aud, (std::vector<std::string>{"a", "b"}));
         ASSERT_TRUE(c.roles);
         // Entries of roles are kept whatever their JSON type: a string, a number and an object
         // all survive in order.
         ASSERT_EQ(c.roles->size(), 3u);
         EXPECT_EQ((*c.roles)[0], "admin");
         EXPECT_EQ((*c.roles)[1], 7);
         EXPECT_EQ((*c.roles)[2].dump(), R"({"k":[1]})");
       }},
      {"obj and roles absent", "{" + base + "}", "",
       [](const AccessTokenClaims& c) {
         // The two optional members differ when absent: obj becomes an empty string, while roles
         // stays without a value, as it also does for null.
         EXPECT_EQ(c.obj, "");
         EXPECT_FALSE(c.roles);
       }},
      {"roles null", "{" + base + R"(,"roles":null})", "", [](const AccessTokenClaims& c) { EXPECT_FALSE(c.roles); }},
      {"unknown members ignored", R"({"x":{"deep":[1,2]},)" + base + R"(,"y":-1.5})", ""},
      {"empty aud is one empty entry", R"({"iss":"i","sub":"s","iat":1,"exp":2,"aud":"","scope":"a  b","usr":"u"})", "",
       [](const AccessTokenClaims& c) {
         // The text is split at each single space and empty pieces are kept. An empty text
         // therefore gives one empty entry, and the two spaces in "a  b" give an empty entry
         // between a and b.
         EXPECT_EQ(c.aud, (std::vector<std::string>{""}));
         EXPECT_EQ(c.scope, (std::vector<std::string>{"a", "", "b"}));
       }},
      {"leading and trailing space", R"({"iss":"i","sub":"s","iat":1,"exp":2,"aud":" a ","scope":"x","usr":"u"})", "",
       [](const AccessTokenClaims& c) { EXPECT_EQ(c.aud, (std::vector<std::string>{"", "a", ""})); }},
      {"array of nine", R"(["i","s","o",1,2,"a","s","u",null])", "",
       [](const AccessTokenClaims& c) {
         // Claims may also come as an array, read by position: iss, sub, obj, iat, exp, aud,
         // scope, usr, roles. Index 1 gives "s", index 2 gives "o", and the null at index 8 leaves
         // roles without a value. All nine places are needed, so the next case fails with eight
         // although roles is optional in an object.
         EXPECT_EQ(c.sub, "s");
         EXPECT_EQ(c.obj, "o");
         EXPECT_FALSE(c.roles);
       }},
      {"array of eight", R"(["i","s","o",1,2,"a","s","u"])", "invalid length 8"},
      {"array of ten", R"(["i","s","o",1,2,"a","s","u",null,1])", "trailing characters"},
      {"string", R"("claims")", "invalid type"},
      {"number", "5", "invalid type"},
      {"null", "null", "invalid type"},
      {"sub twice", R"({"sub":"x",)" + base + "}", "duplicate field `sub`"},
      {"sub missing", R"({"iss":"i","iat":1,"exp":2,"aud":"a","scope":"s","usr":"u"})", "missing field `sub`"},
      {"usr missing", R"({"iss":"i","sub":"s","iat":1,"exp":2,"aud":"a","scope":"s"})", "missing field `usr`"},
      {"iat with fraction", R"({"iss":"i","sub":"s","iat":1.5,"exp":2,"aud":"a","scope":"s","usr":"u"})",
       "invalid type"},
      {"iat with exponent", R"({"iss":"i","sub":"s","iat":1e3,"exp":2,"aud":"a","scope":"s","usr":"u"})",
       "invalid type"},
      {"negative iat", R"({"iss":"i","sub":"s","iat":-1,"exp":2,"aud":"a","scope":"s","usr":"u"})", "invalid"},
      {"exp beyond u64", R"({"iss":"i","sub":"s","iat":1,"exp":18446744073709551616,"aud":"a","scope":"s","usr":"u"})",
       "invalid"},
      {"exp as string", R"({"iss":"i","sub":"s","iat":1,"exp":"2","aud":"a","scope":"s","usr":"u"})", "invalid type"},
      {"aud as array", R"({"iss":"i","sub":"s","iat":1,"exp":2,"aud":["a"],"scope":"s","usr":"u"})", "invalid type"},
      {"sub as number", R"({"iss":"i","sub":5,"iat":1,"exp":2,"aud":"a","scope":"s","usr":"u"})", "invalid type"},
      {"roles as object", "{" + base + R"(,"roles":{}})", "invalid type"},
      {"names are case-sensitive", R"({"ISS":"i","sub":"s","iat":1,"exp":2,"aud":"a","scope":"s","usr":"u"})",
       "missing field `iss`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = read_access_token_claims(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r);
      // Looks for a part of the message, so the reader may add details such as a position without
      // breaking the table.
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
}

TEST(AccessToken, ExpiryIsCheckedAgainstTheClock) {
  struct Case {
    std::string_view name;
    std::uint64_t exp;
    bool valid;
  };
  // A token is valid only while exp is greater than now: 1700000001 passes at 1700000000, while
  // 1700000000 itself is already expired. The upper end is bounded too: an exp above kMaxExpiry is
  // refused although it lies in the future, so a huge value cannot serve as "no expiry".
  const Case kCases[] = {{"exp is the next second", kNow + 1, true},
                         {"exp is now", kNow, false},
                         {"expired", kNow - 1, false},
                         {"last representable second", kMaxExpiry, true},
                         {"beyond representable dates", kMaxExpiry + 1, false},
                         {"largest u64", 18446744073709551615u, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = validate(rs256(kHeader, claims_with_exp(c.exp)));
    if (c.valid) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->sub, "5f1e0c9a2b3c4d5e6f708192");
      // The scope text "openid profile" arrives as two entries, so validation returns the parsed
      // claims and not just a verdict.
      EXPECT_EQ(r->scope, (std::vector<std::string>{"openid", "profile"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::InvalidToken);
      EXPECT_EQ(r.error().display(), "Invalid token");
    }
  }
  // iat in the future is not judged.
  auto future_iat = rs256(kHeader, R"({"iss":"i","sub":"s","iat":99999999999,"exp":)" + std::to_string(kNow + 60) +
                                       R"(,"aud":"a","scope":"s","usr":"u"})");
  // The iat here is far beyond kNow and only exp, 60 s ahead, decides.
  EXPECT_TRUE(validate(future_iat));
}

TEST(AccessToken, NotBeforeIsCheckedAgainstTheClock) {
  struct Case {
    std::string_view name;
    std::string nbf;           // the member's JSON value; empty: no nbf member
    std::optional<Kind> want;  // none: accepted
  };
  // The boundary is the opposite of exp's: nbf equal to now is accepted and only a later one is
  // refused. A malformed nbf is an error of the claims' shape, so it gives JsonError and is not
  // treated as absent.
  const Case kCases[] = {{"no nbf", "", std::nullopt},
                         {"nbf is now", std::to_string(kNow), std::nullopt},
                         {"nbf in the past", std::to_string(kNow - 3600), std::nullopt},
                         {"nbf is the next second", std::to_string(kNow + 1), Kind::InvalidToken},
                         {"nbf an hour ahead", std::to_string(kNow + 3600), Kind::InvalidToken},
                         {"nbf as a string", "\"1\"", Kind::JsonError},
                         {"negative nbf", "-1", Kind::JsonError}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Expires two hours ahead, later than the largest nbf in the table, so a refusal can only come
    // from nbf.
    std::string claims = claims_with_exp(kNow + 7200);
    // Inserts before the closing brace, turning ..."usr":"alice"} into
    // ..."usr":"alice","nbf":1700000001} for the next-second case.
    if (!c.nbf.empty()) claims.insert(claims.size() - 1, R"(,"nbf":)" + c.nbf);
    auto r = validate(rs256(kHeader, claims));
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.want) << r.error().debug();
    }
  }
}

// Makes a token whose HS256 code is correct when the public key's PEM text is taken as the shared
// secret. A validator that let the header choose the algorithm would accept it with the very key
// it was given, so this must fail for its algorithm and not for a wrong code.
std::string hs256_with_public_pem(std::string_view claims) {
  const std::string& secret = rsa_key(0).public_pem;
  std::string input = base::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base::base64url_encode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The code covers both encoded segments and the dot between them, as for any compact JWT.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &n);
  // Only the n bytes written are encoded (32 for SHA-256); the buffer has room for the largest
  // digest.
  return input + "." + base::base64url_encode(std::string(reinterpret_cast<char*>(mac), n));
}

TEST(AccessToken, OnlyAnRs256SignatureByTheGivenKeyIsAccepted) {
  const std::string claims = claims_with_exp(kNow + 60);
  // The accepted token from which several cases below are derived by a single change, such as a
  // cut segment, added padding or swapped claims.
  const std::string good = rs256(kHeader, claims);
  struct Case {
    std::string_view name;
    std::string token;
    std::optional<std::string> key;
    Kind want;
  };
  // All but the last case give TokenError, including correctly signed claims that are not JSON.
  // The last has a good signature over valid JSON that lacks required members, and so gets as far
  // as JsonError.
  const Case kCases[] = {
      {"alg none, no signature",
       base::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base::base64url_encode(claims) + ".", rsa_key(0).public_pem,
       Kind::TokenError},
      {"HS256 keyed with the public key's PEM", hs256_with_public_pem(claims), rsa_key(0).public_pem, Kind::TokenError},
      {"signed by another key", rs256(kHeader, claims, 1), rsa_key(0).public_pem, Kind::TokenError},
      {"no key", good, std::nullopt, Kind::TokenError},
      {"key that is not PEM", good, "not a key", Kind::TokenError},
      {"claims changed after signing",
       good.substr(0, good.find('.') + 1) + base::base64url_encode(claims_with_exp(kNow + 9999)) +
           good.substr(good.rfind('.')),
       rsa_key(0).public_pem, Kind::TokenError},
      {"two segments", good.substr(0, good.rfind('.')), rsa_key(0).public_pem, Kind::TokenError},
      {"four segments", good + ".x", rsa_key(0).public_pem, Kind::TokenError},
      {"padded signature", good + "==", rsa_key(0).public_pem, Kind::TokenError},
      {"claims not JSON", rs256(kHeader, "{"), rsa_key(0).public_pem, Kind::TokenError},
      {"header not an object", rs256(R"(["RS256"])", claims), rsa_key(0).public_pem, Kind::TokenError},
      {"claims of the wrong shape", rs256(kHeader, R"({"sub":"s"})"), rsa_key(0).public_pem, Kind::JsonError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.token, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want) << r.error().debug();
  }
  // The header is not consulted: RS256 by the right key passes whatever it names.
  EXPECT_TRUE(validate(rs256(R"({"alg":"HS256"})", claims)));
  // The unchanged token passes, which shows that the refusals above come from what each case
  // altered.
  EXPECT_TRUE(validate(good));
  // The key cache per thread follows a change of key.
  EXPECT_FALSE(validate(good, rsa_key(1).public_pem));
  EXPECT_TRUE(validate(rs256(kHeader, claims, 1), rsa_key(1).public_pem));
  // Back to the first key: a cached key must be replaced in both directions, not just on the first
  // change.
  EXPECT_TRUE(validate(good, rsa_key(0).public_pem));
}

TEST(TokenKeyId, IsTheHeadersKidWhenItIsAString) {
  const std::string claims = claims_with_exp(kNow + 60);
  // A fixed text instead of a real signature: the key id has to be read before a key can be
  // chosen, so the lookup cannot depend on verification.
  const std::string signature = ".c2ln";
  auto token = [&](std::string_view header) {
    return base::base64url_encode(header) + "." + base::base64url_encode(claims) + signature;
  };
  struct Case {
    std::string_view name;
    std::string token;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"kid", token(R"({"alg":"RS256","kid":"k-2"})"), "k-2"},
      {"escaped kid", token(R"({"kid":"a\u0062"})"), "ab"},
      {"no kid", token(R"({"alg":"RS256","typ":"JWT"})"), std::nullopt},
      {"kid not a string", token(R"({"kid":7})"), std::nullopt},
      {"header not an object", token(R"(["kid"])"), std::nullopt},
      {"header not JSON", token(R"({"kid":"k1")"), std::nullopt},
      {"header not base64url", "{{." + base::base64url_encode(claims) + signature, std::nullopt},
      {"one segment", "abc", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_key_id(c.token), c.want);
  }
}

TEST(AccessToken, ErrorsNameNoTokenBytes) {
  const std::string claims = claims_with_exp(kNow + 60);
  // Signed by key 1 but checked against key 0, so the failure is a signature mismatch on a
  // well-formed token.
  auto r = validate(rs256(kHeader, claims, 1));
  ASSERT_FALSE(r);
  // Both texts are compared whole, so any piece of the token added to them would fail the test.
  EXPECT_EQ(r.error().debug(), "TokenError(InvalidSignature)");
  EXPECT_EQ(r.error().display(), "Token error: invalid signature");
}

}  // namespace
}  // namespace kiv_server::auth
