/*
 * Builds and checks three-segment RS256 tokens through OpenSSL's EVP calls. Both checking paths
 * take the same steps: decode_segments splits and decodes the token, the signature is verified
 * over the text as received, and only then does verified_parts look into the header. verify_rs256
 * sets up a digest context per call, while an Rs256Verifier keeps its contexts from create() and
 * restarts the digest for each token. token_key_id stands apart: it reads a header before any
 * check, so its answer can help to choose a key but proves nothing about the token.
 */
#include "auth/jwt.hpp"

#include <fmt/format.h>
#include <openssl/rsa.h>

#include "auth/openssl.hpp"
#include "base/base64url.hpp"
#include "base/quoted.hpp"
#include "json/reader.hpp"

namespace kiv_server::auth {
std::string_view kind_name(JwtError::Kind kind) {
  switch (kind) {
    case JwtError::Kind::Malformed: return "Malformed";
    case JwtError::Kind::Base64: return "Base64";
    case JwtError::Kind::InvalidKey: return "InvalidKey";
    case JwtError::Kind::InvalidSignature: return "InvalidSignature";
    case JwtError::Kind::Crypto: return "Crypto";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point at a newly added kind.
  return "Unknown";
}

namespace {

base::Unexpected<JwtError> fail(JwtError::Kind kind, std::string detail = {}) {
  return base::Unexpected(JwtError(kind, std::move(detail)));
}

// Null answers false before OpenSSL sees it, so callers report InvalidKey for it. A key restricted
// to RSA-PSS has a type name of its own in OpenSSL and is refused as well.
bool is_rsa(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1; }

// Well-formed JSON with nothing after the value; an object when `object`.
base::Result<void, json::Error> check_json(std::string_view text, bool object) {
  json::Reader reader(text);
  if (object && reader.peek() != '{') return base::Unexpected(reader.invalid_type("a JSON object"));
  if (auto v = reader.skip_value(); !v) return v;
  return reader.end_document();
}

}  // namespace

bool is_json(std::string_view text) { return check_json(text, false).has_value(); }

// Looks only at the text before the first ".", so a token with too few or too many segments can
// still yield a kid. The header is read to its end even after the kid is found: a defect further
// on gives none.
std::optional<std::string> token_key_id(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto header = base::base64url_decode(token.substr(0, dot));
  if (!header) return std::nullopt;
  json::Reader reader(*header);
  if (!reader.begin_object("a JSON object")) return std::nullopt;
  std::optional<std::string> kid;
  for (;;) {
    auto name = reader.next_member();
    if (!name) return std::nullopt;
    // The outer result reports a read error; an empty inner value marks the end of the object.
    if (!*name) break;
    // Each string kid overwrites the one before it. A kid of another type, such as 7, goes to
    // skip_value like any other member and leaves the result as it was.
    if (**name == "kid" && reader.peek() == '"') {
      auto text = reader.read_string("a string");
      if (!text) return std::nullopt;
      kid = std::move(*text);
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  if (!reader.end_document()) return std::nullopt;
  return kid;
}

std::string JwtError::display() const {
  switch (kind_) {
    case Kind::Malformed: return detail_.empty() ? "malformed token" : "malformed token: " + detail_;
    case Kind::Base64: return "base64 error: " + detail_;
    case Kind::InvalidKey: return "invalid RSA key";
    case Kind::InvalidSignature: return "invalid signature";
    case Kind::Crypto: return "crypto error: " + detail_;
  }
  return detail_;
}

std::string JwtError::debug() const {
  if (detail_.empty()) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), base::quoted(detail_));
}

base::Result<std::string, JwtError> sign_rs256(std::string_view header_json, std::string_view claims_json,
                                               EVP_PKEY* private_key) {
  if (!is_rsa(private_key)) return fail(JwtError::Kind::InvalidKey);
  // The string under construction is also the signing input: it must hold exactly the first two
  // segments until both signing calls are done, and only then gets the third.
  std::string token = base::base64url_encode(header_json);
  token += '.';
  token += base::base64url_encode(claims_json);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // With a null output buffer EVP_DigestSign only reports how much room the signature needs;
  // nothing is signed yet.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, sha256(), nullptr, private_key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size()) != 1) {
    return fail(JwtError::Kind::Crypto, take_openssl_error());
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    return fail(JwtError::Kind::Crypto, take_openssl_error());
  }
  // The second call stores the number of bytes really written, which may be less than the room
  // asked for. For a 2048-bit key it is 256 bytes, or 342 characters once encoded.
  signature.resize(length);
  token += '.';
  token += base::base64url_encode(signature);
  return token;
}

namespace {

// The decoded strings are owned, but signed_part points into the caller's token, which must
// outlive this object.
struct Segments {
  std::string header, claims, signature;
  std::string_view signed_part;  // the first two segments with the "." between them, as received
};

// Worked example: in "aa.bbb.cc" first is 2 and second is 6, so the claims are the 3 characters
// from offset 3, the signature starts at offset 7 and signed_part is "aa.bbb".
base::Result<Segments, JwtError> decode_segments(std::string_view token) {
  const auto first = token.find('.');
  // Without a first "." the npos is passed on as it is: npos + 1 would wrap to 0 and start the
  // search over.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return fail(JwtError::Kind::Malformed, "a token has three segments");
  }
  Segments s;
  auto header = base::base64url_decode(token.substr(0, first));
  if (!header) return fail(JwtError::Kind::Base64, std::move(header).error());
  auto claims = base::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!claims) return fail(JwtError::Kind::Base64, std::move(claims).error());
  auto signature = base::base64url_decode(token.substr(second + 1));
  if (!signature) return fail(JwtError::Kind::Base64, std::move(signature).error());
  s.header = std::move(*header);
  s.claims = std::move(*claims);
  s.signature = std::move(*signature);
  // Kept in encoded form because the signature covers these characters, not the bytes they decode
  // to.
  s.signed_part = token.substr(0, second);
  return s;
}

