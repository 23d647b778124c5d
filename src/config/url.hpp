#pragma once
// URL helpers shared by the configuration (the router's external URL derived
// from its listener URL), the server's own peer (the router's internal URL) and the clients of outside services (request URLs
// formed against a configured base URL, URLs written in normalised form).
// Plain functions over Boost.URL values; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/result.hpp"

namespace kiv_server::config {

// The special schemes of URL parsing and their default ports (none for "file").
struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint64_t> default_port;
};
// `scheme` in lower case.
std::optional<SpecialScheme> special_scheme(std::string_view scheme);

// True when `url` names a port and it is not its scheme's default one.
bool has_own_port(boost::urls::url_view url);

// Resolves the absolute path `path` against `base`: scheme, credentials, host
// and port of `base` stay, its path, query and fragment are replaced by
// `path`. Characters a path cannot hold (the query and fragment marks among
// them) are percent-encoded, so text taken from data stays inside the path;
// a "/" in it splits segments. Fails (the reason as text) for a base that
// cannot hold a path below an authority (such as "mailto:x").
base::Result<boost::urls::url, std::string> resolve_path(boost::urls::url_view base, std::string_view path);

// The normalised text of an absolute URL: scheme and host in lower case, the
// scheme's default port left out, an empty path of a special scheme written as "/".
std::string normalized_text(boost::urls::url_view url);

// The router's port where a listener URL names none.
inline constexpr std::uint16_t kDefaultRouterPort = 4491;

// How a router listener URL's port is read.
enum class ListenerPort {
  // By the URL standard: a special scheme's default port ("ws://h:80") is no
  // port at all; without a port, 4491. The port must be a number up to 65535.
  UrlStandard,
  // As the router's listener binds it: the URL's port, else its scheme's
  // default (80 for "tcp" and "ws", 443 for "tls" and "wss"). A scheme the
  // listener does not serve keeps the URL's port, or 4491.
  Bound,
};

// "<scheme>://127.0.0.1:<port>": the router that listens on `listener`, as
// this host reaches it; the scheme as parsed, the port read by `rule`. Fails
// with "invalid port number" (UrlStandard, a port above 65535).
base::Result<std::string, std::string> router_loopback_url(boost::urls::url_view listener, ListenerPort rule);

}  // namespace kiv_server::config
