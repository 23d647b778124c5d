/*
 * Table-driven checks of how TevRpcUri parses and normalizes a URI, and of which addresses it
 * yields. Each table row pairs an input with either an expected error or the expected parts, and
 * one loop runs them all through parse(). A second test passes parsed URIs to split_host_port(),
 * using IP literals for the cases that must yield an address.
 */
#include "tevrpc/transport/uri.hpp"

#include <gtest/gtest.h>

namespace {

using tevrpc::UriError;
using tevrpc::transport::uri::TevRpcUri;

struct UriCase {
  std::string_view name;
  std::string_view text;
  // When set, parse() must fail with this error and the fields below are not read.
  std::optional<UriError> error;
  std::string_view source = "";
  std::optional<std::string_view> scheme = std::nullopt;
  std::optional<std::string_view> authority = std::nullopt;
  // Unset covers both a missing port and one that 16 bits cannot hold: 99999 still parses and
  // stays in the text, but gives no port.
  std::optional<std::uint16_t> port = std::nullopt;
  std::optional<std::string_view> host = std::nullopt;
  std::optional<std::size_t> query = std::nullopt;
  std::optional<std::size_t> fragment = std::nullopt;
};

const UriCase kUriCases[] = {
    {"tcp with port gets a slash", "tcp://host:4491", {}, "tcp://host:4491/", "tcp", "host:4491", 4491, "host"},
    {"bracketed ipv6 with port", "ws://[::1]:4491/", {}, "ws://[::1]:4491/", "ws", "[::1]:4491", 4491, "::1"},
    {"bracketed ipv6 without port", "ws://[::1]/", {}, "ws://[::1]/", "ws", "[::1]", std::nullopt, "::1"},
    {"empty host", "tcp://:4491", {}, "tcp://:4491/", "tcp", ":4491", 4491, ""},
    {"port out of range", "tcp://host:99999", {}, "tcp://host:99999/", "tcp", "host:99999", std::nullopt, "host"},
    {"user info", "tcp://user@host:1", {}, "tcp://user@host:1/", "tcp", "user@host:1", 1, "host"},
    {"slash inserted before query", "ws://h:1?a=b#f", {}, "ws://h:1/?a=b#f", "ws", "h:1", 1, "h", 9, 13},
    {"authority form", "host:4491", {}, "host:4491", std::nullopt, "host:4491", 4491, "host"},
    {"origin form", "/p#f?q", {}, "/p#f?q", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, 2},
    {"star", "*", {}, "*"},
    {"slash", "/", {}, "/"},
    {"empty", "", UriError::Empty},
    {"missing authority", "tcp://", UriError::MissingAuthority},
    {"unclosed bracket", "tcp://[::1/", UriError::Malformed},
    {"path without scheme", "host/path", UriError::Malformed},
    {"query in authority form", "a?b#c", UriError::Malformed},
};

TEST(TevRpcUri, ParsesAsSpecified) {
  for (const auto& c : kUriCases) {
    SCOPED_TRACE(c.name);
    auto u = TevRpcUri::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->as_str(), c.source);
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->authority(), c.authority);
    EXPECT_EQ(u->port(), c.port);
    // Unset means unchecked here, unlike the other optionals: the "*" and "/" rows say nothing
    // about the host, while "" demands an empty one.
    if (c.host) {
      EXPECT_EQ(u->host(), c.host);
    }
    EXPECT_EQ(u->query_start(), c.query);
    EXPECT_EQ(u->fragment_start(), c.fragment);
  }
}

TEST(TevRpcUri, ResolvesLiteralsAndRefusesEmptyUserInfoHost) {
  auto v6 = TevRpcUri::parse("ws://[::1]:4491/");
  ASSERT_TRUE(v6.has_value());
  auto addrs = v6->split_host_port();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].to_string(), "::1");

  auto v4 = TevRpcUri::parse("tcp://user@127.0.0.1:1");
  ASSERT_TRUE(v4.has_value());
  ASSERT_FALSE(v4->split_host_port().empty());
  EXPECT_EQ(v4->split_host_port().front().to_string(), "127.0.0.1");

  // Either outcome passes: parse() refuses the text, or the parsed URI gives no addresses.
  for (std::string_view text : {"tcp://user@", "host-only-in-origin-form/x", "/path"}) {
    SCOPED_TRACE(text);
    auto u = TevRpcUri::parse(text);
    if (u) {
      EXPECT_TRUE(u->split_host_port().empty());
    }
  }
}

}  // namespace
