/*
 * Pins the exact text that outside input becomes before it reaches a log line. quoted wraps its
 * input in quotes and escapes it, whatever it holds; printable leaves text alone unless a control
 * character or a length past kPrintableBytes forces the quoted form. Both tests walk a table of
 * inputs and exact outputs, and the trace names the failing row.
 */
#include "base/quoted.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL row whole, since a view made from a plain literal ends at the
  // first NUL. The last row's literals are split because a hex escape takes in every hex digit
  // after it, so \x85 would swallow the b.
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
    // The prefix shows that append_quoted adds to the string and keeps what was there.
    std::string appended = "x=";
    base::append_quoted(appended, text);
    EXPECT_EQ(appended, "x=" + std::string(want));
  }
}

// Outside text in a log line: short plain text as it is; control characters
// make it quoted, and a long text is cut on a character boundary.
TEST(Printable, EscapesControlCharactersAndCutsLongText) {
  using namespace std::string_view_literals;
  // A cut never splits a character: two bytes after 1023 would end at 1025, so the cut falls back
  // to 1023.
  const std::string a1024(base::kPrintableBytes, 'a');
  const std::string a1023(base::kPrintableBytes - 1, 'a');
  const std::string a1022(base::kPrintableBytes - 2, 'a');
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  // The count in brackets is the whole input's length. In the last row the newline takes one of
  // the 1024 bytes kept, though its escape is two characters, so 1023 z follow.
  const Case kCases[] = {
      {"empty", "", ""},
      {"plain", "staff ops", "staff ops"},
      {"quotes alone stay", R"(say "hi")", R"(say "hi")"},
      {"forged line", "x\n2026-12-14 ERROR kiv_server::server - FORGED",
       R"("x\n2026-12-14 ERROR kiv_server::server - FORGED")"},
      {"carriage return", "a\rb", R"("a\rb")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"C1 control", "a\xc2\x85z", R"("a\u{85}z")"},
      {"non-ASCII", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"at the limit", a1024, a1024},
      {"one byte over", a1024 + "b", "\"" + a1024 + "\" ... (1025 bytes)"},
      {"cut before a split character", a1023 + "\xc3\xa9", "\"" + a1023 + "\" ... (1025 bytes)"},
      {"cut before a split 4-byte character", a1022 + "\xf0\x9f\x98\x80", "\"" + a1022 + "\" ... (1026 bytes)"},
      {"a megabyte with a newline", "\n" + std::string(1 << 20, 'z'),
       R"("\n)" + std::string(base::kPrintableBytes - 1, 'z') + "\" ... (1048577 bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::printable(c.text), c.want);
  }
}

}  // namespace
