#pragma once
// TevRpcUri: a parsed router address ("tcp://host:4491", "ws://[::1]:80/p?q#f",
// "host:4491", "/path", "*") and its host resolution.
//
// Parsing validates little on purpose: the scheme may hold any characters and
// the port is read only when asked for (port()). The parsed value owns its
// text behind a shared pointer, so copies are cheap; a value is immutable and
// safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"
#include "tevrpc/transport_error.hpp"

namespace tevrpc::transport::uri {

class TevRpcUri {
 public:
  // Parses `text` exactly as given (no trimming, no case folding). When the
  // authority of an absolute URI is not followed by "/", a "/" is inserted
  // after it.
  static base::Result<TevRpcUri, UriError> parse(std::string_view text);

  // The (possibly normalised) text.
  std::string_view as_str() const { return *source_; }
  // The text before "://"; nullopt without a scheme.
  std::optional<std::string_view> scheme() const;
  // The authority ("user@host:port"); nullopt without one.
  std::optional<std::string_view> authority() const;
  // The host part of the authority: after the last "@", brackets of an IPv6
  // literal removed, before the port. Empty when there is no authority, and
  // nullopt when a "[" has no closing "]".
  std::optional<std::string_view> host() const;
  // The port after the last ":" of the authority when it reads as a decimal
  // number from 0 to 65535; nullopt otherwise (also for "[::1]" without port).
  std::optional<std::uint16_t> port() const;
  std::optional<std::size_t> query_start() const { return query_start_; }
  std::optional<std::size_t> fragment_start() const { return fragment_start_; }

  // The host's addresses in the resolver's order (blocking call to the
  // platform resolver; an IP literal resolves to itself). Empty without an
  // authority, with nothing after the last "@", or when resolution fails.
  std::vector<boost::asio::ip::address> split_host_port() const;
  // The name that split_host_port() hands to the resolver; nullopt when it
  // resolves nothing.
  std::optional<std::string_view> resolver_host() const;

 private:
  TevRpcUri() = default;

  std::shared_ptr<const std::string> source_;
  std::optional<std::size_t> scheme_end_;
  std::optional<std::size_t> authority_end_;
  std::optional<std::size_t> query_start_;
  std::optional<std::size_t> fragment_start_;
};

// Reads `text` as an unsigned decimal number from 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tevrpc::transport::uri
