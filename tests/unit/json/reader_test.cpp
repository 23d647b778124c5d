/*
 * Checks the JSON reader from the outside: short texts go in, and decoded values or exact error
 * kinds and messages come out. Most tests hand read_document a callback that makes one call on the
 * Reader; read_document then also refuses whatever follows the value. Two tests drive a Reader by
 * hand instead, to check how its calls follow on from each other. The record tests build on the
 * same reader, with read_record calling back for the value of a field and read_variant_name
 * turning a string into an index. Message texts and positions are compared literally, so a change
 * of wording in the reader must be made here too.
 */
#include "json/reader.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/quoted.hpp"
#include "json/record.hpp"

namespace kiv_server::json {
namespace {

// Skips one whole document; returns the error text or "" on success.
std::string skip_document(std::string_view text) {
  // The callback only moves past the value. The refusal of text after it comes from read_document,
  // which is why "1 2" fails although skip_value accepts the 1.
  auto r = read_document(text, [](Reader& reader) { return reader.skip_value(); });
  return r ? "" : r.error().display();
}

TEST(JsonReader, SkipsWellFormedDocuments) {
  // In the raw literals the backslashes reach the reader as JSON escapes; in the ordinary ones C++
  // has already turned \xc3\xa9 and the like into UTF-8 bytes of two, three and four bytes a
  // character.
  const std::string_view kDocs[] = {
      "null", " true ", "false", "0", "-0", "12.5e-3", "1E+2", R"("")", R"("a\"b\\\/\b\f\n\r\t\u00e9")",
      "[]", "{}", R"( { "a" : [ 1 , { "b" : null } , [ ] ] , "c" : {} } )", "[[[[[]]]]]",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\r\n\t[1]\r\n",
  };
  for (auto doc : kDocs) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(skip_document(doc), "");
  }
}

