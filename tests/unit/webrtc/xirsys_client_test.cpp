#include "webrtc/provider_client.hpp"

#include <gtest/gtest.h>

#include "support/ice_stubs.hpp"
#include "unit/webrtc/provider_harness.hpp"

namespace kiv_server::webrtc {
namespace {

XirsysClient client_for(const support::XirsysStub& stub, std::string secret = "xs",
                        std::string relay = "relay.test:8080") {
  auto c = XirsysClient::create("xi", std::move(secret), std::move(relay), stub.base_url());
  EXPECT_TRUE(c) << c.error().display();
  return std::move(*c);
}

TEST(XirsysClient, AppendsTheRelayEntryToTheServiceList) {
  support::XirsysStub stub;  // its default answer
  ProviderHarness h;
  auto doc = h.fetch(client_for(stub));
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(*doc,
            "{\n  \"s\": \"ok\",\n  \"v\": {\n    \"iceServers\": [\n"
            "      {\n        \"url\": \"stun:turn.xirsys.test:3478\"\n      },\n"
            "      {\n        \"username\": \"xu\",\n        \"credential\": \"xc\",\n"
            "        \"url\": \"turn:turn.xirsys.test:3478?transport=udp\"\n      },\n"
            "      {\n        \"url\": \"ryl:relay.test:8080?transport=tcp\"\n      }\n"
            "    ]\n  }\n}");
}

struct XirsysReplyCase {
  std::string_view name;
  int status;
  std::string body;
  std::string want;  // the document, or the error text (want_ok false)
  bool want_ok;
};

const std::string kRelayOnly =
    "{\n  \"s\": \"ok\",\n  \"v\": {\n    \"iceServers\": [\n"
    "      {\n        \"url\": \"ryl:relay.test:8080?transport=tcp\"\n      }\n    ]\n  }\n}";
const std::string kStatusError(XirsysClient::kStatusError);
const std::string kParseError(XirsysClient::kParseError);
const std::string kErrorDocument(XirsysClient::kErrorDocument);

const XirsysReplyCase kXirsysReplies[] = {
    {"empty list", 200, R"({"s":"ok","v":{"iceServers":[]}})", kRelayOnly, true},
    {"null username dropped, unknown members dropped", 200,
     R"({"s":"ok","v":{"iceServers":[{"username":null,"url":"stun:a","x":1}]}})",
     "{\n  \"s\": \"ok\",\n  \"v\": {\n    \"iceServers\": [\n      {\n        \"url\": \"stun:a\"\n      },\n"
     "      {\n        \"url\": \"ryl:relay.test:8080?transport=tcp\"\n      }\n    ]\n  }\n}",
     true},
    {"error document", 200, R"({"s":"error","v":{"message":"no such channel"}})",
     kErrorDocument + "\"no such channel\"", false},
    {"ok status with an error body", 200, R"({"s":"ok","v":{"message":"odd"}})", kErrorDocument + "\"odd\"", false},
    {"error status with a list", 200, R"({"s":"error","v":{"iceServers":[]}})", kErrorDocument + "status \"error\"",
     false},
    {"an entry without url", 200, R"({"s":"ok","v":{"iceServers":[{"url":"a"},{"username":"u"}]}})", kParseError,
     false},
    {"v is a text", 200, R"({"s":"ok","v":"x"})", kParseError, false},
    {"no s", 200, R"({"v":{"iceServers":[]}})", kParseError, false},
    {"no v", 200, R"({"s":"ok"})", kParseError, false},
    {"invalid UTF-8", 200, "{\"s\":\"ok\",\"v\":{\"iceServers\":[{\"url\":\"\xc3\"}]}}", kParseError, false},
    {"text after the document", 200, R"({"s":"ok","v":{"iceServers":[]}} x)", kParseError, false},
    {"empty body", 200, "", kParseError, false},
    {"201", 201, R"({"s":"ok","v":{"iceServers":[]}})", kStatusError, false},
    {"204", 204, "", kStatusError, false},
    {"401", 401, R"({"s":"error","v":{"message":"unauthorized"}})", kStatusError, false},
    {"500", 500, "", kStatusError, false},
};

TEST(XirsysClient, AnswersEachReplyAsExpected) {
  support::XirsysStub stub;
  ProviderHarness h;
  auto client = client_for(stub);
  for (const auto& c : kXirsysReplies) {
    SCOPED_TRACE(c.name);
    stub.answer(c.status, c.body);
    auto r = h.fetch(client);
    if (c.want_ok) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      const auto kind = c.status != 200                        ? WebrtcError::Kind::Status
                        : c.want.starts_with(kErrorDocument) ? WebrtcError::Kind::ErrorDocument
                                                             : WebrtcError::Kind::Reply;
      EXPECT_EQ(r.error().kind(), kind);
      EXPECT_EQ(r.error().display(), c.want);
    }
  }
}

TEST(XirsysClient, GivesUpAfterFiveSeconds) {
  support::XirsysStub stub;
  ProviderHarness h;
  stub.program("PUT", support::XirsysStub::kTurnPath, {.never_answer = true});
  auto started = std::chrono::steady_clock::now();
  auto r = h.fetch(client_for(stub));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WebrtcError::Kind::Http);
  EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
}

}  // namespace
}  // namespace kiv_server::webrtc
