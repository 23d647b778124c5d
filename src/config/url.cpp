/*
 * Answers each URL question from a few parsed Boost.URL parts and one small table of schemes. The
 * table feeds the test for a port worth keeping, and that test decides both what the normalised
 * text writes and which port the loopback URL takes under the URL standard rule. Failures come
 * back as values with a text. Nothing is shared between calls but constant data.
 */
#include "config/url.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "tevrpc/transport/listener.hpp"

namespace kiv_server::config {
namespace url_detail {

// A port text of decimal digits (a URL parser admits no other).
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number past 64 bits fails here too, so the caller sees one kind of refusal.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace url_detail

std::optional<SpecialScheme> special_scheme(std::string_view scheme) {
  static constexpr std::pair<std::string_view, std::uint64_t> kPorts[] = {
      {"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};
  // This name views the caller's text and lives no longer than it; the names below view literals.
  if (scheme == "file") return SpecialScheme{scheme, std::nullopt};
  for (const auto& [name, port] : kPorts) {
    if (name == scheme) return SpecialScheme{name, port};
  }
  return std::nullopt;
}

bool has_own_port(boost::urls::url_view url) {
  if (!url.has_port() || url.port().empty()) return false;
  // The lower-case text is gone after this statement, so only the port of `special` may be read
  // below.
  auto special = special_scheme(base::ascii_lower(url.scheme()));
  return !special || !special->default_port || *special->default_port != url.port_number();
}

base::Result<boost::urls::url, std::string> resolve_path(boost::urls::url_view base, std::string_view path) {
  if (!base.has_scheme()) return base::Unexpected(std::string("relative URL without a base"));
  if (!base.has_authority() && !base.encoded_path().starts_with("/")) {
    return base::Unexpected(std::string("relative URL with a cannot-be-a-base base"));
  }
  boost::urls::url out(base);
  out.remove_query();
  out.remove_fragment();
  out.set_path(path);
  return out;
}

std::string normalized_text(boost::urls::url_view url) {
  auto scheme = base::ascii_lower(url.scheme());
  std::string out = scheme + ":";
  if (url.has_authority()) {
    out += "//";
    if (url.has_userinfo()) out += std::string(url.encoded_userinfo()) + "@";
    // Only a registered name is lowered; an IP address stays as written.
    out += url.host_type() == boost::urls::host_type::name ? base::ascii_lower(url.encoded_host())
                                                           : std::string(url.encoded_host());
    if (has_own_port(url)) out += ":" + std::string(url.port());
  }
  auto path = url.encoded_path();
  out += path.empty() && special_scheme(scheme) ? "/" : std::string(path);
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
  return out;
}

base::Result<std::string, std::string> router_loopback_url(boost::urls::url_view listener, ListenerPort rule) {
  using tevrpc::transport::async::tcp_listener::TevRpcListenerBuilder;
  const bool named = listener.has_port() && !listener.port().empty();
  std::string scheme(listener.scheme());
  std::uint64_t port = kDefaultRouterPort;
  if (rule == ListenerPort::UrlStandard) {
    scheme = base::ascii_lower(scheme);
    if (named) {
      auto n = url_detail::decimal(listener.port());
      // Checked on the text, since port_number() gives 0 for a port beyond 16 bits.
      if (!n || *n > 65535) return base::Unexpected(std::string("invalid port number"));
      if (has_own_port(listener)) port = *n;
    }
  } else if (auto bound = TevRpcListenerBuilder::bound_port(listener.buffer())) {
    port = *bound;
  } else if (named) {
    port = listener.port_number();
  }
  return fmt::format("{}://127.0.0.1:{}", scheme, port);
}

}  // namespace kiv_server::config
