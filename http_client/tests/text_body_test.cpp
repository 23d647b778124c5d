#include "http_client/text_body.hpp"

#include <gtest/gtest.h>

namespace http_client {
namespace {

TEST(CharsetOf, ReadsTheParameterOrDefaultsToUtf8) {
  struct Case {
    std::string_view content_type, want;
  };
  const Case kCases[] = {
      {"text/plain", "utf-8"},
      {"", "utf-8"},
      {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain;Charset=\"koi8-r\"", "koi8-r"},
      {"text/plain; format=flowed; charset=utf-16le", "utf-16le"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(charset_of(c.content_type), c.want);
  }
}

TEST(DecodeText, DecodesTheNamedSetAndReplacesWhatDoesNotDecode) {
  EXPECT_EQ(decode_text("caf\xe9", "ISO-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(decode_text("caf\xe9"), "caf\xef\xbf\xbd");
  EXPECT_EQ(decode_text("a\xff" "b\xc3", "utf-8"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(decode_text("caf\xc3\xa9", "no-such-set"), "caf\xc3\xa9");
  EXPECT_EQ(decode_text(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(decode_text(""), "");
}

// U+FFFD written `n` times, then `tail`.
std::string fffd(int n, std::string_view tail = "") {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out + std::string(tail);
}

// The ill-formed sequences of the Unicode Standard's examples of U+FFFD
// substitution: one replacement for each maximal subpart of an ill-formed
// sequence (a lead byte with the continuation bytes that may follow it), and
// one for every byte that cannot begin or continue any sequence.
TEST(DecodeText, ReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string want;
  };
  const Case kCases[] = {
      {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", fffd(8, "A")},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", fffd(8, "A")},
      {"other ill-formed sequences", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", fffd(5, "A") + fffd(2, "B")},
      {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", fffd(4, "A")},
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd(3, "b") + fffd(1, "c") + fffd(2, "d")},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + fffd(1)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"well-formed", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    for (std::string_view charset : {"utf-8", "UTF8", "no-such-set"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + std::string(charset));
      EXPECT_EQ(decode_text(c.bytes, charset), c.want);
    }
  }
}

}  // namespace
}  // namespace http_client
