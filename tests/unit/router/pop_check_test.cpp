// The proof-of-possession check of peers' Verify requests.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/jwt.hpp"
#include "router/router.hpp"
#include "support/test_keys.hpp"

namespace kiv_server::router {
namespace {

std::string token(std::string_view claims, int key = 0) {
  auto t = auth::sign_rs256(R"({"alg":"RS256","typ":"JWT"})", claims, test_support::rsa_key(key).key.get());
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

config::Config with_public_key() {
  config::Config c;
  c.keys.kiv_public_key_data = test_support::rsa_key(0).public_pem;
  return c;
}

std::string request(std::string_view headers) { return "POST /verify HTTP/1.1\r\n" + std::string(headers) + "\r\n"; }

TEST(PopCheck, VerifyRequestsAreAcceptedOnlyWithAValidProof) {
  const std::string good = token(R"({"iss":"rudurar","sub":"machine-1","cnf":"{}"})");
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> id;  // none: refused
  };
  const Case cases[] = {
      {"good", request("Kiv-Id: machine-1\r\nKiv-Pop-Token: " + good + "\r\n"), "machine-1"},
      {"missing token header", request("Kiv-Id: machine-1\r\n"), std::nullopt},
      {"missing id header", request("Kiv-Pop-Token: " + good + "\r\n"), std::nullopt},
      {"no headers", "", std::nullopt},
      {"bad token", request("Kiv-Id: machine-1\r\nKiv-Pop-Token: not-a-token\r\n"), std::nullopt},
      {"wrong sub", request("Kiv-Id: machine-2\r\nKiv-Pop-Token: " + good + "\r\n"), std::nullopt},
      {"blanks around the id", request("Kiv-Id: \t machine-1  \r\nKiv-Pop-Token:  " + good + " \r\n"), "machine-1"},
      {"blank before the colon", request("Kiv-Id : machine-1\r\nKiv-Pop-Token: " + good + "\r\n"), std::nullopt},
      {"other letter case", request("kiv-id: machine-1\r\nKiv-Pop-Token: " + good + "\r\n"), std::nullopt},
      {"the last of two ids counts",
       request("Kiv-Id: machine-2\r\nKiv-Pop-Token: " + good + "\r\nKiv-Id: machine-1\r\n"), "machine-1"},
      {"sub is a number", request("Kiv-Id: 5\r\nKiv-Pop-Token: " + token(R"({"sub":5})") + "\r\n"), std::nullopt},
      {"signed by another key",
       request("Kiv-Id: machine-1\r\nKiv-Pop-Token: " + token(R"({"sub":"machine-1"})", 1) + "\r\n"), std::nullopt},
      {"header claims another algorithm",
       request("Kiv-Id: machine-1\r\nKiv-Pop-Token: eyJhbGciOiJub25lIn0.eyJzdWIiOiJtYWNoaW5lLTEifQ.\r\n"),
       std::nullopt},
      {"invalid UTF-8 around the headers",
       "POST /\xff\xfe HTTP/1.1\r\nX-A: \xc3\r\nKiv-Id: machine-1\r\nKiv-Pop-Token: " + good + "\r\n\r\n\x80",
       "machine-1"},
      {"a colon in the id ends it", request("Kiv-Id: machine-1:tail\r\nKiv-Pop-Token: " + good + "\r\n"), "machine-1"},
  };
  const auto config = with_public_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [answer, id] = Router::on_http_handshake(config, c.payload);
    EXPECT_EQ(answer, c.id ? Router::kAccepted : Router::kRefused);
    EXPECT_EQ(id, c.id);
  }
}

TEST(PopCheck, KeyComesFromTheFileWhenOneIsNamed) {
  const std::string good = token(R"({"sub":"machine-1"})");
  auto config = with_public_key();
  config.keys.kiv_public_key_file = "/nonexistent/kiv-public.pem";  // the inline key is not consulted then
  EXPECT_FALSE(Router::check_pop_token(config, "machine-1", good));

  config::Config none;  // no key at all: every check fails
  EXPECT_FALSE(Router::check_pop_token(none, "machine-1", good));
}

TEST(PopCheck, ErrorTextsNameTheFailure) {
  const auto config = with_public_key();
  auto wrong = Router::check_pop_token(config, "machine-2", token(R"({"sub":"machine-1"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Error in proving possession");
  auto bad = Router::check_pop_token(config, "machine-1", token(R"({"sub":"machine-1"})", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "pop_token can't be decoded: InvalidSignature");
  EXPECT_TRUE(Router::check_pop_token(config, "machine-1", token(R"({"sub":"machine-1"})")));
}

}  // namespace
}  // namespace kiv_server::router
