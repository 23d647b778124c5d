#pragma once
// Registered peers (collection "connection") with their state and kinds, and
// audit events (collection "event"). Plain values.

#include <optional>
#include <string>

#include "model/encoding.hpp"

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

  BsonDocument to_bson_document() const;
  void append_fields(bson_t* doc) const;
  static DecodeResult<Connection> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<Connection> from_bson_value(const bson_iter_t& value,
                                                  RepeatedKeys keys = RepeatedKeys::KeepLast);
  nlohmann::ordered_json to_json_value() const;
  std::string to_json() const;
  bool operator==(const Connection&) const = default;
};

// An audit record; only ever written.
struct Event {
  ObjectId id;  // key "_id"
  DateTime time;
  EventInfo event_info = EventInfo::None;

  BsonDocument to_bson_document() const;
};

}  // namespace kiv_server::model
