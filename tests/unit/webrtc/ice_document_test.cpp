/*
 * Pins the JSON document that carries ICE servers: its exact bytes when written, and which texts
 * are accepted or refused when read. A document has a status in s and a body in v, which is either
 * a list of servers or an error message. The writing tests compare whole texts or a fixed tail,
 * one test reads back what was written, and a table feeds the reader replies of differing shape.
 */
#include "webrtc/ice_document.hpp"

#include <gtest/gtest.h>

namespace kiv_server::webrtc {
namespace {

TEST(PublicIceServers, PinnedByteForByte) {
  auto doc = public_ice_servers("relay.test:8080");
  ASSERT_TRUE(doc) << doc.error().display();
  // Indentation is two spaces a level and no line break follows the last brace, so a change of
  // JSON writer settings shows up here.
  EXPECT_EQ(*doc,
            "{\n"
            "  \"s\": \"ok\",\n"
            "  \"v\": {\n"
            "    \"iceServers\": [\n"
            "      {\n"
            "        \"url\": \"stun:stun.l.google.com:19302\"\n"
            "      },\n"
            "      {\n"
            "        \"url\": \"stun:stun1.l.google.com:19302\"\n"
            "      },\n"
            "      {\n"
            "        \"url\": \"ryl:relay.test:8080?transport=tcp\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(PublicIceServers, RelayAddressGoesInUnchanged) {
  auto doc = public_ice_servers("");
  ASSERT_TRUE(doc);
  // The search text runs on to the closing bracket of the list, so the relay entry must also be
  // the last one.
  EXPECT_NE(doc->find("\"url\": \"ryl:?transport=tcp\"\n      }\n    ]"), std::string::npos);
}

TEST(IceDocument, WritesMembersInOrderAndLeavesAbsentOnesOut) {
  std::vector<IceServer> servers = {
      {"u\"1", "c\n1", "turn:a:1"}, {std::nullopt, "c2", "turn:b:2"}, {"é", std::nullopt, "x"}};
  auto doc = ice_servers_json(servers);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc,
            "{\n  \"s\": \"ok\",\n  \"v\": {\n    \"iceServers\": [\n"
            "      {\n        \"username\": \"u\\\"1\",\n        \"credential\": \"c\\n1\",\n        \"url\": "
            "\"turn:a:1\"\n      },\n"
            "      {\n        \"credential\": \"c2\",\n        \"url\": \"turn:b:2\"\n      },\n"
            "      {\n        \"username\": \"é\",\n        \"url\": \"x\"\n      }\n"
            "    ]\n  }\n}");
}

TEST(IceDocument, WritesAnEmptyListAndAnErrorBody) {
  EXPECT_EQ(*ice_servers_json({}), "{\n  \"s\": \"ok\",\n  \"v\": {\n    \"iceServers\": []\n  }\n}");
  EXPECT_EQ(*write_server_response({ResponseStatus::Error, ErrorBody{"no"}}),
            "{\n  \"s\": \"error\",\n  \"v\": {\n    \"message\": \"no\"\n  }\n}");
}

TEST(IceDocument, ReadsWhatItWrites) {
  // The second entry has neither username nor credential, so the round trip also shows that
  // members left out in writing come back as absent and not as empty texts.
  ServerResponse r{ResponseStatus::Ok, IceBody{{{"u", "c", "turn:a"}, {std::nullopt, std::nullopt, "stun:b"}}}};
  auto back = read_server_response(*write_server_response(r));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, r);
}

struct ReadCase {
  std::string_view name;
  std::string text;
  std::optional<ServerResponse> want;  // nullopt: the read fails
};

// Both s and v are required, in either order, and url is the one member an entry must have: a
// single entry without it fails the whole document instead of being skipped. After the value
// nothing but white space may follow.
const ReadCase kReadCases[] = {
    {"null username is absent, unknown members dropped",
     R"({"s":"ok","v":{"iceServers":[{"username":null,"credential":"c","url":"u","urls":"x"}]},"t":1})",
     ServerResponse{ResponseStatus::Ok, IceBody{{{std::nullopt, "c", "u"}}}}},
    {"entries keep their order", R"({"v":{"iceServers":[{"url":"b"},{"url":"a"}]},"s":"ok"})",
     ServerResponse{ResponseStatus::Ok,
                    IceBody{{{std::nullopt, std::nullopt, "b"}, {std::nullopt, std::nullopt, "a"}}}}},
    {"error body", R"({"s":"error","v":{"message":"m"}})", ServerResponse{ResponseStatus::Error, ErrorBody{"m"}}},
    {"both shapes read as a list", R"({"s":"ok","v":{"iceServers":[],"message":"m"}})",
     ServerResponse{ResponseStatus::Ok, IceBody{}}},
    {"white space after the value", "{\"s\":\"ok\",\"v\":{\"iceServers\":[]}} \r\n\t",
     ServerResponse{ResponseStatus::Ok, IceBody{}}},
    {"an entry without url", R"({"s":"ok","v":{"iceServers":[{"url":"a"},{"username":"u"}]}})", std::nullopt},
    {"v is a text", R"({"s":"ok","v":"list"})", std::nullopt},
    {"no s", R"({"v":{"iceServers":[]}})", std::nullopt},
    {"no v", R"({"s":"ok"})", std::nullopt},
    {"unknown status", R"({"s":"fine","v":{"iceServers":[]}})", std::nullopt},
    {"text after the value", R"({"s":"ok","v":{"iceServers":[]}}x)", std::nullopt},
    {"invalid UTF-8", "{\"s\":\"ok\",\"v\":{\"message\":\"\xff\"}}", std::nullopt},
    {"not JSON", "<html>", std::nullopt},
};

TEST(IceDocument, ReadsTheServiceReply) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    auto r = read_server_response(c.text);
    if (!c.want) {
      EXPECT_FALSE(r);
      continue;
    }
    // A failed assertion leaves the whole test, so the cases after it do not run; going on would
    // dereference a result that holds no value.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, *c.want);
  }
}

}  // namespace
}  // namespace kiv_server::webrtc
