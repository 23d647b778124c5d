/*
 * Checks base64url both ways: known pairs must encode and decode back to the same bytes, and
 * malformed text must fail with an exact message. That message names the kind of fault and the
 * offset or length, so a change of wording or of the order of checks in the decoder can fail these
 * tests.
 */
#include "base/base64url.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Url, EncodesWithTheUrlAlphabetAndNoPadding) {
  struct Case {
    std::string bytes;
    std::string_view text;
  };
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which are the two symbols
  // where this alphabet differs from standard base64. The strings built with a length keep their
  // zero bytes.
  const Case kCases[] = {{"", ""},
                         {"f", "Zg"},
                         {"fo", "Zm8"},
                         {"foo", "Zm9v"},
                         {"foob", "Zm9vYg"},
                         {std::string("\xfb\xff\xbf", 3), "-_-_"},
                         {std::string("\x00\x00", 2), "AAA"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64Url, DecodingIsStrict) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Base64Padding padding;
    std::string_view want;  // bytes, or the error text when it starts with "!"
  };
  // "Zh" carries 12 bits, of which 8 make the byte; the last four are 0001 and must be zero, as in
  // "Zg". Five symbols leave one over, whose six bits cannot fill a byte. With optional padding,
  // only '=' at the end counts as padding; elsewhere it is an invalid symbol.
  const Case kCases[] = {
      {"padding refused for tokens", "Zg==", Base64Padding::Forbidden, "!invalid base64url symbol at offset 2"},
      {"padding optional: exact padding", "Zg==", Base64Padding::Optional, "f"},
      {"padding optional: none", "Zg", Base64Padding::Optional, "f"},
      {"padding optional: one of two", "Zg=", Base64Padding::Optional, "!invalid base64url padding at offset 2"},
      {"padding optional: too much", "Zm9v====", Base64Padding::Optional, "!invalid base64url padding at offset 4"},
      {"padding optional: on a full group", "Zm9v=", Base64Padding::Optional, "!invalid base64url padding at offset 4"},
      {"padding in the middle", "Zg==Zg", Base64Padding::Optional, "!invalid base64url symbol at offset 2"},
      {"standard alphabet plus", "+w", Base64Padding::Forbidden, "!invalid base64url symbol at offset 0"},
      {"standard alphabet slash", "a/", Base64Padding::Optional, "!invalid base64url symbol at offset 1"},
      {"white space", "Zm9 vYg", Base64Padding::Forbidden, "!invalid base64url symbol at offset 3"},
      {"one symbol over", "Zm9vY", Base64Padding::Forbidden, "!invalid base64url length 5"},
      {"non-zero trailing bits", "Zh", Base64Padding::Forbidden, "!invalid base64url trailing bits at offset 1"},
      {"non-zero trailing bits of three", "Zm9", Base64Padding::Forbidden, "!invalid base64url trailing bits at offset 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = base64url_decode(c.text, c.padding);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r);
      // Drops the "!" marker, which is not part of the message.
      EXPECT_EQ(r.error(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace base
