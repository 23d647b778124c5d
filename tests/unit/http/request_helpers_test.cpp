#include "http/request_helpers.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace kiv_server::http {
namespace {

// `depth` levels of arrays (odd levels) and objects (even levels) around 1.
std::string nested(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "[";
      close += ']';
    } else {
      open += R"({"k":)";
      close += '}';
    }
  }
  // Closed innermost first. (Appended and turned round rather than inserted at
  // the front: GCC 12 at -O3 reports a false -Wrestrict inside libstdc++ for that.)
  std::reverse(close.begin(), close.end());
  return open + "1" + close;
}

TEST(JsonBody, RefusesBodiesNestedDeeperThanTheLimitAsNotJson) {
  struct Case {
    const char* name;
    std::string body;
    bool json;
  };
  const Case kCases[] = {
      {"flat object", R"({"name":"a","n":[1,2]})", true},
      {"nested to the limit", nested(kMaxBodyNesting), true},
      {"one level past the limit", nested(kMaxBodyNesting + 1), false},
      {"deep member of a valid record", R"({"kiv_version":1,"x":)" + nested(kMaxBodyNesting) + "}", false},
      {"1 MiB of brackets", std::string(1024 * 1024, '['), false},
      {"brackets inside a string do not nest", R"({"k":")" + std::string(1000, '[') + R"("})", true},
      {"empty body", "", false},
      {"trailing text", "{} x", false},
      {"invalid UTF-8 in a string", "[\"\xff\"]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(check_json_body(c.body)), c.json);
    auto parsed = parse_json_body(c.body);
    EXPECT_EQ(parsed.has_value(), c.json);
    EXPECT_EQ(parse_json_body<nlohmann::ordered_json>(c.body).has_value(), c.json);
  }
  auto refused = check_json_body(nested(kMaxBodyNesting + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), json::Error::Kind::NestingLimit);
}

}  // namespace
}  // namespace kiv_server::http