// After the signature verified: the header must be a JSON object.
base::Result<VerifiedToken, JwtError> verified_parts(Segments&& s) {
  if (auto h = check_json(s.header, true); !h) return fail(JwtError::Kind::Malformed, "header: " + h.error().display());
  return VerifiedToken{std::move(s.header), std::move(s.claims)};
}

}  // namespace

// The token is decoded before the key is examined, so a token of the wrong shape reports Malformed
// or Base64 even if the key is unusable too.
base::Result<VerifiedToken, JwtError> verify_rs256(std::string_view token, EVP_PKEY* public_key) {
  auto segments = decode_segments(token);
  if (!segments) return base::Unexpected(std::move(segments).error());
  if (!is_rsa(public_key)) return fail(JwtError::Kind::InvalidKey);
  // The signature first: nothing of an unauthenticated token is read further.
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, sha256(), nullptr, public_key) != 1) {
    return fail(JwtError::Kind::Crypto, take_openssl_error());
  }
  const int verified =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(segments->signature.data()),
                       segments->signature.size(), reinterpret_cast<const unsigned char*>(segments->signed_part.data()),
                       segments->signed_part.size());
  // Only 1 means a match. OpenSSL may answer 0 or a negative number otherwise, so a plain test for
  // non-zero would accept an error as a good signature.
  if (verified != 1) {
    take_openssl_error();  // a wrong length or a mismatch: both are a bad signature
    return fail(JwtError::Kind::InvalidSignature);
  }
  return verified_parts(std::move(*segments));
}

base::Result<Rs256Verifier, JwtError> Rs256Verifier::create(KeyPtr public_key) {
  if (!is_rsa(public_key.get())) return fail(JwtError::Kind::InvalidKey);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(public_key.get(), nullptr));
  MdCtxPtr digest(EVP_MD_CTX_new());
  // The order matters: padding and digest can be set only on a context already initialised for
  // verifying. The null tests come first so that no call receives a missing context.
  if (!ctx || !digest || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), sha256()) != 1) {
    return fail(JwtError::Kind::Crypto, take_openssl_error());
  }
  return Rs256Verifier(std::move(public_key), std::move(ctx), std::move(digest));
}

// Hashes the signed text itself and hands EVP_PKEY_verify the finished digest, unlike
// verify_rs256, where one call does both.
base::Result<VerifiedToken, JwtError> Rs256Verifier::verify(std::string_view token) {
  auto segments = decode_segments(token);
  if (!segments) return base::Unexpected(std::move(segments).error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // EVP_DigestInit_ex restarts the reused context, so nothing of an earlier token, even one that
  // failed halfway, enters this digest. The result is 32 bytes, well within EVP_MAX_MD_SIZE.
  if (EVP_DigestInit_ex(digest_.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(digest_.get(), segments->signed_part.data(), segments->signed_part.size()) != 1 ||
      EVP_DigestFinal_ex(digest_.get(), digest, &digest_length) != 1) {
    return fail(JwtError::Kind::Crypto, take_openssl_error());
  }
  // EVP_PKEY_verify checks the DigestInfo of SHA-256 and PKCS#1 v1.5 padding:
  // the same check as EVP_DigestVerify, without setting it up again.
  if (EVP_PKEY_verify(ctx_.get(), reinterpret_cast<const unsigned char*>(segments->signature.data()),
                      segments->signature.size(), digest, digest_length) != 1) {
    // Called for its side effect: errors left in the thread's queue would otherwise turn up as the
    // cause of some later, unrelated failure.
    take_openssl_error();
    return fail(JwtError::Kind::InvalidSignature);
  }
  return verified_parts(std::move(*segments));
}

}  // namespace kiv_server::auth
