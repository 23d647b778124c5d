#pragma once
// The errors of the transports and of router URI parsing. A TevRpcTransportError
// reaches callers inside the Transport variant of TevRpcError (error.hpp).
//
// Values: copyable, safe to move between threads.

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/display.hpp"

namespace tevrpc {

// Why a router URI could not be parsed.
enum class UriError { Empty, Malformed, MissingAuthority };

// Display text: "empty Uri string", "invalid character in Uri authority",
// "absolute Uri missing authority segment".
std::string_view to_string(UriError e);
// Structure form: the variant name ("Empty", "Malformed", "MissingAuthority").
std::string_view debug_name(UriError e);

class TevRpcTransportError {
 public:
  enum class Kind {
    InvalidUri,           // carries a UriError
    InvalidUrl,           // carries a text: "Invalid url: " + text
    InvalidProtocol,      // "Invalid protocol: " + text
    PortAlreadyInUse,     // "Port already in use: " + text
    EndpointUnreachable,  // "Endpoint unreachable: " + text
    TlsError,             // the text alone
    WsError,              // the text alone
    UnableToConnect,      // "Unable to connect"
    ConnectionReset,      // "Connection reset"
    Other,                // "Unknown"
  };

  static TevRpcTransportError invalid_uri(UriError e);
  static TevRpcTransportError invalid_url(std::string text);
  static TevRpcTransportError invalid_protocol(std::string text);
  static TevRpcTransportError port_already_in_use(std::string text);
  static TevRpcTransportError endpoint_unreachable(std::string text);
  static TevRpcTransportError tls_error(std::string text);
  static TevRpcTransportError ws_error(std::string text);
  static TevRpcTransportError unable_to_connect();
  static TevRpcTransportError connection_reset();
  static TevRpcTransportError other();

  Kind kind() const { return kind_; }
  // The carried text; empty for InvalidUri and the variants without a value.
  const std::string& text() const;
  // The carried URI error; only for InvalidUri.
  UriError uri_error() const;

  // One line, as in the table above.
  std::string display() const;
  // Structure form: the variant name, then the carried value in parentheses
  // (a text quoted): InvalidUrl("No scheme provided"), InvalidUri(Empty),
  // UnableToConnect.
  std::string debug() const;

  bool operator==(const TevRpcTransportError&) const = default;

 private:
  using Payload = std::variant<std::monostate, UriError, std::string>;
  TevRpcTransportError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace tevrpc

template <>
struct fmt::formatter<tevrpc::UriError> : fmt::formatter<std::string_view> {
  auto format(tevrpc::UriError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tevrpc::to_string(e), ctx);
  }
};
