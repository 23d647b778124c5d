/*
 * Pins down the ASCII helpers for case folding, visible text, trimming and HTTP tokens with tables
 * of accepted and refused input. Bytes from 0x80 up come through folding and trimming unchanged
 * and are refused as visible text and as token characters.
 */
#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Ascii, FoldsLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The two accented letters also differ by just 0x20 in their last byte, so folding that bit in
  // every byte would wrongly make them equal.
  const Case kCases[] = {
      {"Authorization", "authorization", true},
      {"BEARER", "bearer", true},
      {"", "", true},
      {"@[", "`{", false},               // 0x20 apart, but not letters
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: no folding outside ASCII
      {"date", "dates", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(base::iequals_ascii(c.a, c.b), c.equal);
  }
  // '@' sits just before 'A', so it catches a range that starts one too low.
  EXPECT_EQ(base::ascii_lower("Content-Type: X@Z \xC3\x89"), "content-type: x@z \xC3\x89");
}

TEST(Ascii, VisibleMeansTabAndPrintable) {
  EXPECT_TRUE(base::is_visible_ascii("Bearer a.b-c~ \t!"));
  EXPECT_TRUE(base::is_visible_ascii(""));
  // The explicit length keeps the NUL inside the view; without it the text would end at "a" and
  // pass as visible.
  const std::string_view kBad[] = {"a\nb", "a\rb", std::string_view("a\0b", 3), "a\x7f", "caf\xC3\xA9"};
  for (std::string_view bad : kBad) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(base::is_visible_ascii(bad));
  }
}

TEST(Ascii, TrimTakesTheSixBlanksOnly) {
  struct Case {
    std::string_view text, trimmed, trimmed_end;
  };
  const Case kCases[] = {
      {" \t\n\r\f\va b\v\f\r\n\t ", "a b", " \t\n\r\f\va b"},
      {"", "", ""},
      {" \t ", "", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is no blank
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(base::trim_ascii(c.text), c.trimmed);
    EXPECT_EQ(base::trim_ascii_end(c.text), c.trimmed_end);
  }
}

TEST(Ascii, HttpTokenCharacters) {
  EXPECT_TRUE(base::is_http_token("GET"));
  EXPECT_TRUE(base::is_http_token("X-Custom_1.2~!#$%&'*+^`|"));
  // The empty string is no token, though it counts as visible ASCII above.
  const std::string_view kBad[] = {"",    "a b", "a:b",         "a\"b", "(a)",  "a,b",
                                   "a/b", "a;b", "caf\xC3\xA9", "a\tb", "a\x7f"};
  for (std::string_view bad : kBad) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(base::is_http_token(bad));
  }
}

}  // namespace
