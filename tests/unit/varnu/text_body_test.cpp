/*
 * Checks how a charset is picked from a Content-Type and how bytes in it become UTF-8 text, with
 * undecodable input replaced rather than refused.
 */
#include "varnu/text_body.hpp"

#include <gtest/gtest.h>

namespace kiv_server::varnu {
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
  // The literals are split because \xff would otherwise take the b as a further hex digit. The
  // closing \xc3 lacks its second byte, so it too becomes U+FFFD.
  EXPECT_EQ(decode_text("a\xff" "b\xc3", "utf-8"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(decode_text("caf\xc3\xa9", "no-such-set"), "caf\xc3\xa9");
  EXPECT_EQ(decode_text(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(decode_text(""), "");
}

}  // namespace
}  // namespace kiv_server::varnu