TEST(JsonReader, RefusesMalformedDocumentsWithPosition) {
  struct Case {
    std::string_view doc;
    Error::Kind kind;
    std::string_view want;
  };
  // Lines and columns start at 1, and a syntax error names the offending character: in "[1,]" that
  // is the bracket in column 4. At the end of input the column is that of the last character read,
  // hence 0 for the empty text. So "nul" is an early end at column 3, but "nulx" a syntax error at
  // column 4. A bad surrogate is reported at the last hex digit of the escape that settles it:
  // column 7 for one escape, 13 when a second one follows. Ill-formed UTF-8 is reported where the
  // broken character begins.
  const Case kCases[] = {
      {"", Error::Kind::Eof, "end of input while parsing a value at line 1 column 0"},
      {"   ", Error::Kind::Eof, "end of input while parsing a value at line 1 column 3"},
      {"[1,]", Error::Kind::TrailingComma, "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", Error::Kind::TrailingComma, "trailing comma at line 1 column 8"},
      {"[1 2]", Error::Kind::Syntax, "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", Error::Kind::Syntax, "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", Error::Kind::Syntax, "expected `:` at line 1 column 6"},
      {"{a:1}", Error::Kind::Syntax, "member name must be a string at line 1 column 2"},
      {"[1", Error::Kind::Eof, "end of input while parsing a list at line 1 column 2"},
      {"{\"a\":1", Error::Kind::Eof, "end of input while parsing an object at line 1 column 6"},
      {"\"abc", Error::Kind::Eof, "end of input while parsing a string at line 1 column 4"},
      {"nul", Error::Kind::Eof, "end of input while parsing a value at line 1 column 3"},
      {"nulx", Error::Kind::Syntax, "invalid literal at line 1 column 4"},
      {"tru", Error::Kind::Eof, "end of input while parsing a value at line 1 column 3"},
      {"01", Error::Kind::Syntax, "invalid number at line 1 column 2"},
      {"-", Error::Kind::Eof, "end of input while parsing a number at line 1 column 1"},
      {"1.", Error::Kind::Eof, "end of input while parsing a number at line 1 column 2"},
      {"1.e5", Error::Kind::Syntax, "invalid number at line 1 column 3"},
      {"+1", Error::Kind::Syntax, "expected value at line 1 column 1"},
      {"// c\n1", Error::Kind::Syntax, "expected value at line 1 column 1"},
      {"'a'", Error::Kind::Syntax, "expected value at line 1 column 1"},
      {"\"a\\x\"", Error::Kind::Syntax, "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", Error::Kind::Syntax, "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", Error::Kind::Syntax, "lone surrogate in \\u escape at line 1 column 7"},
      {"\"\\udc00\"", Error::Kind::Syntax, "lone surrogate in \\u escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", Error::Kind::Syntax, "lone surrogate in \\u escape at line 1 column 13"},
      {"\"a\tb\"", Error::Kind::Syntax, "control character in string at line 1 column 3"},
      {"\"\xff\"", Error::Kind::Syntax, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", Error::Kind::Syntax, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", Error::Kind::Syntax, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\"", Error::Kind::Syntax, "invalid UTF-8 in string at line 1 column 2"},
      // Cut off by the end of input: an early end, even where the bytes so far could never be well-formed.
      {"\"\xe0\x80", Error::Kind::Eof, "end of input while parsing a string at line 1 column 2"},
      {"\"\xe0\x80\x80\"", Error::Kind::Syntax, "invalid UTF-8 in string at line 1 column 2"},
      {"1 2", Error::Kind::TrailingCharacters, "trailing characters at line 1 column 3"},
      {"{}\n\n  x", Error::Kind::TrailingCharacters, "trailing characters at line 3 column 3"},
      {"[\n  1,\n  ]", Error::Kind::TrailingComma, "trailing comma at line 3 column 3"},
      // Columns count characters, not bytes.
      {"[\"\xc3\xa9\xc3\xa9\" x", Error::Kind::Syntax, "expected `,` or `]` at line 1 column 7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    auto r = read_document(c.doc, [](Reader& reader) { return reader.skip_value(); });
    // ASSERT, not EXPECT: the lines below read error(), which is there only when the result
    // failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.want);
  }
}

TEST(JsonReader, LimitsNestingTo128Levels) {
  // Gives as many opening brackets as closing ones, so the depth is the only thing that can be
  // wrong with the text.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(skip_document(nested(128)), "");
  auto r = read_document(nested(129), [](Reader& reader) { return reader.skip_value(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::NestingLimit);
  // Column 129 is the 129th opening bracket: the reader refuses on opening the level, before it
  // sees what is inside.
  EXPECT_EQ(r.error().display(), "nesting deeper than 128 levels at line 1 column 129");

  // Levels opened by callers count against the same limit.
  const std::string doc = std::string(127, '[') + "{\"a\":[[]]}" + std::string(127, ']');
  // The caller opens 127 arrays and one object, which makes 128 levels and is still allowed. The
  // outer bracket of the member's value would be level 129, so skip_value fails there although it
  // has opened nothing itself.
  Reader reader(doc);
  for (int i = 0; i < 127; ++i) {
    ASSERT_TRUE(reader.begin_array("a sequence"));
    // The result holds an error or a bool; the bool tells whether an element follows, and the
    // reader then stands before that element.
    ASSERT_TRUE(*reader.next_element());
  }
  ASSERT_TRUE(reader.begin_object("struct X"));
  ASSERT_EQ(*reader.next_member(), "a");
  auto deep = reader.skip_value();
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), Error::Kind::NestingLimit);
}

TEST(JsonReader, DecodesStrings) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  const Case kCases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 raw\"", "\xf0\x9f\x98\x80 raw"},
      {R"("\u0000")", std::string_view("\0", 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    auto r = read_document(c.doc, [](Reader& reader) { return reader.read_string("a string"); });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
}

// A scalar is reported at its last character, so -1.5e3 gives column 6, while an array or object
// is reported at its opening bracket, column 1. The text after "expected" is the argument given to
// the read call.
TEST(JsonReader, ReportsInvalidTypeWithTheValueFound) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  // String contents are never quoted back: they may hold a secret.
  const Case kCases[] = {
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-1.5e3", "invalid type: number `-1.5e3`, expected a string at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"[1]", "invalid type: array, expected a string at line 1 column 1"},
      {"{}", "invalid type: object, expected a string at line 1 column 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    auto r = read_document(c.doc, [](Reader& reader) { return reader.read_string("a string"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidType);
    EXPECT_EQ(r.error().display(), c.want);
  }
  // The string is read to its closing quote before the error is raised: seven letters and two
  // quotes make column 9. The message names the type alone.
  auto s = read_document(R"("hunter2")", [](Reader& reader) { return reader.read_bool("a boolean"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "invalid type: string, expected a boolean at line 1 column 9");
}

TEST(JsonReader, ReadsIntegersOfEachWidth) {
  // One reader for each width under test; the quoted name is only the wording used after
  // "expected" in the messages.
  auto u8 = [](std::string_view d) { return read_document(d, [](Reader& r) { return r.read_integer<std::uint8_t>("u8"); }); };
  auto u32 = [](std::string_view d) { return read_document(d, [](Reader& r) { return r.read_integer<std::uint32_t>("u32"); }); };
  auto u64 = [](std::string_view d) { return read_document(d, [](Reader& r) { return r.read_integer<std::uint64_t>("u64"); }); };
  auto i16 = [](std::string_view d) { return read_document(d, [](Reader& r) { return r.read_integer<std::int16_t>("i16"); }); };
  auto i64 = [](std::string_view d) { return read_document(d, [](Reader& r) { return r.read_integer<std::int64_t>("i64"); }); };

  EXPECT_EQ(*u8("255"), 255);
  EXPECT_EQ(*u32("4294967295"), 4294967295u);
  EXPECT_EQ(*u64("18446744073709551615"), UINT64_MAX);
  // A minus sign alone does not rule out an unsigned type: -0 is zero and accepted, while -1 is
  // refused below.
  EXPECT_EQ(*u64("-0"), 0u);
  EXPECT_EQ(*i16("-32768"), -32768);
  EXPECT_EQ(*i64("-9223372036854775808"), INT64_MIN);

  struct Case {
    std::string_view name;
    // Owns its text, because the messages are built while the table is being filled.
    std::string got;
    std::string_view want;
  };
  // A number that is wrongly accepted yields "accepted", so the case fails with a readable
  // difference and error() is not called on a success.
  auto err = [](const auto& r) { return r ? std::string("accepted") : r.error().display(); };
  // Two refusals are told apart. An integer outside the range is an invalid value, quoted with its
  // full digits even when no 64-bit type can hold it. A fraction or exponent is an invalid type,
  // so 1e3 is refused for u64 although it equals 1000.
  const Case kCases[] = {
      {"u8 over", err(u8("256")), "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"u32 over", err(u32("4294967296")), "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u64 over", err(u64("18446744073709551616")),
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"u64 negative", err(u64("-1")), "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"u64 fraction", err(u64("1.5")), "invalid type: number `1.5`, expected u64 at line 1 column 3"},
      {"u64 exponent", err(u64("1e3")), "invalid type: number `1e3`, expected u64 at line 1 column 3"},
      {"u64 string", err(u64("\"10\"")), "invalid type: string, expected u64 at line 1 column 4"},
      {"i16 under", err(i16("-32769")), "invalid value: integer `-32769`, expected i16 at line 1 column 6"},
      {"i64 over", err(i64("9223372036854775808")),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JsonReader, ReadNullTakesOnlyTheLiteral) {
  Reader reader(R"([null, "x", nul])");
  ASSERT_TRUE(reader.begin_array("a sequence"));
  ASSERT_TRUE(*reader.next_element());
  EXPECT_TRUE(*reader.read_null());
  ASSERT_TRUE(*reader.next_element());
  EXPECT_FALSE(*reader.read_null());  // nothing consumed: the string is still there
  EXPECT_EQ(*reader.read_string("a string"), "x");
  ASSERT_TRUE(*reader.next_element());
  // Once the value starts with n, read_null no longer answers false: it expects the whole literal.
  // Here the closing bracket in column 16 stands where the second l should be, which is an error
  // and not an early end.
  auto bad = reader.read_null();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid literal at line 1 column 16");
}

// A small record for the two record forms: x is required, label optional.
struct Point {
  std::int32_t x = 0;
  std::optional<std::string> label;
};
// The order matters: it gives the index passed to the callback in read_point, the position in the
// array form and the order of names in the unknown-field message. The flag says whether the object
// form may leave the field out.
constexpr Field kPointFields[] = {{"x", true}, {"label", false}};

// Reads a Point from an object or an array, since read_record handles both forms and calls back
// with a field's index. The flag decides whether an unknown member is skipped or refused.
Result<Point> read_point(Reader& reader, bool skip_unknown) {
  Point p;
  RecordShape shape{"Point", kPointFields, skip_unknown};
  // Called with the reader standing before the value of field i, and must consume just that value.
  // A returned error ends the record and comes back through r.
  auto r = read_record(reader, shape, [&](std::size_t i) -> Result<void> {
    if (i == 0) {
      auto x = reader.read_integer<std::int32_t>("i32");
      if (!x) return Unexpected(std::move(x).error());
      p.x = *x;
      return {};
    }
    // Null leaves the label empty, as if it were absent. Otherwise read_null has consumed nothing,
    // so read_string below still finds the value, or reports its wrong type.
    auto null = reader.read_null();
    if (!null) return Unexpected(std::move(null).error());
    if (*null) return {};
    auto s = reader.read_string("a string");
    if (!s) return Unexpected(std::move(s).error());
    p.label = std::move(*s);
    return {};
  });
  // Carries the callback's errors as well as those of read_record itself, such as a missing or
  // duplicate field; the half-filled p is dropped.
  if (!r) return Unexpected(std::move(r).error());
  return p;
}

TEST(JsonRecord, ReadsBothForms) {
  struct Case {
    std::string_view doc;
    std::int32_t x;
    std::optional<std::string> label;
  };
  // Members may come in any order. In the fourth case the unknown member is skipped whole, so the
  // x of 9 inside it does not count, and its second appearance is not a duplicate. The array form
  // takes its values by position, x first.
  const Case kCases[] = {
      {R"({"x": 1})", 1, std::nullopt},
      {R"({"label": "a", "x": -2})", -2, "a"},
      {R"({"label": null, "x": 3})", 3, std::nullopt},
      {R"({"other": {"deep": [1, {"x": 9}]}, "x": 4, "other": 5})", 4, std::nullopt},
      {R"([5, null])", 5, std::nullopt},
      {R"([6, "b"])", 6, "b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    auto p = read_document(c.doc, [](Reader& r) { return read_point(r, true); });
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->x, c.x);
    EXPECT_EQ(p->label, c.label);
  }
}

TEST(JsonRecord, RefusesBrokenRecords) {
  struct Case {
    std::string_view doc;
    bool skip_unknown;
    Error::Kind kind;
    std::string_view message;
  };
  // An optional field may be missing from an object but not from an array: [1] is refused for its
  // length. Skipping an unknown member still parses its value, so the broken list after y is a
  // syntax error. Null is accepted for label but not for x.
  const Case kCases[] = {
      {R"({})", true, Error::Kind::MissingField, "missing field `x`"},
      {R"({"label": "a"})", true, Error::Kind::MissingField, "missing field `x`"},
      {R"({"x": 1, "x": 2})", true, Error::Kind::DuplicateField, "duplicate field `x`"},
      // Refused on the name, before the broken value is looked at.
      {R"({"label": null, "label": })", true, Error::Kind::DuplicateField, "duplicate field `label`"},
      {R"({"x": 1, "y": 2})", false, Error::Kind::UnknownField, "unknown field `y`, expected one of `x`, `label`"},
      {R"({"x": 1, "y": [})", true, Error::Kind::Syntax, "expected value"},
      {R"([])", true, Error::Kind::InvalidLength, "invalid length 0, expected struct Point with 2 elements"},
      {R"([1])", true, Error::Kind::InvalidLength, "invalid length 1, expected struct Point with 2 elements"},
      {R"([1, null, 3])", true, Error::Kind::TrailingCharacters, "trailing characters"},
      {R"([1, null,])", true, Error::Kind::TrailingComma, "trailing comma"},
      {R"([1, null)", true, Error::Kind::Eof, "end of input while parsing a list"},
      {R"([null, null])", true, Error::Kind::InvalidType, "invalid type: null, expected i32"},
      {R"("p")", true, Error::Kind::InvalidType, "invalid type: string, expected struct Point"},
      {R"(null)", true, Error::Kind::InvalidType, "invalid type: null, expected struct Point"},
      {R"({"x": 1} {})", true, Error::Kind::TrailingCharacters, "trailing characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    auto p = read_document(c.doc, [&](Reader& r) { return read_point(r, c.skip_unknown); });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), c.kind);
    // message() leaves out the position that display() appends, so the table holds no lines or
    // columns.
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(JsonRecord, ReadsVariantNames) {
  constexpr std::string_view kNames[] = {"None", "ActiveDirectory", "JumpCloud"};
  auto read = [&](std::string_view doc) {
    return read_document(doc, [&](Reader& r) { return read_variant_name(r, kNames); });
  };
  // The result is the index into kNames, so the order of the names is part of what a caller relies
  // on.
  EXPECT_EQ(*read(R"("JumpCloud")"), 2u);
  // Names are compared with regard to case. The nine letters and two quotes put the error at
  // column 11.
  auto unknown = read(R"("jumpcloud")");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(),
            "unknown variant `jumpcloud`, expected one of `None`, `ActiveDirectory`, `JumpCloud` at line 1 column 11");
  auto number = read("3");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "invalid type: integer `3`, expected variant identifier");
  // Names from the document are made printable before they reach a message.
  auto control = read(R"("a\nb")");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message(),
            "unknown variant `a\\u000ab`, expected one of `None`, `ActiveDirectory`, `JumpCloud`");
  // ... and cut when long, so that a message stays short whatever the document.
  const std::string long_name(base::kPrintableBytes + 1, 'n');
  // One byte above the limit is enough to cut: the message keeps the first kPrintableBytes bytes
  // and then gives the full length. The 1025 is written out below, so it has to change together
  // with that constant.
  auto cut = read("\"" + long_name + "\"");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unknown variant `" + long_name.substr(0, base::kPrintableBytes) +
                                       "... (1025 bytes)`, expected one of `None`, `ActiveDirectory`, `JumpCloud`");
}

}  // namespace
}  // namespace kiv_server::json
