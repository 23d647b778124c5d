// Access-token validations per second beside OpenSSL's own RSA-2048 verify
// rate, measured in the same run: the floor is one EVP_PKEY_verify of a
// SHA-256 digest on a context set up once (what `openssl speed rsa2048`
// measures), so the ratio says what token handling costs on top of the
// signature check itself. One thread; keys are made at start.
//
//   token_bench [seconds per measurement, default 3]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "auth/access_token.hpp"
#include "auth/jwt.hpp"
#include "support/test_keys.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `op` in batches until `seconds` have passed; returns operations per second.
template <class Op>
double rate(double seconds, Op op) {
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long n = 0;
  auto now = start;
  do {
    for (int i = 0; i < 64; ++i) op();
    n += 64;
    now = Clock::now();
  } while (now < until);
  return n / std::chrono::duration<double>(now - start).count();
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "token_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const auto key = support::make_rsa_key(2048);

  const auto now = std::chrono::system_clock::now();
  const auto iat = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const std::string claims = fmt::format(
      R"({{"iss":"https://morsk.example/realms/kiv","sub":"5f1e0c9a2b3c4d5e6f708192","obj":"o","iat":{},"exp":{},)"
      R"("aud":"kiv-web kiv-server","scope":"openid profile email","usr":"alice","roles":["admin","user"]}})",
      iat, iat + 3600);
  auto token = kiv_server::auth::sign_rs256(R"({"alg":"RS256","typ":"JWT","kid":"k1"})", claims, key.key.get());
  if (!token) die("signing the token failed");
  const kiv_server::auth::TokenService service;
  const std::optional<std::string> pem = key.public_pem;
  if (!kiv_server::auth::validate_access_token(service, *token, pem)) die("the token does not validate");

  // The floor: RSA-2048 PKCS#1 v1.5 verify of a SHA-256 digest, context reused.
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(token->data(), token->rfind('.'), digest, &digest_len, EVP_sha256(), nullptr);
  const std::string signature = support::sign_sha256(key.key.get(), token->substr(0, token->rfind('.')));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.key.get(), nullptr);
  if (!ctx || EVP_PKEY_verify_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1) {
    die("setting up the verify context failed");
  }
  auto floor_op = [&] {
    if (EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), digest,
                        digest_len) != 1) {
      die("the floor's verify failed");
    }
  };
  auto token_op = [&] {
    if (!kiv_server::auth::validate_access_token(service, *token, pem)) die("validation failed");
  };

  // Alternate, so that a change of machine load hits both alike.
  double floor_rate = 0, token_rate = 0;
  for (int round = 0; round < 2; ++round) {
    floor_rate += rate(seconds / 2, floor_op);
    token_rate += rate(seconds / 2, token_op);
  }
  floor_rate /= 2;
  token_rate /= 2;
  EVP_PKEY_CTX_free(ctx);

  std::printf("token length: %zu bytes\n", token->size());
  std::printf("OpenSSL RSA-2048 verify (floor): %10.0f /s\n", floor_rate);
  std::printf("access-token validations:        %10.0f /s\n", token_rate);
  std::printf("ratio: %.1f%% of the floor (target >= 80%%)\n", 100.0 * token_rate / floor_rate);
  return 0;
}
