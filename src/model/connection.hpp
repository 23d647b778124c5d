#pragma once
// Registered peers (collection "connection") with their state and kinds, and
// audit events (collection "event"). Plain values.

#include <optional>
#include <string>

#include "model/record_codec.hpp"

namespace kiv_server::model {

enum class ConnectionState { Online, Offline };
enum class ClientType { None, Desktop, Mobile };
enum class ServerType { None, Unattended, Standalone };
// What an audit event records; its one value carries no data.
enum class EventInfo { None };

template <>
struct EnumTexts<ConnectionState> {
  static constexpr std::array<std::string_view, 2> kTexts = {"ONLINE", "OFFLINE"};
  static constexpr bool kTagged = false;
  static constexpr std::string_view kName = "ConnectionState";
};
template <>
struct EnumTexts<ClientType> {
  static constexpr std::array<std::string_view, 3> kTexts = {"NONE", "DESKTOP", "MOBILE"};
  static constexpr bool kTagged = false;
  static constexpr std::string_view kName = "ClientType";
};
template <>
struct EnumTexts<ServerType> {
  static constexpr std::array<std::string_view, 3> kTexts = {"NONE", "UNATTENDED", "STANDALONE"};
  static constexpr bool kTagged = false;
  static constexpr std::string_view kName = "ServerType";
};
template <>
struct EnumTexts<EventInfo> {
  static constexpr std::array<std::string_view, 1> kTexts = {"None"};
  static constexpr bool kTagged = false;
  static constexpr std::string_view kName = "EventInfo";
};

// The record does not check that state, connected and tev_id agree: the code
// that builds and updates it keeps them in step.
struct Connection {
  ObjectId id;  // key "_id"
  std::string connection_id;
  std::int32_t kiv_version = 1;
  std::string machine_name;
  std::string user_agent;
  std::optional<std::string> user_id;  // 24 hex digits of a User's _id
  std::optional<std::string> kiv_id;
  bool connected = false;
  ConnectionState state = ConnectionState::Offline;
  std::optional<std::int64_t> tev_id;
  std::optional<ClientType> client_type;  // NONE is a value of its own: absent writes no key
  std::optional<ServerType> server_type;
  DateTime last_seen;

  // A record for a peer that registers, not yet stored: a new _id, last_seen
  // now, connected and ONLINE exactly when a tev id is given, kiv_version 1
  // when none is given. The kind texts are matched without regard to case
  // ("desktop", "mobile", "none" for the client; "unattended",
  // "standalone", "none" for the server); any other text leaves the kind absent.
  static Connection create(std::string connection_id, std::string machine_name, std::string user_agent,
                           std::optional<std::string> user_id, std::optional<std::string> kiv_id,
                           std::optional<std::uint64_t> tev_id, std::optional<std::string> client_type,
                           std::optional<std::string> server_type, std::optional<std::int32_t> kiv_version);

  bool operator==(const Connection&) const = default;
};

// An audit record; only ever written.
struct Event {
  ObjectId id;  // key "_id"
  DateTime time;
  EventInfo event_info = EventInfo::None;

};

// Field lists: keys in stored order; see RecordFields.

// In the array form kiv_version, client_type and server_type take their
// defaults; last_seen has none, so every shorter array fails.
template <>
struct RecordFields<Connection> {
  static constexpr std::string_view kName = "Connection";
  static constexpr auto kFields = std::tuple{
      codec::field<&Connection::id>("_id"),
      codec::field<&Connection::connection_id>("connection_id"),
      codec::field<&Connection::kiv_version>("kiv_version", codec::Presence::Defaulted),
      codec::field<&Connection::machine_name>("machine_name"),
      codec::field<&Connection::user_agent>("user_agent"),
      codec::field<&Connection::user_id>("user_id", codec::Presence::Optional),
      codec::field<&Connection::kiv_id>("kiv_id", codec::Presence::Optional),
      codec::field<&Connection::connected>("connected"),
      codec::field<&Connection::state>("state"),
      codec::field<&Connection::tev_id>("tev_id", codec::Presence::Optional),
      codec::field<&Connection::client_type>("client_type", codec::Presence::OptionalDefaulted),
      codec::field<&Connection::server_type>("server_type", codec::Presence::OptionalDefaulted),
      codec::field<&Connection::last_seen>("last_seen"),
  };
};

template <>
struct RecordFields<Event> {
  static constexpr std::string_view kName = "Event";
  static constexpr auto kFields = std::tuple{
      codec::field<&Event::id>("_id"),
      codec::field<&Event::time>("time"),
      codec::field<&Event::event_info>("event_info"),
  };
};

}  // namespace kiv_server::model
