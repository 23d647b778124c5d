#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    EXPECT_EQ(base::to_utf8_lossy(in), want);
  }
}

}  // namespace
