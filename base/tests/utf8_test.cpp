/*
 * Checks the UTF-8 helpers from tables of byte strings: lossy repair, decoding one character,
 * validating a whole text, and encoding. The decoder is tested in its strict default form and in
 * the Shape form, which skips the range checks. Many cases sit on the edges of the valid ranges,
 * where a wrong comparison would show.
 */
#include "base/utf8.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  // A broken sequence gets one U+FFFD for as many bytes as could still begin a valid character: F0
  // 9F 98 gives one, while C0 AF gives two because C0 can begin nothing. Literals such as "a\xFF"
  // "b" are split because a hex escape would take the b as another digit.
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


TEST(Utf8Decode, NextCodePointNamesTheFaultAndItsLength) {
  using Status = base::Utf8Char::Status;
  struct Case {
    std::string_view name;
    std::string_view bytes;
    Status status;
    char32_t code_point;
    // On a fault, the number of bytes up to the break, at least 1: F0 9F 41 gives 2, so that 41 is
    // read again as a character of its own.
    std::size_t length;
  };
  // Some leads narrow the second byte: E0 needs A0 to BF, ED 80 to 9F, F4 80 to 8F. E0 80 80
  // therefore already fails at its second byte and has length 1.
  const Case kCases[] = {
      {"ascii", "ab", Status::Valid, U'a', 1},
      {"two bytes", "\xC3\xA9x", Status::Valid, U'\u00E9', 2},
      {"three bytes", "\xE2\x9C\x93", Status::Valid, U'\u2713', 3},
      {"four bytes", "\xF0\x9F\x98\x80", Status::Valid, U'\U0001F600', 4},
      {"highest", "\xF4\x8F\xBF\xBF", Status::Valid, U'\U0010FFFF', 4},
      {"continuation byte alone", "\x80", Status::IllFormed, 0, 1},
      {"overlong lead", "\xC0\x80", Status::IllFormed, 0, 1},
      {"overlong three bytes", "\xE0\x80\x80", Status::IllFormed, 0, 1},
      {"surrogate", "\xED\xA0\x80", Status::IllFormed, 0, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Status::IllFormed, 0, 1},
      {"lead past F4", "\xF5\x80\x80\x80", Status::IllFormed, 0, 1},
      {"broken after two bytes", "\xF0\x9F\x41", Status::IllFormed, 0, 2},
      {"broken after three bytes", "\xF0\x9F\x98\x41", Status::IllFormed, 0, 3},
      {"truncated", "\xE2\x82", Status::Truncated, 0, 2},
      {"lead alone at the end", "\xF0", Status::Truncated, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = base::next_code_point(c.bytes);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
    // The decoder looks at the first character only, `is_utf8` at all bytes. The two agree here
    // because whatever follows a valid first character in this table is valid too.
    EXPECT_EQ(base::is_utf8(c.bytes), c.status == Status::Valid);
  }
  EXPECT_TRUE(base::is_utf8(""));
  // The explicit length keeps the NUL and the b; a view made from the pointer alone would end at
  // the NUL.
  EXPECT_TRUE(base::is_utf8(std::string_view("a\0b", 3)));
  EXPECT_FALSE(base::is_utf8("plain \xE2\x9C\x93 then \xFF"));
}

TEST(Utf8Decode, ShapeFormDecodesWhatOnlyTheRangesRefuse) {
  using Status = base::Utf8Char::Status;
  struct Case {
    std::string_view name;
    std::string_view bytes;
    Status status;
    char32_t code_point;
    std::size_t length;
  };
  // Shape only joins the payload bits: E0 81 81 gives (1 << 6) | 1 = 0x41, and F4 90 80 80 gives
  // (4 << 18) | (0x10 << 12) = 0x110000. The leads C0 and F5 stay refused. Values are written as
  // `char32_t{...}` where no universal character name may stand for them.
  const Case kCases[] = {
      {"overlong three bytes", "\xE0\x81\x81", Status::Valid, U'A', 3},
      {"surrogate", "\xED\xA0\x80", Status::Valid, char32_t{0xD800}, 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Status::Valid, char32_t{0x110000}, 4},
      {"overlong two bytes: no such lead", "\xC0\x80", Status::IllFormed, 0, 1},
      {"lead past F4", "\xF5\x80\x80\x80", Status::IllFormed, 0, 1},
      {"not a continuation", "\xE0\x41", Status::IllFormed, 0, 1},
      {"overlong prefix cut off", "\xE0\x80", Status::Truncated, 0, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = base::next_code_point(c.bytes, base::Utf8Form::Shape);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
  }
}

TEST(Utf8Validate, NulFormsFollowTheChosenRule) {
  using base::Utf8Nul;
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool allowed, refused, also_c080;  // is_utf8 under each rule
  };
  // `AllowedAlsoAsC080` admits the exact pair C0 80 besides the plain NUL byte, and no other
  // overlong form: C0 81 fails under all three rules.
  const Case kCases[] = {
      {"no NUL", "a\xC3\xA9", true, true, true},
      {"NUL byte", std::string_view("a\0b", 3), true, false, true},
      {"C0 80", "a\xC0\x80", false, false, true},
      {"C0 80 beside ill-formed bytes", "\xC0\x80\xFF", false, false, false},
      {"C0 alone", "\xC0", false, false, false},
      {"other overlong two bytes", "\xC0\x81", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::is_utf8(c.bytes, Utf8Nul::Allowed), c.allowed);
    EXPECT_EQ(base::is_utf8(c.bytes, Utf8Nul::Refused), c.refused);
    EXPECT_EQ(base::is_utf8(c.bytes, Utf8Nul::AllowedAlsoAsC080), c.also_c080);
  }
}

TEST(Utf8Encode, AppendRoundTripsThroughDecode) {
  // Both sides of each change in length: 7F takes one byte and 80 two, 7FF two and 800 three, FFFF
  // three and 10000 four.
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    std::string out;
    base::append_utf8(out, cp);
    const auto back = base::next_code_point(out);
    EXPECT_EQ(back.status, base::Utf8Char::Status::Valid);
    EXPECT_EQ(back.code_point, cp);
    // `out` starts empty for each code point, so its size is the length of this one sequence.
    EXPECT_EQ(back.length, out.size());
  }
}

}  // namespace
