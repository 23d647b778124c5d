/*
 * Calls the controllers directly, with no server between, and checks the status, headers and body
 * they answer with. The key tests write a public key into a ServiceCell that the controller was
 * built on, so a later write changes what that same controller serves. The expected DER bytes come
 * from the PEM text itself, by decoding its base64 body. The last test covers the helpers that
 * read a request header and set a JSON body.
 */
#include "http/controllers/publish.hpp"
#include "http/controllers/well_known.hpp"

#include <gtest/gtest.h>

#include "base/base64url.hpp"
#include "http/request_helpers.hpp"
#include "support/test_keys.hpp"

namespace kiv_server::http::controllers {
namespace {

using support::rsa_key;

// Standard base64 (the PEM body) to bytes, through our base64url decoder.
std::string pem_body_bytes(const std::string& pem) {
  std::string b64;
  std::size_t start = pem.find('\n') + 1;
  std::size_t end = pem.find("-----END");
  for (char c : pem.substr(start, end - start)) {
    if (c == '\n') continue;
    // The two alphabets differ only in these characters: "a+b/" becomes "a-b_".
    b64 += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  auto bytes = base::base64url_decode(b64, base::Base64Padding::Optional);
  // The error is streamed only when the check fails, so a good result is not asked for one.
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::string();
}

TEST(WellKnown, DocumentMembersInOrderWithNulls) {
  struct Case {
    std::string_view name;
    WellKnownSettings settings;
    std::string_view body;
  };
  const Case kCases[] = {
      {"all set", {"ws://127.0.0.1:4491", "https://morsk.example", "RuduRar", "web-client"},
       R"({"kiv_router_uri":"ws://127.0.0.1:4491","morsk_uri":"https://morsk.example","realm":"RuduRar",)"
       R"("orvo_client_id":"web-client"})"},
      {"none set", {"wss://kiv.example:4491", std::nullopt, std::nullopt, std::nullopt},
       R"({"kiv_router_uri":"wss://kiv.example:4491","morsk_uri":null,"realm":null,"orvo_client_id":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request request;
    Response response = WellKnownController(c.settings).configuration(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    // Compares the whole text, so member order counts, and an unset setting must appear as null,
    // not be left out.
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(PublishKey, PemByDefaultDerOnlyForFormatDer) {
  services::ServiceCell cell;
  cell.write([](services::Services& s) { s.token_service.public_key = *auth::parse_public_key_pem(rsa_key(0).public_pem); });
  PublishController controller(cell);
  auto get = [&](std::string_view query) {
    Request request;
    request.method = "GET";
    // An empty query leaves out the "?" as well.
    request.target = query.empty() ? std::string("/publish/key") : "/publish/key?" + std::string(query);
    Response response = answer(controller.key(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.headers.fields().empty());  // no Content-Type for either form
    return response.body;
  };
  const std::string pem = get("");
  EXPECT_EQ(pem, rsa_key(0).public_pem);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  const std::string der = get("format=der");
  EXPECT_EQ(pem_body_bytes(pem), der);  // the same key in both forms
  // The value must be exactly "der" after decoding, and the last format member decides:
  // "format=der&format=pem" gives PEM. A broken escape also falls back to PEM, still with status
  // 200.
  for (std::string_view query : {"format=DER", "format=pem", "format=", "format", "other=der", "format=der%", "x=%zz",
                                 "format=der&format=pem", "format=de+r"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(get(query), pem);
  }
  // Escapes are decoded before the comparison: %65 is "e", so "d%65r" reads as "der".
  for (std::string_view query : {"a=1&format=der", "format=d%65r", "format=pem&format=der"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(get(query), der);
  }
}

// The encodings are kept per key: a key loaded later is served, not the
// encoding of the one before.
TEST(PublishKey, ServesTheKeyLoadedNow) {
  services::ServiceCell cell;
  // Built once, outside the loop, so that an encoding kept from key 0 would show up when key 1 is
  // served.
  PublishController controller(cell);
  auto get = [&](std::string_view target) {
    Request request{"GET", std::string(target)};
    Response response = answer(controller.key(request));
    return response;
  };
  for (int k : {0, 1}) {
    SCOPED_TRACE(k);
    cell.write([k](services::Services& s) {
      s.token_service.public_key = *auth::parse_public_key_pem(rsa_key(k).public_pem);
    });
    EXPECT_EQ(get("/publish/key").body, rsa_key(k).public_pem);
    EXPECT_EQ(get("/publish/key?format=der").body, pem_body_bytes(rsa_key(k).public_pem));
  }
  // Both encodings of the last key have been served by now; without a key the answer must still be
  // 500.
  cell.write([](services::Services& s) { s.token_service.public_key.reset(); });
  EXPECT_EQ(get("/publish/key").status, 500);
}

TEST(PublishKey, NoKeyAnswers500WithEmptyBody) {
  services::ServiceCell cell;
  Request request;
  request.target = "/publish/key";
  Response response = answer(PublishController(cell).key(request));
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(response.body.empty());
}

}  // namespace
}  // namespace kiv_server::http::controllers

namespace kiv_server::http {
namespace {

TEST(RequestHelpers, HeaderValueAndJsonBody) {
  Request request;
  request.headers.add("Date", "first");
  request.headers.add("date", "second");
  request.headers.add("X-Empty", "");
  // Names match in any case, and the first of the repeated fields wins.
  EXPECT_EQ(request_header_value(request, "DATE"), "first");
  // A field that is present but empty reads the same as a missing one.
  EXPECT_EQ(request_header_value(request, "X-Empty"), std::nullopt);
  EXPECT_EQ(request_header_value(request, "Missing"), std::nullopt);

  Response response;
  // Filled beforehand to show that the helper replaces the body and does not append.
  response.body = "old";
  set_json_body(response, R"({"a":1})");
  EXPECT_EQ(response.body, R"({"a":1})");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace kiv_server::http
