#include "tevrpc/transport/uri.hpp"

#include <charconv>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tevrpc::transport::uri {

namespace {

std::optional<std::size_t> find_opt(std::string_view s, char c) {
  auto p = s.find(c);
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

// The first "?" unless a "#" comes before it.
std::optional<std::size_t> uri_query_start(std::string_view s) {
  // In "/a#b?c" the "#" is at 2 and the "?" at 4, so the "?" belongs to the fragment and there is
  // no query.
  auto q = find_opt(s, '?');
  auto f = find_opt(s, '#');
  if (q && f && *f < *q) return std::nullopt;
  return q;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "80x" stops early, "65536" is out of range, and a sign or a
  // space is refused. "0" passes.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

base::Result<TevRpcUri, UriError> TevRpcUri::parse(std::string_view text) {
  if (text.empty()) return base::Unexpected(UriError::Empty);
  TevRpcUri u;
  if (text == "*" || text == "/") {
    u.source_ = std::make_shared<const std::string>(text);
    return u;
  }
  if (text.front() == '/') {
    u.source_ = std::make_shared<const std::string>(text);
    u.query_start_ = uri_query_start(text);
    u.fragment_start_ = find_opt(text, '#');
    return u;
  }
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    std::size_t start = sep + 3;
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    if (end == start) return base::Unexpected(UriError::MissingAuthority);
    std::string_view authority = text.substr(start, end - start);
    bool open = authority.find('[') != std::string_view::npos;
    bool close = authority.find(']') != std::string_view::npos;
    if (open != close) return base::Unexpected(UriError::Malformed);
    std::string source(text);
    if (end == text.size() || text[end] != '/') source.insert(end, "/");
    u.scheme_end_ = text.find(':');
    u.authority_end_ = end;
    u.query_start_ = uri_query_start(source);
    u.fragment_start_ = find_opt(source, '#');
    u.source_ = std::make_shared<const std::string>(std::move(source));
    return u;
  }
  // Without a scheme the whole text is the authority, so "host/path" is refused.
  if (text.find_first_of("/?") != std::string_view::npos) return base::Unexpected(UriError::Malformed);
  u.authority_end_ = text.size();
  u.source_ = std::make_shared<const std::string>(text);
  return u;
}

std::optional<std::string_view> TevRpcUri::scheme() const {
  if (!scheme_end_) return std::nullopt;
  return as_str().substr(0, *scheme_end_);
}

std::optional<std::string_view> TevRpcUri::authority() const {
  if (!authority_end_) return std::nullopt;
  std::size_t start = scheme_end_ ? as_str().find("://") + 3 : 0;
  return as_str().substr(start, *authority_end_ - start);
}

std::optional<std::string_view> TevRpcUri::host() const {
  auto auth = authority();
  // No authority gives an empty host, while a "[" that is never closed gives none at all.
  if (!auth) return std::string_view{};
  std::string_view part = *auth;
  // User info goes first, then brackets or port: "u@h:80" gives "h" and "[::1]:80" gives "::1".
  if (auto at = part.rfind('@'); at != std::string_view::npos) part = part.substr(at + 1);
  if (!part.empty() && part.front() == '[') {
    auto close = part.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return part.substr(1, close - 1);
  }
  return part.substr(0, part.find(':'));
}

std::optional<std::uint16_t> TevRpcUri::port() const {
  auto auth = authority();
  if (!auth) return std::nullopt;
  auto colon = auth->rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // For "[::1]" the last colon leaves "1]", which parse_port() refuses, so an IPv6 address without
  // a port reports none.
  return parse_port(auth->substr(colon + 1));
}

std::optional<std::string_view> TevRpcUri::resolver_host() const {
  auto auth = authority();
  if (!auth) return std::nullopt;
  auto at = auth->rfind('@');
  // Nothing after the "@" counts as no host here, and so does a missing authority, so
  // split_host_port() does not look up an empty name for a plain path.
  if (at != std::string_view::npos && at + 1 == auth->size()) return std::nullopt;
  return host();
}

std::vector<boost::asio::ip::address> TevRpcUri::split_host_port() const {
  namespace net = boost::asio;
  auto h = resolver_host();
  if (!h) return {};
  net::io_context ctx;
  net::ip::tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  auto results = resolver.resolve(std::string(*h), "", net::ip::resolver_base::flags(), ec);
  // A failed lookup gives the same empty list as a URI without a host.
  if (ec) return {};
  std::vector<net::ip::address> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  return out;
}

}  // namespace tevrpc::transport::uri
