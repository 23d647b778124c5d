#include "base/quoted.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0end"sv, R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // non-ASCII text stays as it is
      {"a\xc2\x85" "b\xc2\x9b" "c\xc2\xa0", "\"a\\u{85}b\\u{9b}c\xc2\xa0\""},  // U+0080..U+009F are controls too
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(base::quoted(text), want);
    std::string appended = "x=";
    base::append_quoted(appended, text);
    EXPECT_EQ(appended, "x=" + std::string(want));
  }
}

}  // namespace
