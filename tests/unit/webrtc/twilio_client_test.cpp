#include "webrtc/provider_client.hpp"

#include <gtest/gtest.h>

#include "support/ice_stubs.hpp"
#include "unit/webrtc/provider_harness.hpp"

namespace kiv_server::webrtc {
namespace {

TwilioClient client_for(const support::TwilioStub& stub, std::string sid = "AC1", std::string secret = "tok",
                        std::string relay = "relay.test:8080") {
  auto c = TwilioClient::create(std::move(sid), std::move(secret), std::move(relay), stub.base_url());
  EXPECT_TRUE(c) << c.error().display();
  return std::move(*c);
}

// A token document around `servers` (the JSON text of "ice_servers").
std::string token(const std::string& servers, const std::string& ttl = R"("86400")") {
  return R"({"username":"u","password":"p","account_sid":"AC1","ttl":)" + ttl + R"(,"ice_servers":)" + servers +
         R"(,"date_created":"d1","date_updated":"d2"})";
}

std::string document(const std::string& entries) {
  return "{\n  \"s\": \"ok\",\n  \"v\": {\n    \"iceServers\": [\n" + entries +
         "      {\n        \"url\": \"ryl:relay.test:8080?transport=tcp\"\n      }\n    ]\n  }\n}";
}

// The sid is percent-encoded: it cannot leave its path segment. (The
// request's other parts: provider_client_test.cpp.)
TEST(TwilioClient, PostsToTheAccountsTokenPathWithBasicCredentials) {
  support::TwilioStub stub;
  ProviderHarness h;
  (void)h.fetch(client_for(stub, "A/../x?y#z é", "t"));
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/2010-04-01/Accounts/A%2F..%2Fx%3Fy%23z%20%C3%A9/Tokens.json");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic QS8uLi94P3kjeiDDqTp0");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("Content-Type"));
}

TEST(TwilioClient, EachFetchIsANewRequest) {
  support::TwilioStub stub;  // its default answer
  ProviderHarness h;
  auto client = client_for(stub);
  auto first = h.fetch(client);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, document("      {\n        \"url\": \"stun:global.twilio.test:3478\"\n      },\n"
                             "      {\n        \"username\": \"tu\",\n        \"credential\": \"tc\",\n"
                             "        \"url\": \"turn:global.twilio.test:3478?transport=udp\"\n      },\n"));
  stub.answer("AC1", 200, token("[]"));
  auto second = h.fetch(client);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, document(""));
  EXPECT_EQ(stub.count("POST", support::TwilioStub::token_path("AC1")), 2);
}

struct ReplyCase {
  std::string_view name;
  int status;
  std::string body;
  std::optional<std::string> want;  // the document; nullopt: the fetch error
};

const ReplyCase kReplies[] = {
    {"empty list", 200, token("[]"), document("")},
    {"STUN entry with only url, a null username, unknown members", 200,
     token(R"([{"url":"stun:a","urls":"stun:a"},{"url":"turn:b","username":null,"credential":"c"}])"),
     document("      {\n        \"url\": \"stun:a\"\n      },\n"
              "      {\n        \"credential\": \"c\",\n        \"url\": \"turn:b\"\n      },\n")},
    {"duplicates and empty texts pass through", 200, token(R"([{"url":"","username":""},{"url":"","username":""}])"),
     document("      {\n        \"username\": \"\",\n        \"url\": \"\"\n      },\n"
              "      {\n        \"username\": \"\",\n        \"url\": \"\"\n      },\n")},
    {"extra members at the top", 200, R"({"extra":{"a":[1]},)" + token("[]").substr(1), document("")},
    {"trailing blanks and line ends", 200, token("[]") + " \r\n\t\n", document("")},
    {"invalid UTF-8 replaced", 200, token("[{\"url\":\"a\xff\"}]"),
     document("      {\n        \"url\": \"a\xef\xbf\xbd\"\n      },\n")},
    {"ttl as a number", 200, token("[]", "86400"), std::nullopt},
    {"no ttl", 200,
     R"({"username":"u","password":"p","account_sid":"AC1","ice_servers":[],"date_created":"d1","date_updated":"d2"})",
     std::nullopt},
    {"a member twice", 200, R"({"ttl":"1",)" + token("[]").substr(1), std::nullopt},
    {"a server member twice", 200, token(R"([{"url":"a","url":"b"}])"), std::nullopt},
    {"a server without url", 200, token(R"([{"url":"a"},{"username":"u","credential":"c"}])"), std::nullopt},
    {"text after the object", 200, token("[]") + " x", std::nullopt},
    {"not JSON", 200, "<html></html>", std::nullopt},
    {"201 with a valid body", 201, token("[]"), std::nullopt},
    {"204", 204, "", std::nullopt},
    {"401", 401, R"({"code":20003})", std::nullopt},
    {"503", 503, token("[]"), std::nullopt},
};

TEST(TwilioClient, AnswersEachReplyAsExpected) {
  support::TwilioStub stub;
  ProviderHarness h;
  auto client = client_for(stub);
  for (const auto& c : kReplies) {
    SCOPED_TRACE(c.name);
    stub.answer("AC1", c.status, c.body);
    auto r = h.fetch(client);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      // A refused request and an unreadable answer read alike in the log.
      EXPECT_EQ(r.error().kind(), c.status == 200 ? WebrtcError::Kind::Reply : WebrtcError::Kind::Status);
      EXPECT_EQ(r.error().display(), TwilioClient::kFetchError);
    }
  }
}

TEST(TwilioClient, AppendsTheRelayEntryEvenForAnEmptyAddress) {
  support::TwilioStub stub;
  ProviderHarness h;
  stub.answer("AC1", 200, token("[]"));
  auto r = h.fetch(client_for(stub, "AC1", "tok", ""));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(r->find("\"url\": \"ryl:?transport=tcp\""), std::string::npos) << *r;
}

}  // namespace
}  // namespace kiv_server::webrtc
