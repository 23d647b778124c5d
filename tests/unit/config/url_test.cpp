/*
 * Checks two URL helpers by comparing complete URL texts: resolve_path puts a new path on a base
 * URL, and normalized_text writes a URL in one canonical form.
 */
#include "config/url.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace kiv_server::config {
namespace {

// parse_uri yields a view into the text; building a url from it makes a copy that owns its
// characters.
boost::urls::url parse(std::string_view text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

TEST(ResolvePath, ReplacesPathQueryAndFragmentAndKeepsTheAuthority) {
  struct Case {
    std::string_view base, path, want;
  };
  const Case kCases[] = {
      {"https://h:8443/base/?q=1#f", "/user", "https://h:8443/user"},
      {"https://u:p@h/base", "/user/1/password", "https://u:p@h/user/1/password"},
      {"http://h", "/chain/a/b==", "http://h/chain/a/b=="},
      {"http://h", "/chain/a+b", "http://h/chain/a+b"},
      {"http://h", "/user/x?y#z w", "http://h/user/x%3Fy%23z%20w"},  // data never leaves the path
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base);
    auto r = resolve_path(parse(c.base), c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->buffer(), c.want);
  }
  // A mailto URL has no authority to keep, so the call must report failure.
  EXPECT_FALSE(resolve_path(parse("mailto:someone"), "/user"));
}

TEST(NormalizedText, LowersSchemeAndHostDropsTheDefaultPortAndWritesAnEmptyPath) {
  struct Case {
    std::string_view in, want;
  };
  // Port 443 is dropped for https but kept for http, where it is not the default. The custom
  // scheme gets no slash for its empty path.
  const Case kCases[] = {
      {"HTTPS://Morsk.Example:443", "https://morsk.example/"},
      {"http://morsk.example:8080/openid/", "http://morsk.example:8080/openid/"},
      {"http://morsk.example:443", "http://morsk.example:443/"},
      {"custom://Host", "custom://host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalized_text(parse(c.in)), c.want);
  }
}

}  // namespace
}  // namespace kiv_server::config
