#pragma once
// The ICE list document handed to peers, and read from the Xirsys TURN
// service in the same form:
//
//   {"s": "ok" | "error", "v": {"iceServers": [IceServer...]} | {"message": text}}
//
// always written pretty-printed (two blanks per level, members in the order
// above, no line break after the final brace). Plain values and functions;
// thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"
#include "webrtc/error.hpp"

namespace kiv_server::webrtc {

// One ICE server handed to peers. JSON members "username" and "credential"
// only when present, then "url". Read: "url" required, the other two optional
// (null counts as absent), unknown members dropped.
struct IceServer {
  std::optional<std::string> username;
  std::optional<std::string> credential;  // secret: never log
  std::string url;

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

enum class ResponseStatus { Ok, Error };  // "ok", "error"

struct IceBody {
  std::vector<IceServer> ice_servers;  // "iceServers"
  friend bool operator==(const IceBody&, const IceBody&) = default;
};
struct ErrorBody {
  std::string message;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
// Untagged: read first as IceBody, then as ErrorBody.
using ResponseBody = std::variant<IceBody, ErrorBody>;

struct ServerResponse {
  ResponseStatus s = ResponseStatus::Ok;
  ResponseBody v;
  friend bool operator==(const ServerResponse&, const ServerResponse&) = default;
};

// The pretty text of `response`, or Write with the writer's error text.
base::Result<std::string, WebrtcError> write_server_response(const ServerResponse& response);

// One ServerResponse from a whole document (only white space may follow it).
// The text must be UTF-8: an invalid sequence fails the read.
base::Result<ServerResponse, json::Error> read_server_response(std::string_view text);

// The entry that points peers at the relay server over TCP:
// "ryl:" + relay_tcp_address + "?transport=tcp", no user name, no credential.
IceServer relay_entry(std::string_view relay_tcp_address);

// The document {"s": "ok", "v": {"iceServers": servers}}, or the writer's error.
base::Result<std::string, WebrtcError> ice_servers_json(const std::vector<IceServer>& servers);

// The built-in list (two public STUN servers, then the relay entry) as a
// document, or Write with "Response for public ice servers can't be built: " + cause.
base::Result<std::string, WebrtcError> public_ice_servers(std::string_view relay_tcp_address);

// The STUN servers of the built-in list, in order ("host:port").
inline constexpr std::string_view kPublicStunServers[] = {"stun.l.google.com:19302", "stun1.l.google.com:19302"};

}  // namespace kiv_server::webrtc
