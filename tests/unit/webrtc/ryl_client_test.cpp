#include "webrtc/ryl_client.hpp"

#include <gtest/gtest.h>

#include "support/ice_stubs.hpp"

namespace kiv_server::webrtc {
namespace {

const model::Uuid kSession = *model::Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
constexpr std::string_view kSessionText = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

TEST(RylAssociation, JsonPinnedByteForByte) {
  EXPECT_EQ((RylAssociation{kSession, {{"https://relay.test"}}}.to_json()),
            R"({"id":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9","relays":[{"url":"https://relay.test"}]})");
  EXPECT_EQ((RylAssociation{kSession, {}}.to_json()), R"({"id":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9","relays":[]})");
}

TEST(RylClient, PostsTheAssociationWithoutBodyAndWithTheKeyOnlyWhenConfigured) {
  support::RylStub stub;
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("rk")}) {
    SCOPED_TRACE(key.value_or("no key"));
    stub.reset();
    auto client = RylClient::create(stub.url("/"), key);
    ASSERT_TRUE(client) << client.error().display();
    auto r = client->create_association(kSession);
    ASSERT_TRUE(r) << r.error().display();
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/ryl/association/" + std::string(kSessionText));
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].header("Content-Type"));
    if (key) {
      EXPECT_EQ(seen[0].header("Authorization"), "Bearer rk");
    } else {
      EXPECT_FALSE(seen[0].header("Authorization"));
    }
  }
}

TEST(RylClient, AnswersTheBaseUrlWithoutTrailingSlashes) {
  support::RylStub stub;
  const std::string origin = "http://127.0.0.1:" + std::to_string(stub.port());
  struct Case {
    std::string base, want;
  };
  const Case cases[] = {{origin, origin},
                        {origin + "/", origin},
                        {origin + "/relay/v1///", origin + "/relay/v1"},
                        {origin + "/relay?q=1#f", origin + "/relay?q=1#f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    stub.reset();
    auto client = RylClient::create(c.base, std::nullopt);
    ASSERT_TRUE(client) << client.error().display();
    auto r = client->create_association(kSession);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.want);
    // Always at the server's root, whatever path the base has.
    EXPECT_EQ(stub.count("POST", "/ryl/association/" + std::string(kSessionText)), 1);
  }
}

TEST(RylClient, AnyOtherStatusIsAnErrorNamingCodeAndReason) {
  support::RylStub stub;
  auto client = RylClient::create(stub.url("/"), "rk");
  ASSERT_TRUE(client);
  const std::string path = "/ryl/association/" + std::string(kSessionText);
  const std::pair<int, std::string> cases[] = {{201, "201 Created"},
                                               {204, "204 No Content"},
                                               {404, "404 Not Found"},
                                               {500, "500 Internal Server Error"},
                                               {599, "599 <unknown status code>"}};
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    stub.program("POST", path, {.status = status});
    auto r = client->create_association(kSession);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WebrtcError::Kind::Status);
    EXPECT_EQ(r.error().display(), "Unexpected status code while ryl association creation: " + text);
  }
}

TEST(RylClient, ANoAnswerErrorNeverHoldsTheKey) {
  support::RylStub stub;
  auto client = RylClient::create(stub.url("/"), "relay-key");
  ASSERT_TRUE(client);
  stub.stop();
  auto r = client->create_association(kSession);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WebrtcError::Kind::Http);
  EXPECT_TRUE(r.error().display().starts_with("HTTP ")) << r.error().display();
  EXPECT_EQ(r.error().display().find("relay-key"), std::string::npos);
}

TEST(RylClient, RefusesABaseUrlThatDoesNotParse) {
  auto client = RylClient::create("relay without scheme", std::nullopt);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), WebrtcError::Kind::Url);
  EXPECT_TRUE(client.error().display().starts_with("Unexpected error while parsing ryl server url: ")) << client.error().display();
}

}  // namespace
}  // namespace kiv_server::webrtc
